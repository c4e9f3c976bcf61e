// The user's allocation edits as engine operations: each is one update of the latest workspace
// (the pure changes of workspaceActions.ts) with the page state it touches, the strategy names taken
// from the service's list and the schedule judged on the server-corrected clock.

import type { EngineContext } from "./engineContext";
import type { RiskLimits } from "./model";
import {
  deployStrategy as deployChange,
  removeStrategy as removeChange,
  restoreAllocationLimit as restoreLimitChange,
  setStrategyAllocation as allocationChange,
  toggleStrategyPause as pauseChange,
  updateRiskLimit as riskLimitChange,
  updateStrategySchedule as scheduleChange,
  type DeployInput,
  type ScheduleChange,
} from "./workspaceActions";

function strategyName(ctx: EngineContext, strategyId: string): string | undefined {
  const listed = ctx.view().strategies.find((strategy) => strategy.id === strategyId);
  return listed?.name || undefined;
}

export function setStrategyAllocation(ctx: EngineContext, strategyId: string, percent: number): void {
  ctx.updateState((state) => allocationChange(state, strategyId, percent, ctx.now(), strategyName(ctx, strategyId)));
}

export function deployStrategy(ctx: EngineContext, input: Omit<DeployInput, "strategyName">): void {
  ctx.updateState((state) => deployChange(state, { ...input, strategyName: strategyName(ctx, input.strategyId) }, ctx.now()));
}

export function updateStrategySchedule(ctx: EngineContext, strategyId: string, change: ScheduleChange): void {
  ctx.updateState((state) => scheduleChange(state, strategyId, change, ctx.serverNow()));
}

export function toggleStrategyPause(ctx: EngineContext, strategyId: string, paused: boolean): void {
  ctx.updateState((state) => pauseChange(state, strategyId, paused, ctx.now()));
}

/** Removes the strategy from the active broker; its adopted signal and issue leave the working maps too. */
export function removeStrategy(ctx: EngineContext, strategyId: string): void {
  ctx.batch(() => {
    ctx.updateState((state) => removeChange(state, strategyId, ctx.now()));
    ctx.setView((view) => {
      const signalsByStrategyId = { ...view.signalsByStrategyId };
      const signalIssuesByStrategyId = { ...view.signalIssuesByStrategyId };
      delete signalsByStrategyId[strategyId];
      delete signalIssuesByStrategyId[strategyId];
      return { signalsByStrategyId, signalIssuesByStrategyId };
    });
  });
}

export function updateRiskLimit(ctx: EngineContext, key: keyof RiskLimits, value: number): void {
  ctx.updateState((state) => riskLimitChange(state, key, value));
}

export function restoreAllocationLimit(ctx: EngineContext): void {
  ctx.updateState((state) => restoreLimitChange(state));
}
