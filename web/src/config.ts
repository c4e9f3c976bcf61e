// Build settings of the page: fixed when the page is built (Vite replaces the VITE_ variables).

export type BuildChannel = "production" | "staging";

/** Trims and lower-cases a channel text; empty or "staging" is staging. */
export function parseBuildChannel(text: string): BuildChannel {
  const value = text.trim().toLowerCase();
  if (value === "" || value === "staging") return "staging";
  if (value === "production") return "production";
  throw new Error(`Unsupported Kestrova build channel: ${text}`);
}

/** Trims the origin and removes one trailing "/"; empty means demo mode. */
export function normalizeServiceOrigin(text: string | undefined | null): string {
  const trimmed = (text ?? "").trim();
  return trimmed.endsWith("/") ? trimmed.slice(0, -1) : trimmed;
}

const env: ImportMetaEnv = (import.meta as { env?: ImportMetaEnv }).env ?? ({} as ImportMetaEnv);

/** The web service origin of this build ("" in a demo build). */
export const serviceOrigin: string = normalizeServiceOrigin(env.VITE_KESTROVA_SERVICE_ORIGIN);
/** A build that is not given a channel at all is a production build. */
export const buildChannel: BuildChannel = parseBuildChannel(env.VITE_KESTROVA_BUILD_CHANNEL ?? "production");
export const isStagingBuild = buildChannel === "staging";
export const liveExecutionEnabled = buildChannel === "production";
export const extendedHoursEnabled = true;
export const desktopTitle = isStagingBuild ? "Kestrova Desktop Staging" : "Kestrova Desktop";
export const desktopClientVersion = "0.2.46";
export const mockFallbackEnabled = (env.VITE_KESTROVA_MOCK_FALLBACK ?? "false").trim().toLowerCase() === "true";

/** Local-storage key of a page setting: "zrk." + channel + "." + name. */
export function storageKey(name: string, channel: BuildChannel = buildChannel): string {
  return `zrk.${channel}.${name}`;
}
