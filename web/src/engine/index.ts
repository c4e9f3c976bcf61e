// The page's automatic execution engine: plain functions and a small state store, no React.
export * from "./calendar";
export * from "./time";
export * from "./signals";
export * from "./allocations";
export * from "./schedule";
