import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The page is served by the desktop host from inside its binary (origin kestrova://app);
// `npm run dev` serves it on the loopback development ports instead.
export default defineConfig({
  plugins: [react()],
  base: "/",
  // The end-to-end tests' own page build sets VITE_KESTROVA_E2E_HOOKS=1 for the few seams they need;
  // every other build has the literal false here, so the code behind it is left out of the bundle.
  define: { __KESTROVA_E2E_HOOKS__: JSON.stringify(process.env.VITE_KESTROVA_E2E_HOOKS === "1") },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  server: { host: "127.0.0.1", port: 1420, strictPort: true, hmr: { port: 1421 } },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    // The suites run side by side with the browser tests and each other under CTest; a slow machine
    // must not turn a long table test into a failure.
    testTimeout: 60_000,
  },
});
