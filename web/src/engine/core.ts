// The execution core: planning, slicing, the preflight gates, the re-check of signals, the execution
// request, the intent ledger, run outcomes, run-log orders and texts, the signal workflow and symbol
// ownership. The workspace store declares loose forms of the ledger, outcome and ownership records;
// their full forms are exported here under names of their own.

export * from "./planner";
export * from "./slicing";
export * from "./recheck";
export * from "./gates";
export * from "./executionRequest";
export {
  applyExecutionError,
  applyExecutionResult,
  applyProgressEvent,
  childFromResult,
  clearedIntentsMessages,
  createExecutionIntent,
  currentIntentSchemaVersion,
  existingIntentIds,
  failedBeforeSubmission,
  hasUnresolvedAccountBatch,
  hasUnresolvedBrokerBatch,
  insertExecutionIntent,
  intentCreatedAtMs,
  isCurrentIntentSchema,
  isNoSubmissionMessage,
  isUnresolvedIntent,
  isWorkerFailureMessage,
  mergeChildResult,
  noSubmissionPrefix,
  normalizeChildStatus,
  pruneIntentLedger,
  resetLocalRunState,
  settledIntentCap,
  unresolvedIntentStatuses,
  unresolvedOutcomePrefix,
} from "./ledger";
export type {
  ChildStatus,
  CreateIntentInput,
  ExecutionErrorOptions,
  ExecutionIntent as LedgerIntent,
  IntentChildOrder,
  IntentContribution,
  IntentRiskSnapshot,
  IntentStatus,
  IntentTargetRow,
} from "./ledger";
export {
  demoteFailedSubmissionOutcome,
  failedSubmissionWindow,
  makeRunOutcome,
  migrateOutcomeMessage,
  recordRunOutcome,
  restoreRunOutcomes,
  runOutcomeCap,
  upsertRecent,
} from "./outcomes";
export type { RecordedOutcome, RunOutcome as RunOutcomeRecord, RunOutcomeFields, RunOutcomeStatus } from "./outcomes";
export * from "./runLogHistory";
export * from "./runLogTexts";
export * from "./signalWorkflow";
export { jsonEqual, normalizeSymbolOwnership, refreshSymbolOwnership, updateSymbolOwnership } from "./symbolOwnership";
export type {
  RefreshSymbolOwnershipInput,
  SymbolOwnership as SymbolOwnershipEntry,
  SymbolOwnershipStatus,
  UpdateSymbolOwnershipInput,
} from "./symbolOwnership";
