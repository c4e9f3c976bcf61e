// The broker settings (view "brokers"): not part of this version yet, it shows the
// empty state.
import type { Locale } from "../../engine";
import { PendingView } from "../PendingView";

export interface BrokerSettingsViewProps {
  locale: Locale;
}

export function BrokerSettingsView({ locale }: BrokerSettingsViewProps) {
  return <PendingView view="brokers" locale={locale} />;
}
