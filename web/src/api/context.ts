// The page's set of service clients, rebuilt whenever the access token changes.
import { mockFallbackEnabled, normalizeServiceOrigin, serviceOrigin } from "../config";
import { browserPreviewToken } from "../auth/session";
import { type CatalogSource, CatalogClient, type DesktopClient, DesktopApiClient, DeviceAuthClient, SignedOutDesktopClient } from "./clients";
import { DemoCatalogClient, DemoDesktopClient, FallbackDesktopClient } from "./demo";

export interface ApiContext {
  auth: DeviceAuthClient | null;
  authenticated: boolean;
  baseUrl: string | null;
  catalog: CatalogSource;
  client: DesktopClient;
  mode: "mock" | "remote";
}

export interface ApiContextSettings {
  origin?: string;
  mockFallback?: boolean;
  /** The token of a browser-preview session copy; never consulted inside the desktop app. */
  previewToken?: () => string | null;
}

export function createApiContext(token: string | null, settings: ApiContextSettings = {}): ApiContext {
  const origin = normalizeServiceOrigin(settings.origin ?? serviceOrigin);
  if (!origin) {
    return { auth: null, authenticated: true, baseUrl: null, catalog: new DemoCatalogClient(), client: new DemoDesktopClient(), mode: "mock" };
  }
  const effectiveToken = token || (settings.previewToken ?? browserPreviewToken)() || null;
  const auth = new DeviceAuthClient(origin);
  const catalog = new CatalogClient(origin);
  if (!effectiveToken) {
    return { auth, authenticated: false, baseUrl: origin, catalog, client: new SignedOutDesktopClient(), mode: "remote" };
  }
  const remote = new DesktopApiClient(origin, effectiveToken);
  const client = (settings.mockFallback ?? mockFallbackEnabled) ? new FallbackDesktopClient(remote) : remote;
  return { auth, authenticated: true, baseUrl: origin, catalog, client, mode: "remote" };
}
