// What the risk view reads of the page shell.
import type { Shell } from "../../shell/ShellContext";
import type { RiskViewProps } from "./RiskView";

export function riskViewProps({ workspace, preview, actions, setView }: Shell): RiskViewProps {
  return {
    copy: workspace.copy,
    gates: preview.previewGates,
    locale: workspace.locale,
    openDiagnostics: () => setView("audit"),
    restoreAllocationLimit: actions.restoreAllocationLimit,
    riskLimits: workspace.state.riskLimits,
    updateRiskLimit: actions.updateRiskLimit,
  };
}
