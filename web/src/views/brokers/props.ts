// What the broker settings view reads of the page shell.
import { brokerDisplayName } from "../../engine";
import type { Shell } from "../../shell/ShellContext";
import type { BrokerSettingsViewProps } from "./BrokerSettingsView";

export function brokerSettingsViewProps({ workspace, engine, portfolio, actions }: Shell): BrokerSettingsViewProps {
  const { view } = engine;
  const pending = portfolio.pending;
  return {
    account: view.brokerSnapshots.ibkr ?? null,
    activeBroker: workspace.state.brokerType,
    brokerBusy: view.brokerBusy,
    brokerConnected: view.connectedBrokers.ibkr,
    ibkrConnection: workspace.state.ibkrConnection,
    ibkrRefusedSetting: view.ibkrRefusedSetting,
    locale: workspace.locale,
    longbridgeAccount: view.brokerSnapshots.longbridge ?? null,
    longbridgeAuthorized: view.longbridgeAuthorized,
    longbridgeConnected: view.connectedBrokers.longbridge,
    pendingPortfolioApplication: pending ? { brokerLabel: brokerDisplayName(pending.brokerType), strategyCount: pending.portfolio.length } : null,
    selectBroker: actions.selectBroker,
    toggleBrokerConnection: () => void actions.toggleBrokerConnection(),
    toggleLongbridgeConnection: () => void actions.toggleLongbridgeConnection(),
    updateIbkrConnection: actions.updateIbkrConnection,
    forgetLongbridgeAuthorization: () => void actions.forgetLongbridgeAuthorization(),
  };
}
