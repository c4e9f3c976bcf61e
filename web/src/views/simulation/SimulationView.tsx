// The strategy portfolio simulation (view "simulation"): not part of this version yet, it shows the
// empty state.
import type { Locale } from "../../engine";
import { PendingView } from "../PendingView";

export interface SimulationViewProps {
  locale: Locale;
}

export function SimulationView({ locale }: SimulationViewProps) {
  return <PendingView view="simulation" locale={locale} />;
}
