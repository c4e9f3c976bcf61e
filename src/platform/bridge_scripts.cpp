/*
 * Holds the two scripts that carry calls and events between the page and the host. A call leaves
 * the page script as JSON text in a kestrova-bridge-out event; the relay script hears it and posts
 * it to the host. The way back runs through the relay's open request, whose texts are dispatched
 * one by one as kestrova-bridge-in events and sorted by the page script into answers, channel
 * messages and host events. The event names are written out in both scripts and must stay the same
 * in both. Neither script may contain the closing sequence of its raw string literal.
 */
#include "platform/bridge_scripts.h"

namespace kestrova::platform {

// Calls, channels and listeners draw their ids from one counter, so no two of them share a number.
// A channel hands on its messages in index order: if index 1 comes before 0 it is held until 0 has
// been handed over, and a repeated index is dropped. An answer names how many messages each
// channel must have seen; with {"7":3} the promise settles after messages 0, 1 and 2 of channel 7
// were handed over, and the call's channels are forgotten just before. DOM and JSON functions are
// taken at the start, so later replacements by page scripts do not affect the bridge.
const std::string_view kPageBridgeScript = R"JS((() => {
  "use strict";
  if (window.__KESTROVA_BRIDGE__) return;
  const OUT = "kestrova-bridge-out";
  const IN = "kestrova-bridge-in";
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const CustomEventCtor = window.CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const report = (error) => { try { console.error(error); } catch (_) {} };
  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();
  // A host event that comes while nothing listens to it (a page loaded again hears the host before
  // its listeners are there, a view that listens is not shown) is kept, the last one of each name,
  // and handed to the next listener of that name once, when it registers.
  const unheard = new Map();
  const post = (message) => dispatch.call(window, new CustomEventCtor(OUT, { detail: stringify(message) }));

  class Channel {
    #id = nextId++;
    #next = 0;
    #held = new Map();
    #waiters = [];
    constructor(onmessage) {
      this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
      channels.set(this.#id, this);
    }
    get id() { return this.#id; }
    toJSON() { return "__CHANNEL__:" + this.#id; }
    _receive(index, message) {
      if (index < this.#next || this.#held.has(index)) return;
      this.#held.set(index, message);
      while (this.#held.has(this.#next)) {
        const value = this.#held.get(this.#next);
        this.#held.delete(this.#next);
        this.#next += 1;
        try { this.onmessage(value); } catch (error) { report(error); }
      }
      this.#waiters = this.#waiters.filter(([count, done]) => (this.#next >= count ? (done(), false) : true));
    }
    _delivered(count) {
      return this.#next >= count ? Promise.resolve() : new Promise((done) => this.#waiters.push([count, done]));
    }
  }

  const collectChannels = (value, found, depth) => {
    if (value instanceof Channel) { found.push(value); return; }
    if (depth > 8 || value === null || typeof value !== "object") return;
    for (const key of Object.keys(value)) collectChannels(value[key], found, depth + 1);
  };

  const invoke = (command, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    let message;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      message = { kind: "invoke", id, cmd: String(command), bytes: true };
    } else {
      message = { kind: "invoke", id, cmd: String(command), args: args === undefined || args === null ? {} : args };
    }
    const used = [];
    collectChannels(args, used, 0);
    pending.set(id, { resolve, reject, used });
    try {
      post(message);
    } catch (error) {
      pending.delete(id);
      reject(String(error && error.message ? error.message : error));
    }
  });

  const settle = (message) => {
    const entry = pending.get(message.id);
    if (!entry) return;
    pending.delete(message.id);
    const counts = message.channels || {};
    const waits = Object.keys(counts).map((key) => {
      const channel = channels.get(Number(key));
      return channel ? channel._delivered(counts[key]) : Promise.resolve();
    });
    Promise.all(waits).then(() => {
      for (const channel of entry.used) channels.delete(channel.id);
      if (message.ok) entry.resolve(message.value);
      else entry.reject(message.error);
    });
  };

  listen.call(window, IN, (event) => {
    if (typeof event.detail !== "string") return;
    let message;
    try { message = parse(event.detail); } catch (_) { return; }
    if (!message || typeof message !== "object") return;
    if (message.kind === "answer") settle(message);
    else if (message.kind === "channel") {
      const channel = channels.get(message.channel);
      if (channel) channel._receive(message.index, message.message);
    } else if (message.kind === "event") {
      const handlers = listeners.get(message.event);
      if (!handlers || handlers.size === 0) {
        unheard.set(message.event, message);
        return;
      }
      for (const [id, handler] of [...handlers]) {
        try { handler({ event: message.event, payload: message.payload, id }); } catch (error) { report(error); }
      }
    }
  }, true);

  const bridge = Object.freeze({
    invoke,
    listen: (event, handler) => {
      const id = nextId++;
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      const kept = unheard.get(name);
      if (kept) {
        unheard.delete(name);
        setTimeout(() => {
          if (!listeners.get(name)?.has(id)) return;
          try { handler({ event: kept.event, payload: kept.payload, id }); } catch (error) { report(error); }
        }, 0);
      }
      return Promise.resolve(async () => {
        const handlers = listeners.get(name);
        if (handlers) handlers.delete(id);
      });
    },
    Channel,
  });
  Object.defineProperty(window, "__KESTROVA_BRIDGE__", { value: bridge, writable: false, configurable: false });
  Object.defineProperty(window, "__KESTROVA_SHELL__", { value: true, writable: false, configurable: false });
})();)JS";

// The number of the last message taken moves on once an answer has been read whole and its shape
// checked, so a failed or abandoned request repeats the old number. The texts of an answer are
// dispatched before the next request starts, which keeps their order. Repeated failures wait 250,
// 500, 1000, 2000 and then 4000 ms each time, and one good answer sets the pause back to 250. A
// request given up by the timer skips the pause and leaves its length as it was. The handler name
// must match kBridgeHandler, since the script looks it up before anything else.
const std::string_view kRelayScript = R"JS((() => {
  "use strict";
  const handler = window.webkit.messageHandlers.kestrova;
  window.addEventListener("kestrova-bridge-out", (event) => {
    if (typeof event.detail === "string") handler.postMessage(event.detail);
  }, true);
  // The host's messages come as the answers to one request kept open on the inbox path: each answer
  // holds the messages' texts in order and the number of the last one, and the next request goes out
  // at once, saying that number, so that the host keeps every message until it is known to be taken.
  // A request that fails is made again after a pause that grows from a quarter of a second to four
  // seconds while failures follow each other, never in a busy loop. A request can also stay
  // unanswered for good without failing: one that ended with WebKit's network process never
  // settles. So a request is given up after 20 s and made again at once (the bound spaces them; the
  // schedule tick has the host answer every 15 s or sooner, so a working request is not given up);
  // what its answer held, if the host sent one, comes again in the next.
  (async () => {
    let taken = 0;
    let pause = 250;
    for (;;) {
      const abandon = new AbortController();
      const bound = setTimeout(() => abandon.abort(), 20000);
      let answer;
      try {
        const response = await fetch("kestrova://app/__kestrova/inbox?taken=" + taken, { cache: "no-store", signal: abandon.signal });
        if (!response.ok) throw new Error(String(response.status));
        answer = await response.json();
        if (!answer || !Number.isSafeInteger(answer.last) || !Array.isArray(answer.messages)) throw new Error("not an answer");
      } catch {
        clearTimeout(bound);
        if (abandon.signal.aborted) continue;
        // The host is stopping, the page is being left, or the request failed: ask again a moment later.
        await new Promise((resolve) => setTimeout(resolve, pause));
        pause = Math.min(pause * 2, 4000);
        continue;
      }
      clearTimeout(bound);
      pause = 250;
      taken = answer.last;
      for (const text of answer.messages) window.dispatchEvent(new CustomEvent("kestrova-bridge-in", { detail: text }));
    }
  })();
})();)JS";

}  // namespace kestrova::platform
