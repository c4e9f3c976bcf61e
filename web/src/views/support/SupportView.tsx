// The support page (view "audit"): the local audit log to read and search, grouped by day, the
// local execution intents, a JSON export of both for diagnosis, and clearing completed execution
// records after a confirmation.
import { useState } from "react";
import { CircleCheck, Database, Download, LockKeyhole, Search, Trash2 } from "lucide-react";
import { type AuditEvent, type ExecutionIntent, isUnresolvedIntent } from "../../engine";
import { groupEventsByDay } from "../../host/bridge";
import { formatLocale, intentStatusLabel, type Locale, supportPageCopy, type UiCopy } from "../../i18n/copy";
import { PanelTitle } from "../../shell/widgets";
import { ListMore, useIncrementalList } from "../shared/useIncrementalList";
import { SupportConfirmDialog } from "./SupportConfirmDialog";
import "./support.css";
import { type SeverityFilter, downloadDiagnostics, shownAuditEvents } from "./diagnostics";
import { exportOutcomeText, useExportOutcome } from "./exportOutcome";

export interface SupportViewProps {
  copy: UiCopy;
  events: readonly AuditEvent[];
  intents: readonly ExecutionIntent[];
  locale: Locale;
  resetLocalRunState: () => void;
  /** The batch whose run is in progress: it cannot be marked as resolved meanwhile. */
  runningIntentId: string | null;
  /** Settles an unresolved batch as resolved by the user; returns why the engine refused it, else null. */
  markIntentResolved: (intentId: string) => string | null;
}

const severityFilters: readonly SeverityFilter[] = ["all", "error", "warn", "info"];
const severityLabels: Record<Exclude<SeverityFilter, "all">, string> = { error: "Error", warn: "Warn", info: "Info" };
const intentPageSize = 60;

function timeFormatter(locale: Locale): Intl.DateTimeFormat {
  return new Intl.DateTimeFormat(formatLocale(locale), { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

export function SupportView({ copy, events, intents, locale, resetLocalRunState, runningIntentId, markIntentResolved }: SupportViewProps) {
  const text = supportPageCopy[locale];
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<SeverityFilter>("all");
  const [confirmClear, setConfirmClear] = useState(false);
  const [resolving, setResolving] = useState<string | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [exported, forgetExported] = useExportOutcome();
  const shown = shownAuditEvents(events, filter, search);
  const groups = groupEventsByDay(shown.events, locale);
  const time = timeFormatter(locale);
  const intentList = useIncrementalList(intents.length, intentPageSize, intents.length === 0 ? "" : intents[0].id);

  return (
    <section className="support-page dashboard-grid" data-view="audit">
      <div className="panel span-7">
        <div className="panel-heading split">
          <PanelTitle icon={Database} title={text.title} />
          <div className="diagnostic-actions">
            <button
              type="button"
              className="secondary-button"
              onClick={() => {
                forgetExported();
                downloadDiagnostics(events, intents);
              }}
            >
              <Download size={16} aria-hidden="true" />
              <span>{text.exportReport}</span>
            </button>
            <button
              type="button"
              className="icon-button secondary"
              title={copy.review.clearIntents}
              aria-label={copy.review.clearIntents}
              onClick={() => setConfirmClear(true)}
            >
              <Trash2 size={16} aria-hidden="true" />
            </button>
          </div>
        </div>
        {exported ? (
          <p className={exported.saved ? "export-outcome" : "export-outcome failed"} role={exported.saved ? "status" : "alert"}>
            {exportOutcomeText(exported, text)}
          </p>
        ) : null}
        <div className="audit-toolbar">
          <label className="search-field">
            <Search size={15} aria-hidden="true" />
            <input type="search" value={search} aria-label={text.searchLabel} placeholder={text.searchPlaceholder} onChange={(event) => setSearch(event.target.value)} />
          </label>
          <select value={filter} aria-label={text.filterLabel} onChange={(event) => setFilter(event.target.value as SeverityFilter)}>
            {severityFilters.map((level) => (
              <option key={level} value={level}>
                {level === "all" ? text.filterAll : severityLabels[level]}
              </option>
            ))}
          </select>
        </div>
        <p className="audit-display-note">{text.displayNote(shown.events.length, events.length)}</p>
        <div className="audit-day-list">
          {groups.length === 0 ? (
            <p className="empty-state compact">{text.noMatches}</p>
          ) : (
            groups.map((group, index) => (
              <details key={`${group.key}:${shown.filtering}`} className="audit-day-group" open={shown.filtering || index === 0}>
                <summary>
                  <strong>{group.label}</strong>
                  <span className="count-badge">{group.events.length}</span>
                </summary>
                <ul className="audit-list">
                  {group.events.map((event) => (
                    <li key={event.id} className={`audit-row ${event.level}`}>
                      <time dateTime={event.at}>{time.format(new Date(event.at))}</time>
                      <strong>{event.message}</strong>
                    </li>
                  ))}
                </ul>
              </details>
            ))
          )}
        </div>
      </div>
      <div className="panel span-5">
        <div className="panel-heading">
          <PanelTitle icon={LockKeyhole} title={copy.review.localIntents} />
        </div>
        {refusal !== null ? (
          <p className="intent-refusal" role="alert">
            {refusal}
          </p>
        ) : null}
        {intents.length === 0 ? (
          <p className="empty-state compact">{copy.review.noLocalIntents}</p>
        ) : (
          <ul className="intent-list">
            {intents.slice(0, intentList.count).map((intent) => (
              <li key={intent.id} className="intent-row">
                <strong>{intent.id}</strong>
                <small>
                  {intentStatusLabel(intent.status, locale) ?? intent.status} · {intent.signalId}
                </small>
                {isUnresolvedIntent(intent) && intent.id !== runningIntentId ? (
                  <button
                    type="button"
                    className="secondary-button compact"
                    onClick={() => {
                      setRefusal(null);
                      setResolving(intent.id);
                    }}
                  >
                    <CircleCheck size={14} aria-hidden="true" />
                    <span>{text.markResolved}</span>
                  </button>
                ) : null}
              </li>
            ))}
          </ul>
        )}
        <ListMore list={intentList} label={text.showMore} />
      </div>
      {confirmClear ? (
        <SupportConfirmDialog
          icon={Trash2}
          title={text.clearTitle}
          detail={text.clearDetail}
          confirm={text.clearConfirm}
          cancel={text.clearCancel}
          onCancel={() => setConfirmClear(false)}
          onConfirm={() => {
            setConfirmClear(false);
            resetLocalRunState();
          }}
        />
      ) : null}
      {resolving !== null ? (
        <SupportConfirmDialog
          icon={CircleCheck}
          title={text.resolveTitle(resolving)}
          detail={text.resolveDetail}
          confirm={text.resolveConfirm}
          cancel={text.clearCancel}
          onCancel={() => setResolving(null)}
          onConfirm={() => {
            setResolving(null);
            setRefusal(markIntentResolved(resolving));
          }}
        />
      ) : null}
    </section>
  );
}
