/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_KESTROVA_SERVICE_ORIGIN?: string;
  readonly VITE_KESTROVA_BUILD_CHANNEL?: string;
  readonly VITE_KESTROVA_TRUSTED_SIGNING_KEYS?: string;
  readonly VITE_KESTROVA_MOCK_FALLBACK?: string;
}

/** True only in the end-to-end tests' own page build (vite.config.ts). */
declare const __KESTROVA_E2E_HOOKS__: boolean;
