"""Measures what the program costs the machine: memory by counting physical pages, CPU time, and
when the page is painted (by screenshots of the window). Used by bench_shell.py; asserts nothing.

Memory is counted page by page from /proc/<pid>/pagemap (root only: without the rights the page
frame numbers read as 0 and the kernel's own PSS is printed instead). A physical page mapped by
several processes of the program counts once for the program, shared out evenly among them; a page
it shares with processes outside the program (another WebKit program's libraries, say) counts in
full. So the figure is the PSS the program would have on a machine where nothing else ran, and other
programs on the same machine cannot lower it. The kernel's PSS, which they do lower, is printed
beside it.
"""
import os
import struct
import time

import harness  # testing/e2e, on the path of bench_shell.py

PAGE = os.sysconf("SC_PAGE_SIZE")
PFN_MASK = (1 << 55) - 1
PRESENT = 1 << 63
SWAPPED = 1 << 62


def process_tree(root):
    """The pid and every descendant of it."""
    return [root] + harness.descendants(root)


def comm_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as comm:
            return comm.read().strip()
    except OSError:
        return "?"


def name_of(pid):
    """The name of the process's executable (the launched program and its host differ only past the
    15 characters of a process's own name)."""
    try:
        return os.path.basename(os.readlink("/proc/%d/exe" % pid))
    except OSError:
        return comm_of(pid)


def kernel_pss(pid):
    """The kernel's PSS and RSS of one process in KiB ({} when it is gone)."""
    values = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as rollup:
            for line in rollup:
                parts = line.split()
                if parts and parts[0] in ("Rss:", "Pss:", "Swap:"):
                    values[parts[0][:-1]] = int(parts[1])
    except OSError:
        pass
    return values


def _resident_ranges(pid):
    """(start, end, path) of the mappings of a process that have resident pages."""
    ranges = []
    current = None
    with open("/proc/%d/smaps" % pid) as smaps:
        for line in smaps:
            first = line.split(None, 1)[0]
            if "-" in first and not first.endswith(":"):
                parts = line.split()
                start, end = (int(value, 16) for value in parts[0].split("-"))
                current = [start, end, parts[5] if len(parts) > 5 else ""]
            elif first == "Rss:" and current is not None and int(line.split()[1]) > 0:
                ranges.append(tuple(current))
    return ranges


def _frames(pid):
    """The physical frames a process maps, by the path of their mapping: {path: [pfn, …]}; None when
    the kernel hides frame numbers. Swapped pages count as their own private frames."""
    frames = {}
    with open("/proc/%d/pagemap" % pid, "rb", buffering=0) as pagemap:
        for start, end, path in _resident_ranges(pid):
            found = frames.setdefault(path, [])
            first = start // PAGE
            count = (end - start) // PAGE
            chunk = 1 << 16
            for offset in range(0, count, chunk):
                pagemap.seek((first + offset) * 8)
                data = pagemap.read(min(chunk, count - offset) * 8)
                for entry in struct.unpack("%dQ" % (len(data) // 8), data):
                    if entry & PRESENT:
                        frame = entry & PFN_MASK
                        if frame == 0:
                            return None
                        found.append(frame)
                    elif entry & SWAPPED:
                        found.append(-(pid << 32) - len(found) - 1)
    return frames


GL_LIBRARIES = ("libLLVM", "swrast_dri", "libgallium", "_dri.so", "libEGL_mesa", "libGLX_mesa", "libglapi")


def session_root():
    """The process that started this virtual display session (xvfb-run), or None: its processes
    (the display server, the session bus, this script) are what a quiet machine would also run."""
    pid = os.getpid()
    while pid > 1:
        if comm_of(pid) == "xvfb-run":
            return pid
        try:
            with open("/proc/%d/stat" % pid) as stat:
                pid = int(stat.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            return None
    return None


def _users(frames_by_pid):
    users = {}
    for found in frames_by_pid.values():
        for pages in (found or {}).values():
            for frame in pages:
                users[frame] = users.get(frame, 0) + 1
    return users


def program_memory(root):
    """Memory of the program rooted at `root`, in KiB: per process (pid, name, `own` pages, `session`
    PSS, kernel `pss`, `rss`, `gl` libraries' share of own) and the program's total of own pages.

    `own`: a physical page counts once for the program, shared among its processes; pages shared with
    anything else count in full (an upper bound). `session`: pages are shared among every process of
    this display session (display server, session bus, the bench itself), as on a quiet machine; other
    programs on the machine do not lower it."""
    pids = [pid for pid in process_tree(root) if os.path.exists("/proc/%d" % pid)]
    frames = {}
    for pid in pids:
        try:
            frames[pid] = _frames(pid)
        except OSError:
            frames[pid] = {}
    counted = all(found is not None for found in frames.values())
    users = _users(frames) if counted else {}
    session_users = None
    top = session_root() if counted else None
    if top is not None:
        others = {}
        for pid in process_tree(top):
            if pid in frames or not os.path.exists("/proc/%d" % pid):
                continue
            try:
                others[pid] = _frames(pid)
            except OSError:
                continue
        session_users = _users({**frames, **others})
    processes = []
    for pid in pids:
        kernel = kernel_pss(pid)
        if not kernel:
            continue
        entry = {"pid": pid, "name": name_of(pid), "pss": kernel.get("Pss", 0), "rss": kernel.get("Rss", 0),
                 "own": None, "gl": None, "session": None}
        if counted:
            own = gl = session = 0.0
            for path, pages in frames[pid].items():
                share = sum(1.0 / users[frame] for frame in pages) * PAGE / 1024
                own += share
                if session_users is not None:
                    session += sum(1.0 / session_users[frame] for frame in pages) * PAGE / 1024
                if any(name in path for name in GL_LIBRARIES):
                    gl += share
            entry["own"], entry["gl"] = own, gl
            entry["session"] = session if session_users is not None else None
        processes.append(entry)
    total = sum(entry["own"] if counted else entry["pss"] for entry in processes)
    return processes, total, counted


def thread_activity(root):
    """Per thread of the program's processes, keyed by (pid, tid): (process name, thread name, CPU
    seconds, wake-ups) so far. CPU is the scheduler's exact run time where the kernel gives it
    (schedstat), else the sampled user and system time. Wake-ups are the thread's context switches (it
    slept and was woken, or was put off the core), the figure that shows what keeps waking while
    nothing happens."""
    ticks = os.sysconf("SC_CLK_TCK")
    found = {}
    for pid in process_tree(root):
        process = name_of(pid)
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            base = "/proc/%d/task/%s/" % (pid, tid)
            try:
                with open(base + "stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                with open(base + "comm") as comm:
                    thread = comm.read().strip()
                switches = 0
                with open(base + "status") as status:
                    for line in status:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            switches += int(line.split()[1])
            except OSError:
                continue
            try:
                with open(base + "schedstat") as schedstat:
                    cpu = int(schedstat.read().split()[0]) / 1e9
            except (OSError, IndexError, ValueError):
                cpu = (int(fields[11]) + int(fields[12])) / ticks
            found[(pid, int(tid))] = (process, thread, cpu, switches)
    return found


def hidden_cpu_share(root, seconds):
    """CPU time the program uses over `seconds` of wall time, as a share of one core (percent), in
    total and per process name, and per thread: (process, thread) -> (percent, wake-ups per second),
    threads of one name in one process added up."""
    before = thread_activity(root)
    started = time.monotonic()
    time.sleep(seconds)
    after = thread_activity(root)
    elapsed = time.monotonic() - started
    by_name, by_thread = {}, {}
    for key, (process, thread, cpu, switches) in after.items():
        _, _, cpu_before, switches_before = before.get(key, (None, None, 0.0, 0))
        used, woken = cpu - cpu_before, switches - switches_before
        by_name[process] = by_name.get(process, 0.0) + used
        entry = by_thread.setdefault((process, thread), [0.0, 0])
        entry[0] += used
        entry[1] += woken
    total = sum(by_name.values())
    return (100 * total / elapsed, {name: 100 * used / elapsed for name, used in by_name.items()},
            {key: (100 * used / elapsed, woken / elapsed) for key, (used, woken) in by_thread.items()})


def _window(display, title):
    """The viewable top-level window with this title that holds other windows, or None."""
    from Xlib import X, error
    import x11

    for window in x11._find(display, title):
        try:
            if window.get_attributes().map_state == X.IsViewable and window.query_tree().children:
                return window
        except error.BadWindow:
            continue
    return None


def colours(display, title, width=200):
    """The number of distinct colours in the left `width` pixels of the window (the sidebar); 0 while
    the window is not shown."""
    from Xlib import X, error

    window = _window(display, title)
    if window is None:
        return 0
    try:
        geometry = window.get_geometry()
        image = window.get_image(0, 0, min(width, geometry.width), geometry.height, X.ZPixmap, 0xFFFFFFFF)
    except error.XError:
        return 0
    data = image.data
    if isinstance(data, str):
        data = data.encode("latin-1")
    pixels = memoryview(data)[: len(data) // 4 * 4].cast("I")
    return len(set(pixels))


def paint_timeline(started, title, seconds=4.0, interval=0.01):
    """(seconds since `started`, sidebar colours) polled by screenshot until `seconds` after start."""
    from Xlib.display import Display

    display = Display()
    samples = []
    try:
        while time.monotonic() - started < seconds:
            samples.append((time.monotonic() - started, colours(display, title)))
            time.sleep(interval)
    finally:
        display.close()
    return samples


def painted_at(samples, final, share=0.9):
    """When the sidebar first showed `share` of its final number of colours; None if never."""
    for at, count in samples:
        if final and count >= share * final:
            return at
    return None


def colours_now(title):
    """The sidebar's number of colours in one screenshot now."""
    from Xlib.display import Display

    display = Display()
    try:
        return colours(display, title)
    finally:
        display.close()
