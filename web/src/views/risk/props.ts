// What the risk view reads of the page shell.
import { restoreAllocationLimit, updateRiskLimit } from "../../engine";
import type { Shell } from "../../shell/ShellContext";
import type { RiskViewProps } from "./RiskView";

export function riskViewProps({ workspace, preview, setView }: Shell): RiskViewProps {
  return {
    copy: workspace.copy,
    gates: preview.previewGates,
    locale: workspace.locale,
    openDiagnostics: () => setView("audit"),
    restoreAllocationLimit: () => workspace.setState((state) => restoreAllocationLimit(state)),
    riskLimits: workspace.state.riskLimits,
    updateRiskLimit: (key, value) => workspace.setState((state) => updateRiskLimit(state, key, value)),
  };
}
