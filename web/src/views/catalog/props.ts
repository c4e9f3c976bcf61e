// What the catalog view reads of the page shell.
import type { Shell } from "../../shell/ShellContext";
import type { CatalogViewProps } from "./CatalogView";

export function catalogViewProps({ workspace }: Shell): CatalogViewProps {
  return { locale: workspace.locale };
}
