// The view the shell shows: each view lives in its own folder, with the mapping of the shell's state
// to its props beside it. The workspace, shown at every start, is part of the first script; the other
// views are loaded the first time they are asked for, so that their code costs nothing until then.
// The shell switches to a view once its code is here (see `loadView`), so the old view stays on
// screen for the few milliseconds the load takes instead of an empty frame.
import { type ReactElement, useEffect, useState } from "react";
import type { ViewId } from "../i18n/copy";
import { useShell } from "../shell/ShellContext";
import { WorkspaceView } from "./workspace/WorkspaceView";
import { workspaceViewProps } from "./workspace/props";
import type { CatalogView } from "./catalog/CatalogView";
import { catalogViewProps } from "./catalog/props";
import type { SimulationView } from "./simulation/SimulationView";
import { simulationViewProps } from "./simulation/props";
import type { BrokerSettingsView } from "./brokers/BrokerSettingsView";
import { brokerSettingsViewProps } from "./brokers/props";
import type { RiskView } from "./risk/RiskView";
import { riskViewProps } from "./risk/props";
import type { SupportView } from "./support/SupportView";
import { supportViewProps } from "./support/props";

interface LoadedViews {
  catalog?: typeof CatalogView;
  simulation?: typeof SimulationView;
  brokers?: typeof BrokerSettingsView;
  risk?: typeof RiskView;
  audit?: typeof SupportView;
}

const loaded: LoadedViews = {};

function isLoaded(view: ViewId): boolean {
  return view === "workspace" || loaded[view] !== undefined;
}

/** Loads the code of a view (at once when it is here already); settles when the view can be shown. */
export function loadView(view: ViewId): Promise<void> {
  if (isLoaded(view)) return Promise.resolve();
  switch (view) {
    case "catalog":
      return import("./catalog/CatalogView").then((module) => void (loaded.catalog = module.CatalogView));
    case "simulation":
      return import("./simulation/SimulationView").then((module) => void (loaded.simulation = module.SimulationView));
    case "brokers":
      return import("./brokers/BrokerSettingsView").then((module) => void (loaded.brokers = module.BrokerSettingsView));
    case "risk":
      return import("./risk/RiskView").then((module) => void (loaded.risk = module.RiskView));
    case "audit":
      return import("./support/SupportView").then((module) => void (loaded.audit = module.SupportView));
    case "workspace":
      return Promise.resolve();
  }
}

/** Holds the view's place while its code loads; it has no `data-view`, so what waits for a view waits for the real one. */
function LoadingView(): ReactElement {
  return <section className="view-loading" aria-busy="true" />;
}

export function CurrentView(): ReactElement {
  const shell = useShell();
  const ready = isLoaded(shell.view);
  const [, setLoads] = useState(0);
  useEffect(() => {
    if (ready) return;
    let current = true;
    loadView(shell.view).then(
      () => current && setLoads((count) => count + 1),
      (error: unknown) => console.error("Unable to load the view", error),
    );
    return () => {
      current = false;
    };
  }, [ready, shell.view]);

  switch (shell.view) {
    case "workspace":
      return <WorkspaceView {...workspaceViewProps(shell)} />;
    case "catalog":
      return loaded.catalog ? <loaded.catalog {...catalogViewProps(shell)} /> : <LoadingView />;
    case "simulation":
      return loaded.simulation ? <loaded.simulation {...simulationViewProps(shell)} /> : <LoadingView />;
    case "brokers":
      return loaded.brokers ? <loaded.brokers {...brokerSettingsViewProps(shell)} /> : <LoadingView />;
    case "risk":
      return loaded.risk ? <loaded.risk {...riskViewProps(shell)} /> : <LoadingView />;
    case "audit":
      return loaded.audit ? <loaded.audit {...supportViewProps(shell)} /> : <LoadingView />;
  }
}
