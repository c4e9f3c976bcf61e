// The page's automatic execution engine: plain functions and a small state store, no React.
export * from "./calendar";
