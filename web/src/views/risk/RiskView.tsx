// The local risk view (view "risk"): not part of this version yet, it shows the
// empty state.
import type { Locale } from "../../engine";
import { PendingView } from "../PendingView";

export interface RiskViewProps {
  locale: Locale;
}

export function RiskView({ locale }: RiskViewProps) {
  return <PendingView view="risk" locale={locale} />;
}
