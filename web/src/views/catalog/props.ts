// What the catalog view reads of the page shell: the public catalog, the selection, the selected
// strategy's research from the shared cache, and the signed-in user's executable strategies.
import type { Shell } from "../../shell/ShellContext";
import type { CatalogViewProps } from "./CatalogView";

export function catalogViewProps({ workspace, catalog, session }: Shell): CatalogViewProps {
  const id = catalog.selectedId;
  return {
    busy: catalog.busy,
    executableStrategies: session.bootstrap ? session.executableStrategies : [],
    locale: workspace.locale,
    message: catalog.message,
    onSelectStrategy: catalog.setSelectedId,
    research: (id && catalog.research.research[id]) || null,
    researchBusy: Boolean(id && catalog.research.busy[id]),
    researchIssue: (id && catalog.research.issues[id]) || null,
    selectedStrategyId: id,
    strategies: catalog.strategies,
  };
}
