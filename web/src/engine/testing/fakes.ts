// Fakes of the engine's ports for tests: a scripted host, an in-memory storage, a settable clock, a
// scripted service client and a console that keeps what it was told.

import type { HostCommand, HostCommandArgs, HostCommands, HostEvents, HostPort, ProgressChannel } from "../ports/host";
import type {
  Clock,
  DeveloperConsole,
  ExecutionContextAnswer,
  ExecutionContextItem,
  ExecutionContextOptions,
  KeyValueStore,
  KillSwitchState,
  ServiceClientPort,
} from "../ports/page";

export interface HostCall {
  command: HostCommand;
  args: unknown;
}

type Handler<C extends HostCommand> = (args: HostCommands[C]["args"]) => HostCommands[C]["result"] | Promise<HostCommands[C]["result"]>;

/**
 * A host that records every command and answers from per-command handlers. A handler that throws a
 * text rejects the call with that text, as the real host does.
 */
export class FakeHost implements HostPort {
  readonly calls: HostCall[] = [];
  private readonly handlers = new Map<HostCommand, (args: unknown) => unknown>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor(public isNativeShell = true) {}

  handle<C extends HostCommand>(command: C, handler: Handler<C>): this {
    this.handlers.set(command, handler as (args: unknown) => unknown);
    return this;
  }

  callsOf(command: HostCommand): unknown[] {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }

  async invoke<C extends HostCommand>(command: C, ...[args]: HostCommandArgs<C>): Promise<HostCommands[C]["result"]> {
    if (!this.isNativeShell) throw new Error(`host command ${command} called outside the desktop window`);
    this.calls.push({ command, args: structuredCloneSafe(args) });
    const handler = this.handlers.get(command);
    if (!handler) return null as HostCommands[C]["result"];
    return (await handler(args)) as HostCommands[C]["result"];
  }

  createChannel<T>(onMessage: (message: T) => void): ProgressChannel<T> {
    return { onmessage: onMessage };
  }

  async listen<E extends keyof HostEvents>(event: E, handler: (payload: HostEvents[E]) => void): Promise<() => void> {
    if (!this.isNativeShell) throw new Error("host events exist only inside the desktop window");
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler as (payload: unknown) => void);
    this.listeners.set(event, set);
    return () => {
      set.delete(handler as (payload: unknown) => void);
    };
  }

  /** The number of live subscriptions to host events. */
  listenerCount(): number {
    let count = 0;
    for (const set of this.listeners.values()) count += set.size;
    return count;
  }

  /** Sends a host event to every current listener. */
  emit<E extends keyof HostEvents>(event: E, payload: HostEvents[E]): void {
    for (const listener of this.listeners.get(event) ?? []) listener(payload);
  }
}

function structuredCloneSafe(value: unknown): unknown {
  try {
    return JSON.parse(JSON.stringify(value));
  } catch {
    return value;
  }
}

/**
 * Local storage in memory; `failWrites` makes every write throw as a full storage does, and
 * `quotaBytes` refuses a write after which keys and values would take more than that many bytes,
 * counted as the web engine counts them: two a character.
 */
export class MemoryStorage implements KeyValueStore {
  readonly items = new Map<string, string>();
  failWrites = false;
  quotaBytes: number | null = null;
  writes = 0;

  getItem(key: string): string | null {
    return this.items.has(key) ? (this.items.get(key) as string) : null;
  }

  /** The bytes the items take, two a character of every key and value. */
  usedBytes(): number {
    let characters = 0;
    for (const [key, value] of this.items) characters += key.length + value.length;
    return characters * 2;
  }

  setItem(key: string, value: string): void {
    if (this.failWrites) throw new Error("QuotaExceededError: the storage is full");
    if (this.quotaBytes !== null) {
      const replaced = this.items.has(key) ? key.length + (this.items.get(key) as string).length : 0;
      if (this.usedBytes() + (key.length + value.length - replaced) * 2 > this.quotaBytes) {
        throw new Error("QuotaExceededError: The quota has been exceeded.");
      }
    }
    this.writes += 1;
    this.items.set(key, value);
  }
}

/** A clock that moves only when told. */
export class FakeClock implements Clock {
  constructor(public ms: number) {}

  now(): number {
    return this.ms;
  }

  advance(ms: number): void {
    this.ms += ms;
  }

  set(iso: string): void {
    this.ms = Date.parse(iso);
  }
}

/** A developer console that keeps its lines. */
export class RecordingConsole implements DeveloperConsole {
  readonly lines: { message: string; cause?: unknown }[] = [];

  error(message: string, cause?: unknown): void {
    this.lines.push({ message, cause });
  }
}

/** A service client answering from queued answers or errors. */
export class FakeServiceClient implements ServiceClientPort {
  readonly contextCalls: { items: ExecutionContextItem[]; options?: ExecutionContextOptions }[] = [];
  readonly contextAnswers: (ExecutionContextAnswer | Error)[] = [];
  readonly killSwitchAnswers: (KillSwitchState | Error)[] = [];

  async executionContext(items: ExecutionContextItem[], options?: ExecutionContextOptions): Promise<ExecutionContextAnswer> {
    this.contextCalls.push({ items, options });
    const answer = this.contextAnswers.shift();
    if (!answer) throw new Error("no execution-context answer queued");
    if (answer instanceof Error) throw answer;
    return answer;
  }

  async killSwitch(): Promise<KillSwitchState> {
    const answer = this.killSwitchAnswers.shift();
    if (!answer) throw new Error("no kill-switch answer queued");
    if (answer instanceof Error) throw answer;
    return answer;
  }
}
