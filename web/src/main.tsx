import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";

// A minimal page: it shows whether it runs inside the desktop shell and lists the host events it
// hears. The real page shell replaces it.
function App() {
  const inShell = typeof window !== "undefined" && window.__KESTROVA_BRIDGE__ !== undefined;
  const [events, setEvents] = useState<string[]>([]);

  useEffect(() => {
    const bridge = window.__KESTROVA_BRIDGE__;
    if (!bridge) return;
    const names = ["zrk://native-schedule-tick", "zrk://app-backgrounded", "zrk://app-lifecycle", "zrk://quit-confirmation-requested"];
    const unlisten = names.map((name) =>
      bridge.listen(name, (event) => setEvents((list) => [`${event.event} ${JSON.stringify(event.payload)}`, ...list].slice(0, 20))),
    );
    return () => {
      unlisten.forEach((promise) => void promise.then((stop) => stop()));
    };
  }, []);

  return (
    <main>
      <h1>Kestrova Desktop</h1>
      <p id="shell-state">{inShell ? "desktop shell" : "browser preview"}</p>
      <ul id="host-events">
        {events.map((line, index) => (
          <li key={index}>{line}</li>
        ))}
      </ul>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
