// What the simulation view reads of the page shell.
import type { Shell } from "../../shell/ShellContext";
import type { SimulationViewProps } from "./SimulationView";

export function simulationViewProps({ workspace }: Shell): SimulationViewProps {
  return { locale: workspace.locale };
}
