// The tray's status line: the next automatic run of the active broker, or why there is none, or that
// the workspace could not be stored, sent to the host whenever what it depends on changes.
import { useEffect } from "react";
import { type BrokerType, brokerAllocations, effectiveSchedule, type LocalState, nextBoundary, storageFullMessage } from "../../engine";
import { updateBackgroundStatus } from "../../host/hostPort";
import { pick } from "../../i18n/copy";
import { brokerLabels } from "../brokerNames";
import type { EngineState, SignalMap } from "./useEngineState";
import type { Session } from "./useSession";
import type { Workspace } from "./useWorkspace";

/** The text the tray shows for the current automation state. */
export function backgroundStatusText(input: {
  allocations: LocalState["allocations"];
  brokerType: BrokerType;
  connected: Record<BrokerType, boolean>;
  latestSignals: SignalMap;
  locale: string;
  now: Date;
  /** The page's storage refused the workspace even after room was made. */
  storageRefused?: boolean;
}): string {
  const { locale } = input;
  if (input.storageRefused === true) return storageFullMessage(locale);
  const label = brokerLabels[input.brokerType];
  const automated = brokerAllocations(input.allocations, input.brokerType).filter((allocation) => allocation.automationEnabled && allocation.paused !== true);
  if (automated.length === 0) return pick(locale, "Automatic execution is paused", "自动执行已暂停");
  if (!input.connected[input.brokerType]) {
    return pick(locale, `Automatic execution paused: ${label} disconnected`, `自动执行暂停：${label} 未连接`);
  }
  let earliest: number | null = null;
  for (const allocation of automated) {
    try {
      const schedule = effectiveSchedule(allocation, input.latestSignals[allocation.strategyId]);
      const boundary = nextBoundary(schedule.scheduledTime ?? "10:05", input.now, schedule.executionSession ?? "regular");
      const at = Date.parse(boundary.scheduledAt);
      if (earliest === null || at < earliest) earliest = at;
    } catch {
      // A stored time that does not parse has no next run.
    }
  }
  if (earliest === null) return pick(locale, "Automatic execution is paused", "自动执行已暂停");
  const time = new Intl.DateTimeFormat(locale === "zh-CN" ? "zh-CN" : "en-US", {
    timeZone: "America/New_York",
    month: "numeric",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  }).format(new Date(earliest));
  return pick(locale, `Running in background · Next ${time} ET`, `后台运行中 · 下次 ${time} ET`);
}

export function useTrayStatus(workspace: Workspace, engine: Pick<EngineState, "connected" | "latestSignals">, session: Pick<Session, "serverClockOffset">) {
  const { state, locale, storageRefused } = workspace;
  const { connected, latestSignals } = engine;
  // Sent again when what the text depends on changes in content: a connected map or signal map
  // that the engine publishes anew with the same content is no change.
  const activeAllocationsKey = JSON.stringify(brokerAllocations(state.allocations, state.brokerType));
  const connectedKey = JSON.stringify(connected);
  const latestSignalsKey = JSON.stringify(latestSignals);
  useEffect(() => {
    const text = backgroundStatusText({
      allocations: state.allocations,
      brokerType: state.brokerType,
      connected,
      latestSignals,
      locale,
      now: new Date(Date.now() + session.serverClockOffset),
      storageRefused,
    });
    updateBackgroundStatus(text).catch((error: unknown) => console.warn("Unable to update background executor status", error));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [activeAllocationsKey, connectedKey, latestSignalsKey, state.brokerType, locale, storageRefused]);
}
