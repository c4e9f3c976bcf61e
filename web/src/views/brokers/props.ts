// What the broker settings view reads of the page shell.
import type { Shell } from "../../shell/ShellContext";
import type { BrokerSettingsViewProps } from "./BrokerSettingsView";

export function brokerSettingsViewProps({ workspace }: Shell): BrokerSettingsViewProps {
  return { locale: workspace.locale };
}
