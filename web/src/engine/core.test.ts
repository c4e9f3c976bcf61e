import { describe, expect, it } from "vitest";
import * as engine from "./index";

describe("the engine's index", () => {
  it("exports the execution core under its names", () => {
    const names = [
      "buildRebalancePlan", "makeIntentId", "enabledAllocationsSorted", "allocationKey", "selectPreviewSignals", "collectExecutionSymbols",
      "sideTotalNotional", "roundCents", "roundShareDelta", "expectedQuantityAfter", "sliceChildOrders", "slicingIssueMessage",
      "evaluatePreflightGates", "isRuntimeCheckedGate", "gateFingerprint", "compareVersions", "formatUsdWhole", "formatPercent",
      "recheckExecutionSignal", "buildExecutionRequest", "createExecutionIntent", "applyProgressEvent", "applyExecutionResult",
      "applyExecutionError", "isNoSubmissionMessage", "failedBeforeSubmission", "isUnresolvedIntent", "hasUnresolvedAccountBatch",
      "hasUnresolvedBrokerBatch", "isCurrentIntentSchema", "normalizeChildStatus", "mergeChildResult", "childFromResult",
      "resetLocalRunState", "pruneIntentLedger", "runLogConcernsStrategy", "rebuildRunLogsFromIntents", "isOrderStatusUpdate",
      "orderLogLevel", "orderStatusLevel", "orderLogId", "runLogText", "targetSummary", "planSummary", "recordRunOutcome",
      "upsertRecent", "restoreRunOutcomes", "demoteFailedSubmissionOutcome", "migrateOutcomeMessage", "signalWorkflowState",
      "isTestSignal", "isPreCloseAllocation", "updateSymbolOwnership", "refreshSymbolOwnership", "normalizeSymbolOwnership", "jsonEqual",
    ];
    const missing = names.filter((name) => typeof (engine as Record<string, unknown>)[name] !== "function");
    expect(missing).toEqual([]);
  });
});
