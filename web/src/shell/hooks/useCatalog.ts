// The page-wide public catalog and research cache: the published strategies sorted by name, loaded
// once per service client set (start, sign-in, sign-out, expiry), the catalog's selected strategy,
// and the research of each strategy loaded on demand. The catalog and simulation views read it.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ApiContext } from "../../api/context";
import type { PublicStrategy } from "../../api/records";
import { errorMessage } from "../../engine";
import { createResearchCache, type ResearchCache, type ResearchSnapshot } from "../../views/catalog/researchCache";
import { sortedCatalog } from "../../views/catalog/catalogModel";

export interface Catalog {
  strategies: PublicStrategy[];
  busy: boolean;
  message: string | null;
  selectedId: string;
  setSelectedId(id: string): void;
  research: ResearchSnapshot;
  /** Loads a strategy's research unless cached; `force` loads it again. */
  loadStrategyResearch(strategyId: string, force?: boolean): Promise<void>;
  /** Forgets every loaded research; answers still on their way are dropped. */
  resetResearch(): void;
}

export function useCatalog(api: ApiContext): Catalog {
  const [strategies, setStrategies] = useState<PublicStrategy[]>([]);
  const [busy, setBusy] = useState(true);
  const [message, setMessage] = useState<string | null>(null);
  const [selectedId, setSelectedId] = useState("");
  const selectedRef = useRef(selectedId);
  selectedRef.current = selectedId;
  const apiRef = useRef(api);
  apiRef.current = api;
  const [research, setResearch] = useState<ResearchSnapshot>({ research: {}, busy: {}, issues: {} });
  const cache = useRef<ResearchCache | null>(null);
  if (cache.current === null) {
    // The signed-in (or demo) client answers research; a signed-out page asks the public catalog.
    cache.current = createResearchCache(() => (apiRef.current.authenticated ? apiRef.current.client : apiRef.current.catalog), setResearch);
  }

  // The client set whose list is shown; none while a list loads and after a failed load.
  const [listedBy, setListedBy] = useState<ApiContext | null>(null);

  // A new client set (sign-in, sign-out, expiry) forgets the research and loads the list again; the
  // message of an earlier failure goes when the load starts, and a failure empties the list and the
  // selection.
  const firstApi = useRef(api);
  useEffect(() => {
    let cancelled = false;
    if (api !== firstApi.current) cache.current!.reset();
    setBusy(true);
    setMessage(null);
    setListedBy(null);
    api.catalog.listPublicStrategies().then(
      (list) => {
        if (cancelled) return;
        const sorted = sortedCatalog(list, selectedRef.current);
        setStrategies(sorted.strategies);
        setSelectedId(sorted.selectedId);
        setListedBy(api);
        setBusy(false);
      },
      (error: unknown) => {
        if (cancelled) return;
        setStrategies([]);
        setSelectedId("");
        setMessage(errorMessage(error));
        setBusy(false);
      },
    );
    return () => {
      cancelled = true;
    };
  }, [api]);

  const loadStrategyResearch = useCallback((strategyId: string, force?: boolean) => cache.current!.load(strategyId, force), []);

  // The selected strategy's research loads whatever view is shown (a cached entry is not asked
  // again), once the current client set's list holds the selection: a selection from before a new
  // client set is not asked for until the new list keeps it.
  useEffect(() => {
    if (selectedId && listedBy === api) loadStrategyResearch(selectedId).catch(() => undefined);
  }, [selectedId, api, listedBy, loadStrategyResearch]);
  const resetResearch = useCallback(() => cache.current!.reset(), []);

  return { strategies, busy, message, selectedId, setSelectedId, research, loadStrategyResearch, resetResearch };
}
