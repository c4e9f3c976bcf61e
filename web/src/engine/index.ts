// The page's automatic execution engine: plain functions and a small state store, no React.
export * from "./calendar";
export * from "./time";
export * from "./signals";
export * from "./allocations";
export * from "./schedule";
export * from "./runLog";
export * from "./serverClock";
export * from "./state";
export * from "./ports/host";
export * from "./ports/page";
export * from "./core";
