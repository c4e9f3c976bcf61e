import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { ExecutionIntent } from "../../engine";
import { createEngineHarness } from "../../engine/testing/engineHarness";
import { copyFor, type Locale } from "../../i18n/copy";
import type { Shell } from "../../shell/ShellContext";
import { supportViewProps } from "./props";
import { handOverExportOutcome } from "./exportOutcome";
import { SupportView } from "./SupportView";

const intent = (id: string, status: string) => ({ schemaVersion: 4, id, status, signalId: `sig_${id}`, localAccountHash: "acct_a", children: [] }) as unknown as ExecutionIntent;
const intents = [intent("running", "submitted"), intent("stuck", "planned"), intent("done", "filled")];

/** The ids of the rows that offer "Mark as resolved". */
function offered(runningIntentId: string | null): string[] {
  const html = renderToStaticMarkup(
    <SupportView
      copy={copyFor("en")}
      events={[]}
      intents={intents}
      locale="en"
      resetLocalRunState={() => undefined}
      runningIntentId={runningIntentId}
      markIntentResolved={() => null}
    />,
  );
  return html
    .split('<li class="intent-row">')
    .slice(1)
    .filter((row) => row.includes("Mark as resolved"))
    .map((row) => /<strong>([^<]*)<\/strong>/.exec(row)?.[1] ?? "");
}

describe("mark as resolved in the support view", () => {
  it.each([
    ["no run in progress: every unresolved batch", null, ["running", "stuck"]],
    ["a batch's run in progress: every unresolved batch but that one", "running", ["stuck"]],
  ])("is offered with %s", (_name, runningIntentId, ids) => {
    expect(offered(runningIntentId)).toEqual(ids);
  });

  it.each<[Locale, string]>([
    ["en", "Execution batch running is still running; it can be marked as resolved once its run has ended"],
    ["zh-CN", "执行批次 running 仍在执行中，执行结束后才能标记为已处理"],
  ])("hands the engine's refusal of a running batch to the view, and settles another batch (%s)", (locale, refusal) => {
    const h = createEngineHarness({ state: { locale, intents } });
    h.engine.context.setView({ runningIntentId: "running" });
    const shell = {
      workspace: { copy: copyFor(locale), state: h.state(), locale },
      engine: { engine: h.engine, view: h.engine.getView() },
      session: { bootstrap: { userEmail: "trader@example.test" } },
      actions: { resetLocalRunState: () => undefined },
    } as unknown as Shell;
    const props = supportViewProps(shell);
    expect(props.runningIntentId).toBe("running");
    expect(props.markIntentResolved("running")).toBe(refusal);
    expect(h.state().intents[0].status).toBe("submitted");
    expect(props.markIntentResolved("stuck")).toBeNull();
    expect(h.state().intents[1].status).toBe("reconciled");
    expect(h.state().auditEvents[0].message).toContain("trader@example.test");
    h.engine.dispose();
  });
});

describe("an export of the page before this one", () => {
  const render = (locale: Locale) =>
    renderToStaticMarkup(
      <SupportView
        copy={copyFor(locale)}
        events={[]}
        intents={[]}
        locale={locale}
        resetLocalRunState={() => undefined}
        runningIntentId={null}
        markIntentResolved={() => null}
      />,
    );
  const path = "/home/u/Downloads/kestrova-diagnostics-2026-03-02.json";

  it.each<[Locale, string]>([
    ["en", `Report saved to ${path}`],
    ["zh-CN", `诊断报告已保存到 ${path}`],
  ])("that the host handed over is said where it went, once (%s)", (locale, text) => {
    handOverExportOutcome({ saved: true, path, error: null, reason: null, folder: "/home/u/Downloads" });
    expect(render(locale)).toContain(`<p class="export-outcome" role="status">${text}</p>`);
    // Shown once, as the page before would have shown it once.
    expect(render(locale)).not.toContain("export-outcome");
  });
});
