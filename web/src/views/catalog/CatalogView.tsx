// The strategy catalog (view "catalog"): not part of this version yet, it shows the
// empty state.
import type { Locale } from "../../engine";
import { PendingView } from "../PendingView";

export interface CatalogViewProps {
  locale: Locale;
}

export function CatalogView({ locale }: CatalogViewProps) {
  return <PendingView view="catalog" locale={locale} />;
}
