// What the support view reads of the page shell.
import type { Shell } from "../../shell/ShellContext";
import type { SupportViewProps } from "./SupportView";

export function supportViewProps({ workspace }: Shell): SupportViewProps {
  return { locale: workspace.locale };
}
