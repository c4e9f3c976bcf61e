import { describe, expect, expectTypeOf, it } from "vitest";
import * as engine from "./index";
import type { ExecutionIntent, LocalState, RunOutcome, SymbolOwnership } from "./index";
import type { ExecutionIntent as LedgerIntent, RunOutcome as OutcomeRecord, SymbolOwnership as OwnershipEntry } from "./model";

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

  it("exports the loading helpers, and the workspace holds the one form of each record", () => {
    const names = ["normalizeLocalState", "normalizeAdoptedSignals", "signalFor", "allocationBrokerType", "allocationSession", "hasBrokerOrderId", "makeAuditEvent", "withAuditEvent"];
    expect(names.filter((name) => typeof (engine as Record<string, unknown>)[name] !== "function")).toEqual([]);
    expectTypeOf<LocalState["intents"][number]>().toEqualTypeOf<LedgerIntent>();
    expectTypeOf<LocalState["automaticRunOutcomes"][number]>().toEqualTypeOf<OutcomeRecord>();
    expectTypeOf<NonNullable<LocalState["symbolOwnershipByBroker"]["ibkr"]>[number]>().toEqualTypeOf<OwnershipEntry>();
    expectTypeOf<ExecutionIntent>().toEqualTypeOf<LedgerIntent>();
    expectTypeOf<RunOutcome>().toEqualTypeOf<OutcomeRecord>();
    expectTypeOf<SymbolOwnership>().toEqualTypeOf<OwnershipEntry>();
  });
});
