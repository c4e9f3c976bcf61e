// What the engine calls of the page around it: the catalog's research loader (a due group's first
// start reloads its strategies' research), the shown page (a simulated portfolio applied or waiting)
// and the public catalog's names (the allocations a portfolio writes).
import { useEffect } from "react";
import type { ViewId } from "../../i18n/copy";
import type { Catalog } from "./useCatalog";
import type { EngineState } from "./useEngineState";

export function usePageBindings(engine: Pick<EngineState, "bindPage">, catalog: Pick<Catalog, "loadStrategyResearch" | "strategies">, setView: (view: ViewId) => void): void {
  const { bindPage } = engine;
  const { loadStrategyResearch, strategies } = catalog;
  useEffect(() => {
    bindPage({
      loadStrategyResearch: (strategyId, force) => loadStrategyResearch(strategyId, force),
      showView: (shown) => setView(shown),
      publicStrategyNames: () => Object.fromEntries(strategies.map((strategy) => [strategy.id, strategy.name])),
    });
  }, [bindPage, loadStrategyResearch, strategies, setView]);
}
