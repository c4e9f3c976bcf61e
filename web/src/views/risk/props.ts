// What the risk view reads of the page shell.
import type { Shell } from "../../shell/ShellContext";
import type { RiskViewProps } from "./RiskView";

export function riskViewProps({ workspace }: Shell): RiskViewProps {
  return { locale: workspace.locale };
}
