// What the desktop host defines in the page before any page script runs (main frame of the app
// origin only). Outside the desktop program neither global exists.

export interface KestrovaHostEvent<T = unknown> {
  /** The event name, for example "zrk://native-schedule-tick". */
  event: string;
  /** The host's payload, already parsed from JSON. */
  payload: T;
  /** Id of the registration that received it. */
  id: number;
}

/**
 * An ordered message channel. Put it in a command's argument object: it travels to the host as the
 * text "__CHANNEL__:" + id. Messages reach `onmessage` strictly in the host's order, each once.
 */
export interface KestrovaChannel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  toJSON(): string;
}

export interface KestrovaBridge {
  /**
   * Calls a named host command with a JSON argument object. Resolves with the command's JSON result
   * (null when it has none); rejects with one plain error string. Every message of a channel that
   * the arguments carry is delivered before the answer.
   */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Registers a handler for a host event; resolves to the function that removes it. */
  listen<T = unknown>(event: string, handler: (event: KestrovaHostEvent<T>) => void): Promise<() => Promise<void>>;
  /** Creates an ordered channel. */
  Channel: new <T = unknown>(onmessage?: (message: T) => void) => KestrovaChannel<T>;
}

declare global {
  interface Window {
    __KESTROVA_BRIDGE__?: KestrovaBridge;
    __KESTROVA_SHELL__?: boolean;
  }
}
