// The execution core: planning, slicing, the preflight gates, the re-check of signals, the execution
// request, the intent ledger, run outcomes, run-log orders and texts, the signal workflow and symbol
// ownership.

export * from "./planner";
export * from "./slicing";
export * from "./recheck";
export * from "./gates";
export * from "./executionRequest";
export * from "./ledger";
export * from "./outcomes";
export * from "./runLogHistory";
export * from "./runLogTexts";
export * from "./signalWorkflow";
export * from "./symbolOwnership";
