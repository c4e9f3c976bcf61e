// The sidebar's collapsed flag, kept in local storage across starts.
import { useEffect, useState } from "react";
import { storageKey } from "../../config";

export const sidebarCollapsedKey = () => storageKey("sidebar.collapsed");

export interface Sidebar {
  collapsed: boolean;
  toggle(): void;
}

export function useSidebarCollapsed(): Sidebar {
  const [collapsed, setCollapsed] = useState(() => {
    try {
      return window.localStorage.getItem(sidebarCollapsedKey()) === "true";
    } catch {
      return false;
    }
  });

  useEffect(() => {
    try {
      window.localStorage.setItem(sidebarCollapsedKey(), collapsed ? "true" : "false");
    } catch {
      // Storage refused: the flag stays in memory.
    }
  }, [collapsed]);

  return { collapsed, toggle: () => setCollapsed((value) => !value) };
}
