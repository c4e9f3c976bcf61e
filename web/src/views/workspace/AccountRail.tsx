// The workspace's account rail: the account with its funds (masked until shown), the disconnected
// block, and the allocation ledger.
import { Cable, Eye, EyeOff, RefreshCw, Settings2, TriangleAlert } from "lucide-react";
import { formatPercent, formatUsdWhole, type BrokerSnapshot, type BrokerType } from "../../engine";
import { pick } from "../../i18n/copy";
import type { WorkspaceCopy } from "../../i18n/workspaceCopy";
import { formatEasternDateTime, formatLocalDateTime, formatUsdCompact, maskedAmount, missingValue } from "../shared/format";
import { AccountDetailSection, AccountEnvironmentBadge, SummaryRow } from "./widgets";
import { dayTradesText, sessionLabel, type Ledger } from "./workspaceModel";

export interface AccountRailProps {
  account: BrokerSnapshot | null;
  brokerType: BrokerType;
  brokerConnected: boolean;
  brokerBusy: boolean;
  ledger: Ledger;
  selectedId: string | null;
  fundsVisible: boolean;
  staging: boolean;
  locale: string;
  copy: WorkspaceCopy;
  onToggleFunds(): void;
  onSelect(strategyId: string): void;
  onReconnect(): void;
  onOpenBrokerSettings(): void;
}

export function AccountRail(props: AccountRailProps) {
  const { account, copy, locale, fundsVisible } = props;
  const money = (value: number | null | undefined) => (!fundsVisible ? maskedAmount : typeof value === "number" && Number.isFinite(value) ? formatUsdWhole(value) : missingValue);
  const compact = (value: number | null) => (!fundsVisible ? maskedAmount : value === null ? missingValue : formatUsdCompact(value));
  const fundsLabel = fundsVisible ? copy.hideFunds : copy.showFunds;
  const clock = account?.marketClock;
  const { ledger } = props;
  return (
    <aside className="account-rail" aria-label={copy.activeAccount}>
      <div className="account-rail-heading">
        <h2>{copy.activeAccount}</h2>
        <div className="account-rail-actions">
          <button type="button" className="icon-button funds-visibility-button" aria-label={fundsLabel} title={fundsLabel} aria-pressed={fundsVisible} onClick={props.onToggleFunds}>
            {fundsVisible ? <Eye size={15} aria-hidden="true" /> : <EyeOff size={15} aria-hidden="true" />}
          </button>
          <span className={props.brokerConnected ? "connection-dot online" : "connection-dot offline"}>
            {props.brokerConnected ? pick(locale, "Connected", "已连接") : pick(locale, "Disconnected", "未连接")}
          </span>
        </div>
      </div>
      {account ? (
        <>
          <div className="equity-hero">
            <small>{copy.netLiquidation} · USD</small>
            <strong>{money(account.netLiquidation)}</strong>
            <span>
              {account.brokerType.toUpperCase()} · {account.accountAlias}
              <AccountEnvironmentBadge account={account} locale={locale} />
            </span>
          </div>
          <div className="account-detail-card">
            <div className="account-detail-heading">
              <strong>{account.accountType || copy.accountType}</strong>
              <span>{account.currency ?? "USD"}</span>
            </div>
            <AccountDetailSection title={copy.accountFunds}>
              <SummaryRow label={copy.netLiquidation} value={money(account.netLiquidation)} />
              <SummaryRow label={copy.totalCash} value={money(account.totalCashValue)} />
              <SummaryRow label={copy.securitiesValue} value={money(account.grossPositionValue)} />
              <SummaryRow label={copy.availableCash} value={money(account.availableCash)} />
              <SummaryRow label={copy.accruedCash} value={money(account.accruedCash)} />
            </AccountDetailSection>
            {props.staging && clock?.session ? (
              <AccountDetailSection title={copy.paperValidation}>
                <SummaryRow label={copy.currentSession} value={sessionLabel(clock.session, copy)} />
                <SummaryRow label={copy.tradingDate} value={clock.tradingDate || missingValue} />
                <SummaryRow label={copy.brokerTime} value={formatEasternDateTime(clock.serverTime, locale)} />
                <SummaryRow label={copy.localTime} value={formatLocalDateTime(clock.serverTime, locale)} />
                <SummaryRow label={copy.sessionEnds} value={formatEasternDateTime(clock.sessionClose, locale)} />
              </AccountDetailSection>
            ) : null}
            <AccountDetailSection title={copy.buyingPower}>
              <SummaryRow label={copy.buyingPower} value={money(account.buyingPower)} tone="accent" />
            </AccountDetailSection>
            <AccountDetailSection title={copy.margin}>
              <SummaryRow label={copy.excessLiquidity} value={money(account.excessLiquidity)} tone="accent" />
              <SummaryRow label={copy.initialMargin} value={money(account.initialMarginRequirement)} />
              <SummaryRow label={copy.maintenanceMargin} value={money(account.maintenanceMarginRequirement)} />
              <SummaryRow
                label={copy.cushion}
                value={!fundsVisible ? maskedAmount : typeof account.cushion === "number" && Number.isFinite(account.cushion) ? formatPercent(account.cushion * 100) : missingValue}
              />
            </AccountDetailSection>
            <div className="pdt-row">
              <span>{copy.pdt}</span>
              <strong>{dayTradesText(account.dayTradesRemaining, locale)}</strong>
            </div>
          </div>
        </>
      ) : props.brokerType === "ibkr" && !props.brokerConnected ? (
        <div className="account-empty disconnected" role="status">
          <TriangleAlert size={18} aria-hidden="true" />
          <strong>{copy.brokerDisconnectedTitle}</strong>
          <p>{copy.brokerDisconnectedDetail}</p>
          <button type="button" className="secondary-action" disabled={props.brokerBusy} onClick={props.onReconnect}>
            <RefreshCw size={15} className={props.brokerBusy ? "refresh-spinning" : undefined} aria-hidden="true" />
            {props.brokerBusy ? copy.reconnectingBroker : copy.reconnectBroker}
          </button>
        </div>
      ) : (
        <div className="account-empty">
          <Cable size={18} aria-hidden="true" />
          <p>{copy.accountUnavailable}</p>
        </div>
      )}
      <section className="allocation-summary" aria-label={copy.allocationLedger}>
        <div className="allocation-ledger-caption">
          <span>{copy.allocationLedger}</span>
          <strong>{formatPercent(ledger.totalPercent)}</strong>
        </div>
        <div className="allocation-meter" role="meter" aria-valuemin={0} aria-valuemax={100} aria-valuenow={ledger.meterPercent} aria-label={copy.allocationLedger}>
          <span style={{ width: `${ledger.meterPercent}%` }} />
        </div>
        {ledger.rows.length === 0 ? (
          <p className="allocation-empty">{copy.noAllocations}</p>
        ) : (
          <>
            <div className="allocation-ledger-head">
              <span>{copy.strategies}</span>
              <span>{copy.allocationRatio}</span>
              <span>{copy.managedCapital}</span>
            </div>
            <div className="allocation-ledger-list">
              {ledger.rows.map((row) => (
                <button
                  key={row.strategyId}
                  type="button"
                  className={row.strategyId === props.selectedId ? "active" : ""}
                  aria-pressed={row.strategyId === props.selectedId}
                  onClick={() => props.onSelect(row.strategyId)}
                >
                  <span className={row.paused ? "ledger-dot paused" : "ledger-dot"} aria-hidden="true" />
                  <span className="ledger-name">{row.name}</span>
                  <span>{formatPercent(row.percent)}</span>
                  <span>{compact(row.capital)}</span>
                </button>
              ))}
            </div>
          </>
        )}
        {ledger.strategyCashPercent > 0 ? (
          <div className="cash-ledger-row">
            <span>{copy.strategyCash}</span>
            <span>{formatPercent(ledger.strategyCashPercent)}</span>
            <span>{compact(ledger.strategyCash)}</span>
          </div>
        ) : null}
        <div className="cash-ledger-row">
          <span>{copy.portfolioCash}</span>
          <span>{formatPercent(ledger.unallocatedPercent)}</span>
          <span>{compact(ledger.unallocated)}</span>
        </div>
      </section>
      <button type="button" className="secondary-action account-settings-button" onClick={props.onOpenBrokerSettings}>
        <Settings2 size={15} aria-hidden="true" />
        {copy.configureBroker}
      </button>
    </aside>
  );
}
