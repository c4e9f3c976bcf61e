// The support and diagnostics view (view "audit"): not part of this version yet, it shows the
// empty state.
import type { Locale } from "../../engine";
import { PendingView } from "../PendingView";

export interface SupportViewProps {
  locale: Locale;
}

export function SupportView({ locale }: SupportViewProps) {
  return <PendingView view="audit" locale={locale} />;
}
