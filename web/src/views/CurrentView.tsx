// The view the shell shows: each view lives in its own folder, with the mapping of the shell's state
// to its props beside it.
import type { ReactElement } from "react";
import { useShell } from "../shell/ShellContext";
import { WorkspaceView } from "./workspace/WorkspaceView";
import { workspaceViewProps } from "./workspace/props";
import { CatalogView } from "./catalog/CatalogView";
import { catalogViewProps } from "./catalog/props";
import { SimulationView } from "./simulation/SimulationView";
import { simulationViewProps } from "./simulation/props";
import { BrokerSettingsView } from "./brokers/BrokerSettingsView";
import { brokerSettingsViewProps } from "./brokers/props";
import { RiskView } from "./risk/RiskView";
import { riskViewProps } from "./risk/props";
import { SupportView } from "./support/SupportView";
import { supportViewProps } from "./support/props";

export function CurrentView(): ReactElement {
  const shell = useShell();
  switch (shell.view) {
    case "workspace":
      return <WorkspaceView {...workspaceViewProps(shell)} />;
    case "catalog":
      return <CatalogView {...catalogViewProps(shell)} />;
    case "simulation":
      return <SimulationView {...simulationViewProps(shell)} />;
    case "brokers":
      return <BrokerSettingsView {...brokerSettingsViewProps(shell)} />;
    case "risk":
      return <RiskView {...riskViewProps(shell)} />;
    case "audit":
      return <SupportView {...supportViewProps(shell)} />;
  }
}
