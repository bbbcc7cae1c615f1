"""What the harness needs of the machine: CPU lists, the processes seen
through /proc (CPU time, memory, the children a server starts), and the
processes it starts itself, each ended by its pid."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024

# ---------------------------------------------------------------- CPUs


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        part = part.strip()
        if "-" in part:
            lo, hi = part.split("-", 1)
            cpus.update(range(int(lo), int(hi) + 1))
        elif part:
            cpus.add(int(part))
    if not cpus:
        sys.exit(f"harness: no CPU in {text!r}")
    return sorted(cpus)


def fmt_cpus(cpus):
    """A taskset list: [0, 1, 2, 5] -> 0-2,5."""
    out, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            out.append(str(start) if start == c else f"{start}-{c}")
            start = None
    return ",".join(out)


def split_cpus(client, server, usable, count=None):
    """(client CPUs, server CPUs) of the usable ones: by default the last
    count (or third, at least one) for the client, the rest for the
    servers."""
    if client:
        c = parse_cpus(client)
    elif len(usable) == 1:
        c = usable
    else:
        c = usable[-(count or max(1, len(usable) // 3)):]
    if server:
        s = parse_cpus(server)
    else:
        s = [x for x in usable if x not in c] or c
    return c, s


# ---------------------------------------------------------------- /proc


def proc_table():
    """pid -> (ppid, own CPU ticks, reaped children's CPU ticks)."""
    table = {}
    for e in os.listdir("/proc"):
        if e.isdigit():
            try:
                with open(f"/proc/{e}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                table[int(e)] = (int(fields[1]), int(fields[11]) + int(fields[12]),
                                 int(fields[13]) + int(fields[14]))
            except (OSError, IndexError, ValueError):
                pass
    return table


def descendants(root, table=None):
    table = table if table is not None else proc_table()
    kids = {}
    for pid, (ppid, _, _) in table.items():
        kids.setdefault(ppid, []).append(pid)
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out, table


def cpu_seconds(root):
    """CPU seconds of a process, of the children it has reaped and of its
    live descendants (the server's rrdtool children, nginx's workers)."""
    pids, table = descendants(root)
    total = table.get(root, (0, 0, 0))[2]
    for p in pids:
        total += table.get(p, (0, 0, 0))[1]
    return total / TICK


def own_cpu_seconds(pid):
    """CPU seconds of a process's own threads, without its children."""
    return proc_table().get(pid, (0, 0, 0))[1] / TICK


def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def memory(root):
    """(own VmHWM, own VmRSS, tree VmHWM, tree VmRSS) in KiB."""
    pids, _ = descendants(root)
    return (status_kib(root, "VmHWM:"), status_kib(root, "VmRSS:"),
            sum(status_kib(p, "VmHWM:") for p in pids), sum(status_kib(p, "VmRSS:") for p in pids))


class ChildCounter(threading.Thread):
    """Counts the distinct children of a process seen while it runs, by
    polling /proc/PID/task/*/children."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.seen, self.stop = pid, set(), threading.Event()
        self.initial = self.poll()

    def poll(self):
        kids = set()
        try:
            for tid in os.listdir(f"/proc/{self.pid}/task"):
                try:
                    with open(f"/proc/{self.pid}/task/{tid}/children") as f:
                        kids.update(int(x) for x in f.read().split())
                except OSError:
                    pass
        except OSError:
            pass
        return kids

    def run(self):
        while not self.stop.wait(0.05):
            self.seen |= self.poll()

    def started(self):
        self.stop.set()
        self.join()
        self.seen |= self.poll()
        return len(self.seen - self.initial)


class ForkCounter:
    """Children started by a server while it is measured: the forks of its
    own threads counted by perf (the sched_process_fork tracepoint, not
    inherited by its children; thread starts count too, which a warmed
    server seldom makes), and with --syscalls their system calls; where perf cannot count, the children seen by polling."""

    def __init__(self, run, pid):
        self.out = f"{run.work}/perf.txt"
        events = "sched:sched_process_fork" + (",raw_syscalls:sys_enter" if run.args.syscalls else "")
        self.perf, self.poller = None, None
        if run.perf_ok:
            self.perf = spawn(["perf", "stat", "-x,", "--no-inherit", "-e", events, "-p", str(pid),
                               "-o", self.out], run.client,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.3)  # attached to every thread
        else:
            self.poller = ChildCounter(pid)
            self.poller.start()

    def finish(self):
        """(children started, system calls or None)."""
        if self.poller is not None:
            return self.poller.started(), None
        stop(self.perf, signal.SIGINT)
        counts = {}
        with open(self.out) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[0][:1].isdigit():
                    counts[fields[2]] = float(fields[0])
        return counts.get("sched:sched_process_fork", 0), counts.get("raw_syscalls:sys_enter")


def perf_works():
    """Whether perf can count the fork tracepoint of a process here."""
    if shutil.which("perf") is None:
        return False
    p = subprocess.run(["perf", "stat", "-x,", "-e", "sched:sched_process_fork", "--", "true"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
    return p.returncode == 0 and b"sched_process_fork" in p.stderr


# ---------------------------------------------------------------- processes

started_pids = []


def spawn(argv, cpus=None, **kw):
    if cpus is not None:
        argv = ["taskset", "-c", fmt_cpus(cpus)] + list(argv)
    p = subprocess.Popen(argv, **kw)
    started_pids.append(p)
    return p


def stop(p, sig=signal.SIGTERM):
    if p.poll() is None:
        p.send_signal(sig)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    if p in started_pids:
        started_pids.remove(p)


def stop_all():
    for p in list(started_pids):
        stop(p)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"the server ended with status {proc.returncode} before it listened")
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


