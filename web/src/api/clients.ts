// The web service clients: public catalog, desktop API, device authorization and signed-out stand-by.
import { desktopClientVersion, desktopTitle } from "../config";
import { KestrovaApiError } from "./errors";
import { errorBodyText, fetchWithRetry, isRetryableError, isRetryableStatus, requestJson } from "./http";
import { readBeforeDeadline, toExecutionSignal } from "../engine";
import {
  type BootstrapInfo,
  type DesktopSession,
  type DesktopStrategy,
  type DeviceAuthorization,
  type DevicePollResult,
  type ExecutionContextItem,
  type ExecutionContextResponse,
  type ExecutionContextResult,
  type ExecutionSignal,
  type KillSwitchState,
  type PublicStrategy,
  type ServiceExecutionContextResponse,
  type ServiceKillSwitch,
  type SignedExecutionSignal,
  type StrategyResearch,
  isExecutableMarket,
  toBootstrapInfo,
  toDesktopStrategy,
  toKillSwitchState,
  toPublicStrategy,
  toStrategyResearch,
} from "./records";

export const clientVersionHeader = "X-ZRK-Desktop-Client-Version";

export interface ExecutionContextOptions {
  accountHash?: string | null;
  deadlineAt?: string | null;
}

export interface DesktopClient {
  bootstrap(): Promise<BootstrapInfo>;
  listStrategies(): Promise<DesktopStrategy[]>;
  executionContext(items: ExecutionContextItem[], options?: ExecutionContextOptions): Promise<ExecutionContextResponse>;
  latestSignal(strategyId: string, options?: { asOf?: string | null }): Promise<ExecutionSignal>;
  killSwitch(): Promise<KillSwitchState>;
  strategyResearch(strategyId: string): Promise<StrategyResearch>;
}

export interface CatalogSource {
  listPublicStrategies(): Promise<PublicStrategy[]>;
  strategyResearch(strategyId: string): Promise<StrategyResearch>;
}

/** Verifies a signed signal and maps it (the engine's `toExecutionSignal`); failures propagate. */
export type SignalMapper = (signal: SignedExecutionSignal) => Promise<ExecutionSignal>;

const engineSignalMapper: SignalMapper = (signal) => toExecutionSignal(signal);

async function readErrorText(response: Response): Promise<string | null> {
  try {
    return errorBodyText(JSON.parse(await response.text()));
  } catch {
    return null;
  }
}

export class CatalogClient implements CatalogSource {
  constructor(private readonly origin: string) {}

  private get(path: string): Promise<Response> {
    return fetchWithRetry(`${this.origin}${path}`, { method: "GET", headers: { [clientVersionHeader]: desktopClientVersion } }, true);
  }

  async listPublicStrategies(): Promise<PublicStrategy[]> {
    const response = await this.get("/api/strategies?surface=desktop");
    if (!response.ok) {
      const text = await readErrorText(response);
      throw new KestrovaApiError(text ?? `Kestrova catalog returned ${response.status}`, response.status, response.headers.get("X-ZRK-Request-ID"));
    }
    const body = (await response.json()) as { strategies?: Record<string, unknown>[] };
    return (body.strategies ?? []).filter((record) => isExecutableMarket(record.market)).map(toPublicStrategy);
  }

  async strategyResearch(strategyId: string): Promise<StrategyResearch> {
    const id = encodeURIComponent(strategyId);
    const [series, signals] = await Promise.all([this.get(`/api/strategies/${id}/series`), this.get(`/api/strategies/${id}/signals`)]);
    if (!series.ok) throw new KestrovaApiError("Strategy research series unavailable.", series.status);
    if (!signals.ok) throw new KestrovaApiError("Strategy holding context unavailable.", signals.status);
    const seriesBody = (await series.json()) as Record<string, unknown>;
    const signalsBody = (await signals.json()) as Record<string, unknown>;
    return toStrategyResearch({ ...signalsBody, access: signalsBody.access ?? seriesBody.access, series: seriesBody.series });
  }
}

export class DesktopApiClient implements DesktopClient {
  constructor(
    private readonly origin: string,
    private readonly token: string,
    private readonly mapSignal: SignalMapper = engineSignalMapper,
  ) {}

  /** The desktop API's common request step. */
  request<T>(path: string, init: RequestInit = {}, retry = false, deadlineAt?: string | null, timeoutMs = 10_000): Promise<T> {
    const headers: Record<string, string> = { ...((init.headers as Record<string, string> | undefined) ?? {}) };
    headers.Authorization = `Bearer ${this.token}`;
    if (init.body !== undefined && init.body !== null) headers["Content-Type"] = "application/json";
    headers[clientVersionHeader] = desktopClientVersion;
    const method = init.method;
    const shouldRetry = retry || !method || method.toUpperCase() === "GET";
    return requestJson<T>(`${this.origin}/api/desktop/v1${path}`, { ...init, headers }, shouldRetry, deadlineAt, timeoutMs);
  }

  async bootstrap(): Promise<BootstrapInfo> {
    return toBootstrapInfo(await this.request("/bootstrap", { method: "GET" }));
  }

  async listStrategies(): Promise<DesktopStrategy[]> {
    const body = await this.request<{ strategies?: Parameters<typeof toDesktopStrategy>[0][] }>("/strategies", { method: "GET" });
    return (body.strategies ?? []).filter((record) => isExecutableMarket(record.market)).map(toDesktopStrategy);
  }

  async executionContext(items: ExecutionContextItem[], options: ExecutionContextOptions = {}): Promise<ExecutionContextResponse> {
    const payload: Record<string, unknown> = {};
    if (options.accountHash) payload.accountHash = options.accountHash;
    payload.strategies = items;
    const init: RequestInit = { method: "POST", body: JSON.stringify(payload) };
    const deadlineAt = options.deadlineAt;
    const body = deadlineAt
      ? await readBeforeDeadline<ServiceExecutionContextResponse>({
          deadlineAt,
          operation: () => this.request("/execution-context", init, false, deadlineAt, 30_000),
          shouldRetryError: isRetryableError,
          shouldRetryValue: (value) => (value.results ?? []).some((result) => result.issue !== undefined && isRetryableStatus(result.issue.status)),
        })
      : await this.request<ServiceExecutionContextResponse>("/execution-context", init, true, null, 30_000);
    const results = await Promise.all(
      (body.results ?? []).map(async (result): Promise<ExecutionContextResult> => {
        if (result.issue) {
          const mapped: ExecutionContextResult = {
            strategyId: result.strategyId,
            issue: { message: result.issue.reason.replaceAll("_", " "), status: result.issue.status },
          };
          if (result.latestSignal) mapped.latestSignal = await this.mapSignal(result.latestSignal);
          return mapped;
        }
        const [activeSignal, latestSignal] = await Promise.all([
          result.activeSignal ? this.mapSignal(result.activeSignal) : undefined,
          result.latestSignal ? this.mapSignal(result.latestSignal) : undefined,
        ]);
        const mapped: ExecutionContextResult = { strategyId: result.strategyId };
        if (activeSignal) mapped.activeSignal = activeSignal;
        if (latestSignal) mapped.latestSignal = latestSignal;
        return mapped;
      }),
    );
    const response: ExecutionContextResponse = { results, killSwitch: toKillSwitchState(body.killSwitch) };
    if (body.executionAuthorization) {
      const authorization = body.executionAuthorization;
      response.executionAuthorization = {
        payload: authorization.payload,
        payloadHash: authorization.payload_hash,
        signature: authorization.signature.value,
        signatureAlgorithm: authorization.signature.algorithm,
        signatureKeyId: authorization.signature.key_id,
      };
    }
    return response;
  }

  async latestSignal(strategyId: string, options: { asOf?: string | null } = {}): Promise<ExecutionSignal> {
    const query = options.asOf ? `?asOf=${encodeURIComponent(options.asOf)}` : "";
    const body = await this.request<{ signal: SignedExecutionSignal }>(`/strategies/${encodeURIComponent(strategyId)}/signal${query}`, { method: "GET" });
    return this.mapSignal(body.signal);
  }

  async killSwitch(): Promise<KillSwitchState> {
    const body = await this.request<{ killSwitch: ServiceKillSwitch }>("/kill-switch", { method: "GET" });
    return toKillSwitchState(body.killSwitch);
  }

  async strategyResearch(strategyId: string): Promise<StrategyResearch> {
    return toStrategyResearch(await this.request(`/strategies/${encodeURIComponent(strategyId)}/research`, { method: "GET" }));
  }
}

export class DeviceAuthClient {
  constructor(private readonly origin: string) {}

  private headers(): Record<string, string> {
    return { "Content-Type": "application/json", [clientVersionHeader]: desktopClientVersion };
  }

  startDeviceAuthorization(): Promise<DeviceAuthorization> {
    return requestJson<DeviceAuthorization>(
      `${this.origin}/api/desktop/v1/auth/device/start`,
      { method: "POST", headers: this.headers(), body: JSON.stringify({ clientName: desktopTitle, clientVersion: desktopClientVersion }) },
      false,
      null,
      30_000,
    );
  }

  async pollDeviceAuthorization(deviceCode: string): Promise<DevicePollResult> {
    const response = await fetchWithRetry(`${this.origin}/api/desktop/v1/auth/device/token`, {
      method: "POST",
      headers: this.headers(),
      body: JSON.stringify({ deviceCode }),
    });
    if (response.status === 202) return { status: "pending" };
    if (response.ok) {
      const body = (await response.json()) as DesktopSession;
      return { status: "approved", session: { accessToken: body.accessToken, expiresAt: body.expiresAt, user: body.user } };
    }
    throw new KestrovaApiError((await readErrorText(response)) ?? `Kestrova API returned ${response.status}`, response.status);
  }

  async revokeSession(token: string, all = false): Promise<void> {
    const response = await fetchWithRetry(`${this.origin}/api/desktop/v1/auth/session/revoke`, {
      method: "POST",
      headers: { ...this.headers(), Authorization: `Bearer ${token}` },
      body: JSON.stringify({ all }),
    });
    if (response.ok || response.status === 401) return;
    throw new KestrovaApiError((await readErrorText(response)) ?? `Kestrova API returned ${response.status}`, response.status);
  }
}

/** Every operation fails with "Desktop login required." and sends nothing. */
export class SignedOutDesktopClient implements DesktopClient {
  private fail(): Promise<never> {
    return Promise.reject(new Error("Desktop login required."));
  }
  bootstrap() {
    return this.fail();
  }
  listStrategies() {
    return this.fail();
  }
  executionContext() {
    return this.fail();
  }
  latestSignal() {
    return this.fail();
  }
  killSwitch() {
    return this.fail();
  }
  strategyResearch() {
    return this.fail();
  }
}
