// The broker settings (view "brokers"): one card per broker to connect and disconnect, the account
// each broker returned, the IBKR connection fields, and on the IBKR card the panel of a local IB
// Gateway that the desktop program runs itself. The view changes nothing itself: it calls the
// engine's broker operations and, from the panel, the host's managed-gateway commands.
import { useEffect, useState } from "react";
import { Cable, ChartPie, Check, LogOut } from "lucide-react";
import type { BrokerSnapshot, BrokerType, IbkrConnection, IbkrConnectionField, IbkrSettingsRefusal } from "../../engine";
import { brokerSettingsCopy, type BrokerSettingsCopy, type Locale, pendingPortfolioText } from "../../i18n/copy";
import { AccountEnvironmentBadge, NumberInputSetting, TextSetting } from "../workspace/widgets";
import { ManagedGatewayPanel } from "./ManagedGatewayPanel";
import "./brokers.css";

export interface BrokerSettingsViewProps {
  /** The IBKR account snapshot, or null. */
  account: BrokerSnapshot | null;
  activeBroker: BrokerType;
  brokerBusy: boolean;
  /** IBKR is connected. */
  brokerConnected: boolean;
  ibkrConnection: IbkrConnection;
  /** The IBKR setting the page refused at the last connect, or null. */
  ibkrRefusedSetting: IbkrSettingsRefusal["setting"] | null;
  locale: Locale;
  longbridgeAccount: BrokerSnapshot | null;
  longbridgeAuthorized: boolean;
  longbridgeConnected: boolean;
  pendingPortfolioApplication: { brokerLabel: string; strategyCount: number } | null;
  selectBroker: (broker: BrokerType) => void;
  toggleBrokerConnection: () => void;
  toggleLongbridgeConnection: () => void;
  updateIbkrConnection: (field: IbkrConnectionField, value: string | number) => void;
  forgetLongbridgeAuthorization: () => void;
}

function cardClass(broker: BrokerType, active: BrokerType, connected: boolean): string {
  return ["broker-config-card", broker === active ? "is-primary" : "is-secondary", connected ? "is-connected" : ""].filter(Boolean).join(" ");
}

function ConnectionDot(props: { connected: boolean; text: BrokerSettingsCopy }) {
  return <span className={props.connected ? "connection-dot online" : "connection-dot offline"}>{props.connected ? props.text.connected : props.text.disconnected}</span>;
}

function AccountSection(props: { account: BrokerSnapshot; heading: string; locale: Locale; text: BrokerSettingsCopy }) {
  const { account } = props;
  const details = [account.accountType, account.currency].filter((part) => part).join(" · ");
  return (
    <div className="broker-account-section">
      <span className="config-section-title">{props.text.accountSnapshot}</span>
      <div className="connected-account-summary">
        <small>{props.heading}</small>
        <strong>{account.accountAlias}</strong>
        <AccountEnvironmentBadge account={account} locale={props.locale} />
      </div>
      {details ? <small>{details}</small> : null}
    </div>
  );
}

export function BrokerSettingsView(props: BrokerSettingsViewProps) {
  const { activeBroker, brokerBusy, locale } = props;
  const text = brokerSettingsCopy[locale];
  // The IBKR settings open with IBKR active and follow the user's toggling until the broker changes.
  const [advancedOpen, setAdvancedOpen] = useState(activeBroker === "ibkr");
  useEffect(() => setAdvancedOpen(activeBroker === "ibkr"), [activeBroker]);
  const pending = props.pendingPortfolioApplication ? pendingPortfolioText(locale, props.pendingPortfolioApplication.brokerLabel, props.pendingPortfolioApplication.strategyCount) : null;
  const connection = props.ibkrConnection;
  const setText = (field: "account" | "host") => (value: string) => props.updateIbkrConnection(field, value);
  const setNumber = (field: "port" | "clientId") => (value: number) => props.updateIbkrConnection(field, value);

  return (
    <section className="broker-settings-page" data-view="brokers">
      <div className="page-heading">
        <div>
          <span className="eyebrow">{text.eyebrow}</span>
          <h2>{text.title}</h2>
          <p className="panel-description">{text.subtitle}</p>
        </div>
      </div>
      {pending ? (
        <div className="broker-pending-portfolio" role="status">
          <ChartPie size={18} aria-hidden="true" />
          <div>
            <strong>{pending.title}</strong>
            <p>{pending.detail}</p>
          </div>
        </div>
      ) : null}
      <div className="broker-settings-grid">
        <article className={cardClass("ibkr", activeBroker, props.brokerConnected)} data-broker="ibkr" aria-label={text.ibkrTitle}>
          <header className="broker-config-heading">
            <span className="broker-logo ibkr" aria-hidden="true">
              IB
            </span>
            <div>
              <h3>{text.ibkrTitle}</h3>
              <p>{text.ibkrDetail}</p>
            </div>
            <ConnectionDot connected={props.brokerConnected} text={text} />
          </header>
          {props.account ? (
            <AccountSection account={props.account} heading={text.connected} locale={locale} text={text} />
          ) : (
            <p className="broker-empty-inline">{text.noSnapshot}</p>
          )}
          <ManagedGatewayPanel updateIbkrConnection={props.updateIbkrConnection} />
          <details className="broker-advanced-settings" open={advancedOpen} onToggle={(event) => setAdvancedOpen(event.currentTarget.open)}>
            <summary>
              <span>{text.advancedSettings}</span>
              <small>{text.gatewaySettings}</small>
            </summary>
            <div className="broker-advanced-settings-body">
              <div className="broker-form-grid">
                <TextSetting label={text.account} placeholder="DU1234567" value={connection.account} onChange={setText("account")} />
                <TextSetting label={text.host} value={connection.host} onChange={setText("host")} />
                <NumberInputSetting label={text.port} value={connection.port} onChange={setNumber("port")} />
                <NumberInputSetting label={text.clientId} value={connection.clientId} onChange={setNumber("clientId")} />
              </div>
              <p className="form-hint">{text.accountHint}</p>
            </div>
          </details>
          {props.ibkrRefusedSetting === "port" ? (
            <p className="broker-connect-refusal" role="alert">
              {text.portRefused}
            </p>
          ) : null}
          <div className="broker-card-actions">
            <button
              type="button"
              className={props.brokerConnected ? "broker-connect-button secondary-button disconnect-button" : "broker-connect-button primary-action"}
              disabled={brokerBusy}
              onClick={props.toggleBrokerConnection}
            >
              <Cable size={16} aria-hidden="true" />
              <span>{brokerBusy ? text.connecting : props.brokerConnected ? text.disconnect : text.connect}</span>
            </button>
          </div>
        </article>
        <article className={cardClass("longbridge", activeBroker, props.longbridgeConnected)} data-broker="longbridge" aria-label={text.longbridgeTitle}>
          <header className="broker-config-heading">
            <span className="broker-logo longbridge" aria-hidden="true">
              LB
            </span>
            <div>
              <h3>{text.longbridgeTitle}</h3>
              <p>{text.longbridgeDetail}</p>
            </div>
            <ConnectionDot connected={props.longbridgeConnected} text={text} />
          </header>
          {props.longbridgeAccount ? (
            <AccountSection account={props.longbridgeAccount} heading={text.tradingEnabled} locale={locale} text={text} />
          ) : (
            <p className="broker-empty-inline">{text.longbridgeNoSnapshot}</p>
          )}
          {props.longbridgeConnected ? (
            <ul className="broker-capability-strip" aria-label={text.tradingEnabled}>
              {[text.capabilityAccount, text.capabilityOrders, text.capabilityExecution].map((capability) => (
                <li key={capability}>
                  <Check size={14} aria-hidden="true" />
                  <span>{capability}</span>
                </li>
              ))}
            </ul>
          ) : null}
          <div className="broker-card-actions">
            {props.longbridgeAuthorized ? (
              <button type="button" className="secondary-button disconnect-button broker-connect-button" disabled={brokerBusy} onClick={props.forgetLongbridgeAuthorization}>
                <LogOut size={16} aria-hidden="true" />
                <span>{text.forgetAuthorization}</span>
              </button>
            ) : null}
            <button
              type="button"
              className={props.longbridgeConnected ? "broker-connect-button secondary-button" : "broker-connect-button primary-action"}
              disabled={brokerBusy}
              onClick={props.toggleLongbridgeConnection}
            >
              <Cable size={16} aria-hidden="true" />
              <span>{brokerBusy ? text.connecting : props.longbridgeConnected ? text.disconnect : text.longbridgeConnect}</span>
            </button>
          </div>
        </article>
      </div>
    </section>
  );
}
