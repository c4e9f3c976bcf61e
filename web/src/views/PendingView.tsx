// The place of a view that this build does not have yet: its frame entry works and the view says
// plainly that nothing is shown here yet.
import { Inbox } from "lucide-react";
import { pageTitle, pick, type ViewId } from "../i18n/copy";

export function PendingView(props: { view: ViewId; locale: string }) {
  const locale = props.locale === "en" ? "en" : "zh-CN";
  return (
    <section className="pending-view" data-view={props.view}>
      <div className="panel empty-state">
        <Inbox size={28} aria-hidden="true" />
        <h2>{pageTitle[props.view][locale]}</h2>
        <p>
          {pick(
            props.locale,
            "This view is not available in this version of Kestrova Desktop yet. Nothing is hidden: there is no data to show here.",
            "当前版本的 Kestrova Desktop 尚未提供此视图。这里没有隐藏任何数据。",
          )}
        </p>
      </div>
    </section>
  );
}
