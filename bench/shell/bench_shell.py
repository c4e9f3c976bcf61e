"""Figures of the real program: cold start to the first answered command, bridge round trips, idle
memory of the host and of WebKit's processes, and (with --timers) the page's timer rates while the
window is hidden. Prints figures; asserts nothing."""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "testing", "e2e"))
import harness  # noqa: E402
import x11  # noqa: E402


def cold_start(runs=5):
    figures = []
    for _ in range(runs):
        folders = harness.Folders()
        started = time.monotonic()
        program = harness.Program(folders)
        try:
            while True:
                try:
                    if program.invoke("update_background_status", {"status": "bench"}) == ["ok", None]:
                        break
                except harness.WebDriverError:
                    pass
                time.sleep(0.02)
            figures.append(time.monotonic() - started)
        finally:
            program.close()
            folders.remove()
    return figures


ROUND_TRIPS = """
const [command, args, count] = [arguments[0], arguments[1], arguments[2]];
const done = arguments[arguments.length - 1];
const bridge = window.__KESTROVA_BRIDGE__;
(async () => {
  const times = [];
  for (let i = 0; i < count; i++) {
    const start = performance.now();
    await bridge.invoke(command, args).catch(() => null);
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  done([times[Math.floor(count * 0.5)], times[Math.floor(count * 0.99)]]);
})();
"""


def smaps(pid):
    values = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as rollup:
            for line in rollup:
                parts = line.split()
                if parts and parts[0] in ("Rss:", "Pss:"):
                    values[parts[0][:-1]] = int(parts[1])
    except OSError:
        pass
    return values


def process_tree(root):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                continue
    found, queue = [], [root]
    while queue:
        pid = queue.pop()
        found.append(pid)
        queue.extend(children.get(pid, []))
    return found


def name_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as comm:
            return comm.read().strip()
    except OSError:
        return "?"


def main():
    print("cold start to first answered command (s): median %.2f of %s" % (
        statistics.median(figures := cold_start()), ", ".join("%.2f" % f for f in figures)))
    folders = harness.Folders()
    program = harness.Program(folders)
    try:
        program.wait_for_bridge()
        for command, args in (("no_such_command", {}), ("update_background_status", {"status": "bench"})):
            p50, p99 = program.async_script(ROUND_TRIPS, command, args, 1000, timeout=300)
            print("bridge round trip %s over 1000 invokes (ms): p50 %.3f  p99 %.3f" % (command, p50, p99))
        time.sleep(10)
        for pid in process_tree(program.program_pid()):
            figures = smaps(pid)
            if figures:
                print("idle memory %-22s RSS %7.1f MiB  PSS %7.1f MiB" % (
                    name_of(pid), figures.get("Rss", 0) / 1024, figures.get("Pss", 0) / 1024))
        if "--timers" in sys.argv:
            timers(program)
    finally:
        program.close()
        folders.remove()


TIMERS = """
window.__ticks = {one: [], five: []};
setInterval(() => window.__ticks.one.push(performance.now()), 1000);
setInterval(() => window.__ticks.five.push(performance.now()), 5000);
return true;
"""


def timers(program, seconds=180):
    program.script(TIMERS)
    x11.close_window("Kestrova Desktop")
    time.sleep(2)
    print("window hidden: document.visibilityState = %s" % program.script("return document.visibilityState"))
    time.sleep(seconds)
    ticks = program.script("return window.__ticks")
    for name, period in (("one", 1), ("five", 5)):
        stamps = ticks[name]
        gaps = [(b - a) / 1000 for a, b in zip(stamps, stamps[1:])]
        print("%d s timer while hidden for %d s: %d firings, mean gap %.3f s, max gap %.3f s" % (
            period, seconds, len(stamps), statistics.mean(gaps), max(gaps)))


if __name__ == "__main__":
    main()
