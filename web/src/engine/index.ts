// The page's automatic execution engine: plain functions and a small state store, no React. This is
// its one index: the page imports the engine from here only.

// Records and ports.
export * from "./model";
export * from "./ports/host";
export * from "./ports/page";

// Time, the market calendar and schedules.
export * from "./time";
export * from "./calendar";
export * from "./schedule";
export * from "./serverClock";

// Signals, allocations and the workspace.
export * from "./signals";
export * from "./allocations";
export * from "./state";
export * from "./workspaceWeight";
export * from "./audit";
export * from "./runLog";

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

// The user's edits of the workspace.
export * from "./workspaceActions";

// The engine's orchestration: signal refresh and adoption, the broker adapters, account refresh and
// quote recovery, the broker connection lifecycle and order reconciliation, over one context.
export * from "./signalRefresh";
export * from "./brokerAdapters";
export * from "./quoteRecovery";
export * from "./reconciliation";
export * from "./engineContext";
export * from "./signalRefreshFlow";
export * from "./accountRefreshFlow";
export * from "./brokerConnectionFlow";
export * from "./reconciliationFlow";
export * from "./executionEngine";
export * from "./preview";
export * from "./portfolioApplication";

// The automatic run: the scheduler, due-group preparation and approval, running a prepared
// execution; the allocation edits and simulated portfolios as engine operations.
export * from "./scheduler";
export * from "./preparation";
export * from "./executionRun";
export * from "./schedulerFlow";
export * from "./preparationFlow";
export * from "./executionFlow";
export * from "./portfolioFlow";
export * from "./pageHandover";
