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
            "This view is not part of this version of Kestrova Desktop yet.",
            "当前版本的 Kestrova Desktop 尚未包含此视图。",
          )}
        </p>
      </div>
    </section>
  );
}
