"""Figures of the real program, printed side by side at the end: idle memory 10 s after start (the
program's own pages, per process and in total), the same after an hour's worth of schedule ticks
with the window hidden, the time until the page is painted, cold start to the first answered
command, bridge round trips and hidden idle CPU (with the threads that used it and how often they
woke); with --timers also the page's timer rates while the window is hidden; with --hidden-cpu only
the hidden idle CPU, with --idle only the idle memory and the paint time. Prints figures; asserts
nothing.

Memory, paint and CPU are measured on the program as a user starts it; the first answered command,
the round trips and the soak drive it through WebDriver (as the end-to-end tests do). Run the whole
script under `taskset` to pin the program and its WebKit processes to a known set of cores.
"""
import json
import os
import signal
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "testing", "e2e"))
sys.path.insert(0, here)
import footprint  # noqa: E402
import harness  # noqa: E402
import x11  # noqa: E402

TITLE = "Kestrova Desktop"
RUNS = int(os.environ.get("KESTROVA_BENCH_RUNS", "3"))
CPU_SECONDS = float(os.environ.get("KESTROVA_BENCH_CPU_SECONDS", "120"))
HIDDEN_SETTLE = float(os.environ.get("KESTROVA_BENCH_HIDDEN_SETTLE", "45"))
MiB = 1024.0


class Direct:
    """The program started directly, as a user starts it (no WebDriver), in its own folders."""

    def __init__(self, args=()):
        self.folders = harness.Folders()
        self.started = time.monotonic()
        self.process = subprocess.Popen([harness.PROGRAM, *args], env=self.folders.environment(),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @property
    def pid(self):
        return self.process.pid

    def close(self):
        try:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=15)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
        self.folders.remove()


def sleep_until(started, seconds):
    time.sleep(max(0.0, seconds - (time.monotonic() - started)))


def idle_run():
    """One start: the paint timeline, then the memory 10 s after start."""
    program = Direct()
    try:
        samples = footprint.paint_timeline(program.started, TITLE, seconds=9.5)
        sleep_until(program.started, 10.0)
        processes, total, counted = footprint.program_memory(program.pid)
        final = footprint.colours_now(TITLE)
        return {"painted": footprint.painted_at(samples, final), "colours": final, "processes": processes,
                "total": total, "counted": counted}
    finally:
        program.close()


def hidden_cpu():
    """CPU of the program with its window closed to the tray, once the start-up work has settled: the
    window is closed 8 s after start and the measurement begins HIDDEN_SETTLE seconds later (WebKit
    keeps returning memory and compiling scripts for half a minute after start)."""
    program = Direct()
    try:
        sleep_until(program.started, 8.0)
        x11.close_window(TITLE)
        time.sleep(HIDDEN_SETTLE)
        return footprint.hidden_cpu_share(program.pid, CPU_SECONDS)
    finally:
        program.close()


def show_threads(by_thread, count=12):
    """The threads that used the most CPU or woke most often while hidden."""
    print("busiest threads while hidden (%% of one core, wake-ups per second), %d of %d:" % (
        min(count, len(by_thread)), len(by_thread)))
    ranked = sorted(by_thread.items(), key=lambda item: (item[1][0], item[1][1]), reverse=True)
    for (process, thread), (share, woken) in ranked[:count]:
        print("  %-22s %-20s %6.2f %%  %7.2f /s" % (process, thread, share, woken))


def cold_start(runs):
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

# Delivers native schedule ticks to the page the way the host does (the bridge's ordered path), each
# after the page has handled the one before.
FAKE_TICKS = """
const [count, first] = [arguments[0], arguments[1]];
const done = arguments[arguments.length - 1];
(async () => {
  for (let i = 0; i < count; i++) {
    const payload = {emittedAt: new Date(Date.now()).toISOString(), sequence: first + i};
    window.dispatchEvent(new CustomEvent("kestrova-bridge-in", {detail: JSON.stringify(
      {kind: "event", event: "zrk://native-schedule-tick", payload})}));
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  done(count);
})();
"""

SOAK_TICKS = 240  # one hour of the host's 15 s ticks


def soak(program):
    """Memory before and after an hour's worth of schedule ticks with the window hidden."""
    x11.close_window(TITLE)
    time.sleep(5.0)
    _, before, _ = footprint.program_memory(program.program_pid())
    program.async_script(FAKE_TICKS, SOAK_TICKS, 1000, timeout=300)
    time.sleep(10.0)
    _, after, _ = footprint.program_memory(program.program_pid())
    return before, after


def session_total(run):
    values = [entry["session"] for entry in run["processes"]]
    return None if not values or None in values else sum(values)


def show_memory(run):
    if not run["counted"]:
        print("idle memory 10 s after start (MiB): kernel PSS only (page frames not readable: run as root to count pages)")
    else:
        print("idle memory 10 s after start (MiB): PSS within this display session (as on a quiet machine), the")
        print("program's own pages (pages it shares with anything else counted in full), the kernel's PSS:")
    for entry in run["processes"]:
        if run["counted"]:
            session = "%6.1f" % (entry["session"] / MiB) if entry["session"] is not None else "     -"
            print("  %-22s session %s  own %6.1f  kernel PSS %6.1f  RSS %6.1f  own in GL/LLVM libraries %5.1f" % (
                entry["name"], session, entry["own"] / MiB, entry["pss"] / MiB, entry["rss"] / MiB, entry["gl"] / MiB))
        else:
            print("  %-22s kernel PSS %6.1f  RSS %6.1f" % (entry["name"], entry["pss"] / MiB, entry["rss"] / MiB))
    session = session_total(run)
    print("  %-22s session %s  own %6.1f  kernel PSS %6.1f" % (
        "total", "%6.1f" % (session / MiB) if session is not None else "     -", run["total"] / MiB,
        sum(entry["pss"] for entry in run["processes"]) / MiB))


def main():
    summary = []
    affinity = sorted(os.sched_getaffinity(0))
    print("cores: %s; runs: %d" % (",".join(map(str, affinity)), RUNS))
    if "--hidden-cpu" in sys.argv:
        show_hidden_cpu(summary)
        print_summary(summary)
        return

    runs = [idle_run() for _ in range(RUNS)]
    runs.sort(key=lambda run: run["total"])
    median = runs[len(runs) // 2]
    show_memory(median)
    sessions = [session_total(run) for run in runs]
    if None not in sessions:
        sessions = [value / MiB for value in sessions]
        summary.append(("idle PSS at 10 s, total, quiet machine (MiB)", statistics.median(sessions), sessions))
    totals = [run["total"] / MiB for run in runs]
    summary.append(("idle memory at 10 s, total own pages (MiB)", statistics.median(totals), totals))
    for name in sorted({entry["name"] for entry in median["processes"]}):
        key = "session" if None not in sessions else ("own" if median["counted"] else "pss")
        values = [sum(entry[key] for entry in run["processes"] if entry["name"] == name) / MiB for run in runs]
        summary.append(("  of it %s (%s)" % (name, key), statistics.median(values), values))
    # The launched program, which only watches its host: the process the user started.
    watcher = os.path.basename(harness.PROGRAM)
    values = [sum(entry["pss"] for entry in run["processes"] if entry["name"] == watcher) / MiB for run in runs]
    summary.append(("the launched watcher (%s), kernel PSS (MiB)" % watcher, statistics.median(values), values))
    painted = [run["painted"] for run in runs if run["painted"] is not None]
    print("sidebar colours when painted: %s" % ", ".join(str(run["colours"]) for run in runs))
    summary.append(("page painted (sidebar at 90% of its final colours) (s)",
                    statistics.median(painted) if painted else float("nan"), painted))
    if "--idle" in sys.argv:
        print_summary(summary)
        return

    show_hidden_cpu(summary)

    figures = cold_start(RUNS)
    summary.append(("cold start to the first answered command (s)", statistics.median(figures), figures))

    folders = harness.Folders()
    program = harness.Program(folders)
    try:
        program.wait_for_bridge()
        for command, args in (("no_such_command", {}), ("update_background_status", {"status": "bench"})):
            p50, p99 = program.async_script(ROUND_TRIPS, command, args, 1000, timeout=300)
            print("bridge round trip %s over 1000 invokes (ms): p50 %.3f  p99 %.3f" % (command, p50, p99))
        time.sleep(10)
        before, after = soak(program)
        print("soak: %d schedule ticks with the window hidden: own pages %.1f MiB before, %.1f MiB after" % (
            SOAK_TICKS, before / MiB, after / MiB))
        summary.append(("soak growth over %d ticks, window hidden (MiB)" % SOAK_TICKS, (after - before) / MiB,
                        [before / MiB, after / MiB]))
        if "--timers" in sys.argv:
            timers(program)
    finally:
        program.close()
        folders.remove()

    print_summary(summary)


def show_hidden_cpu(summary):
    cpu, by_name, by_thread = hidden_cpu()
    print("hidden idle CPU over %.0f s, from %.0f s after hiding: %s" % (CPU_SECONDS, HIDDEN_SETTLE, ", ".join(
        "%s %.2f %%" % (name, share) for name, share in sorted(by_name.items()))))
    show_threads(by_thread)
    summary.append(("hidden idle CPU (%% of one core, %.0f s from %.0f s hidden)" % (CPU_SECONDS, HIDDEN_SETTLE),
                    cpu, [cpu]))


def print_summary(summary):
    print("\nsummary (median; the runs)")
    for name, value, values in summary:
        print("  %-64s %8.2f   %s" % (name, value, ", ".join("%.2f" % v for v in values)))
    if "--json" in sys.argv:
        print(json.dumps({name.strip(): value for name, value, _ in summary}))


TIMERS = """
window.__ticks = {one: [], five: []};
setInterval(() => window.__ticks.one.push(performance.now()), 1000);
setInterval(() => window.__ticks.five.push(performance.now()), 5000);
return true;
"""


def timers(program, seconds=180):
    program.script(TIMERS)
    x11.close_window(TITLE)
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
