#!/usr/bin/env bash
# Daemon mode end to end: the supervisor replaces a killed, a stopped and an unwanted
# worker, ends on signal 34 (also with a stopped worker, and before its first worker
# exists), prints each start-up line once on a pipe, and starts the next worker from a
# program file that was replaced on disk. Scenarios run in parallel, each in its own
# working directory, inside a private network and pid namespace.
set -euo pipefail

source "$(dirname "$0")/controller_common.bash"
enter_test_namespace "$0" "$@"

driver=$(mktemp "${TMPDIR:-/tmp}/kivo-core-daemon-XXXXXX.py")
cat >"$driver" <<'PY'
import os, re, shutil, signal, subprocess, sys, tempfile, threading, time

BIN = os.path.join(os.environ["KIVO_BINARY_DIR"], "KivoController")
SETTINGS = ["cloud_host=127.0.0.1", "cloud_port=8080", "dns=127.0.0.1:53", "ntp=127.0.0.1:123",
            "download_url=https://127.0.0.1", "cert_url=https://127.0.0.1", "set_clock=0"]
SHUTDOWN, STOP = 34, 35

# This driver is pid 1 of the namespace: every orphan (the supervisor once its starter
# has gone) is reparented here, so one reaper thread collects all exit statuses.
statuses = {}
cond = threading.Condition()
stop_reaper = False

def reaper():
    while not stop_reaper:
        try:
            pid, status = os.waitpid(-1, 0)
        except ChildProcessError:
            time.sleep(0.05)
            continue
        with cond:
            statuses[pid] = status
            cond.notify_all()

def exit_status(pid, timeout):
    end = time.monotonic() + timeout
    with cond:
        while pid not in statuses:
            left = end - time.monotonic()
            if left <= 0:
                return None
            cond.wait(left)
        st = statuses[pid]
    return os.waitstatus_to_exitcode(st)

def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False

def spawn(workdir, log, argv, shell=None, env=None):
    """Starts argv in workdir with stdout+stderr to log (or a shell pipeline)."""
    fa = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0)]
    if shell is None:
        fa += [(os.POSIX_SPAWN_OPEN, 1, log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
               (os.POSIX_SPAWN_DUP2, 1, 2)]
        cmd = ["sh", "-c", 'cd "$1" && shift && exec "$@"', "sh", workdir] + argv
    else:
        cmd = ["sh", "-c", shell, "sh", workdir, log] + argv
    return os.posix_spawn("/bin/sh", cmd, env or dict(os.environ), file_actions=fa)

class Run:
    def __init__(self, name, extra=(), own_copy=False, shell=None, prefix=()):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix=f"kivo-core-{name}-")
        self.log = os.path.join(self.dir, "out.log")
        program = BIN
        if own_copy:
            # A copy of the program in the working directory, so it can be replaced.
            shutil.copy(BIN, os.path.join(self.dir, "KivoController"))
            program = "./KivoController"
        env = dict(os.environ)
        if prefix:
            # The leak checker cannot stop a traced process's threads; its failure at exit
            # would stand in for the exit status under test.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
        self.starter = spawn(self.dir, self.log, list(prefix) + [program, "daemon"] + SETTINGS + list(extra), shell,
                             env)
        self.failures = []

    def text(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def wait_for(self, pattern, timeout, after=0):
        """First match of the regex at or after offset `after`, or None."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        while True:
            m = rx.search(self.text(), after)
            if m or time.monotonic() >= end:
                return m
            time.sleep(0.05)

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
        return ok

    def supervisor(self):
        m = self.wait_for(r"KivoHealtDaemon\((\d+)\): Started\r\n", 30)
        return int(m.group(1)) if m else None

    def next_worker(self, after=0, timeout=30, exclude=()):
        rx = r"KivoHealthDeamon\(\d+\): Started a new child process (\d+)\r\n"
        end = time.monotonic() + timeout
        pos = after
        while True:
            m = self.wait_for(rx, max(0.0, end - time.monotonic()), pos)
            if not m:
                return None, None
            pid = int(m.group(1))
            if pid not in exclude:
                # Running: its own first line is out.
                self.wait_for(rf"KivoDaemon\({pid}\): Started\. ppid \d+\r\n", 30)
                return pid, m
            pos = m.end()

    def shutdown(self, sup, timeout=20):
        if sup and alive(sup):
            os.kill(sup, SHUTDOWN)
        return exit_status(sup, timeout) if sup else None

def scenario_sigkill(r):
    sup = r.supervisor()
    w1, m1 = r.next_worker()
    if not r.check(sup and w1, "supervisor and first worker start"):
        return
    time.sleep(1.5)  # a few heartbeats
    t0 = time.monotonic()
    os.kill(w1, signal.SIGKILL)
    w2, m2 = r.next_worker(m1.end(), 14, exclude={w1})
    took = time.monotonic() - t0
    r.check(w2 is not None and took <= 12.0, f"killed worker replaced within 12 s (took {took:.1f} s)")
    r.check(w2 is None or took >= 8.0, f"replacement waits for the heartbeat deadline (took {took:.1f} s)")
    r.check(f"KivoHealthDeamon({sup}): Child signal timeout!\r\n" in r.text(), "timeout line")
    r.check(f"KivoHealthDeamon({sup}): killing pid {w1}\r\n" in r.text(), "kill line")
    r.check(r.shutdown(sup) == 1, "supervisor exits 1 on signal 34")

def scenario_sigstop(r):
    sup = r.supervisor()
    w1, m1 = r.next_worker()
    if not r.check(sup and w1, "supervisor and first worker start"):
        return
    t0 = time.monotonic()
    os.kill(w1, signal.SIGSTOP)
    w2, _ = r.next_worker(m1.end(), 14, exclude={w1})
    took = time.monotonic() - t0
    r.check(w2 is not None and took <= 12.5, f"stopped worker replaced (took {took:.1f} s)")
    r.check(f"KivoHealthDeamon({sup}): Child signal timeout!\r\n" in r.text(), "timeout line")
    time.sleep(0.5)
    r.check(not alive(w1), "the stopped worker was killed")
    r.check(r.shutdown(sup) == 1, "supervisor exits 1 on signal 34")

def scenario_stop_thread(r):
    sup = r.supervisor()
    w1, m1 = r.next_worker()
    if not r.check(sup and w1, "supervisor and first worker start"):
        return
    exe1 = os.stat(f"/proc/{w1}/exe").st_ino
    t0 = time.monotonic()
    os.kill(sup, STOP)
    w2, _ = r.next_worker(m1.end(), 5, exclude={w1})
    took = time.monotonic() - t0
    # One supervisor cycle (1 s) plus the fork; the heartbeat path would take 10 s.
    r.check(w2 is not None and took <= 3.0, f"signal 35 replaces the worker within about 2 s (took {took:.1f} s)")
    text = r.text()
    r.check(f"KivoHealtDaemon({sup}): Received signal: KIVO_STOP_THREAD_SIGNAL\r\n" in text, "signal 35 line")
    r.check(f"KivoHealthDeamon({sup}) running = false: killing pid {w1}\r\n" in text, "running = false line")
    r.check("Child signal timeout!" not in text, "no timeout involved")
    if w2:
        # An unchanged program file: the new worker is a fork of the supervisor.
        r.check(os.stat(f"/proc/{w2}/exe").st_ino == exe1, "worker forked from the same image")
    r.check(text.count("Initializing KivoCore") == 1, "no second initialisation")
    # The replacement keeps its heartbeat: it is still the worker 12 s on.
    time.sleep(12)
    r.check(w2 is not None and alive(w2) and "Child signal timeout!" not in r.text(), "replacement sends heartbeats")
    r.check(r.shutdown(sup) == 1, "supervisor exits 1 on signal 34")

def scenario_shutdown(r):
    sup = r.supervisor()
    w1, _ = r.next_worker()
    if not r.check(sup and w1, "supervisor and first worker start"):
        return
    r.check(exit_status(r.starter, 10) == 0, "starter exits 0")
    t0 = time.monotonic()
    status = r.shutdown(sup, 10)
    took = time.monotonic() - t0
    r.check(status == 1, f"supervisor exit status 1 (got {status})")
    r.check(took <= 4.0, f"shutdown within a cycle (took {took:.1f} s)")
    r.check(not alive(w1), "worker ended with the supervisor")
    text = r.text()
    lines = [f"KivoHealtDaemon({sup}): Received signal: KIVO_SHUTDOWN_SIGNAL\r\n",
             f"KivoHealthDeamon({sup}): shutting down pid {w1}\r\n",
             f"KivoDaemon({w1}): Received signal: KIVO_STOP_THREAD_SIGNAL\r\n",
             f"KivoHealthDeamon({sup}): Kill/shutdown detected! Exiting application\r\n",
             "Daemon_Init: Failed to initialize daemon\r\n"]
    pos = 0
    for line in lines:
        i = text.find(line, pos)
        if not r.check(i >= 0, f"in order: {line.strip()}"):
            break
        pos = i
    r.check("KivoController_Dispose" in text, "the worker disposed the controller")

def scenario_shutdown_stopped_worker(r):
    sup = r.supervisor()
    w1, _ = r.next_worker()
    if not r.check(sup and w1, "supervisor and first worker start"):
        return
    os.kill(w1, signal.SIGSTOP)
    t0 = time.monotonic()
    status = r.shutdown(sup, 25)
    took = time.monotonic() - t0
    r.check(status == 1, f"supervisor exit status 1 (got {status})")
    r.check(9.0 <= took <= 14.0, f"a worker that ignores signal 35 is killed after 10 s (took {took:.1f} s)")
    time.sleep(0.3)
    r.check(not alive(w1), "stopped worker killed")

def scenario_pipe(r):
    sup = r.supervisor()
    w1, _ = r.next_worker()
    if not r.check(sup and w1, "supervisor and first worker start"):
        return
    r.check(r.shutdown(sup) == 1, "supervisor exits 1")
    r.check(exit_status(r.starter, 10) == 0, "pipeline ends")
    text = r.text()
    for line in ["Initializing KivoCore v2.4.156...\r\n", "Starting KivoCore v2.4.156 in daemon mode...\r\n",
                 "KivoHealtDaemon starter process: A child pid is forked, shutting down\r\n"]:
        r.check(text.count(line) == 1, f"once on a pipe: {line.strip()} ({text.count(line)} times)")

def scenario_updated_program(r):
    sup = r.supervisor()
    w1, m1 = r.next_worker()
    if not r.check(sup and w1, "supervisor and first worker start"):
        return
    prog = os.path.join(r.dir, "KivoController")
    # What the self-updater does: a new file renamed over the program.
    shutil.copy(BIN, prog + ".new")
    with open(prog + ".new", "ab") as f:
        f.write(b"\0")
    os.chmod(prog + ".new", 0o700)
    os.rename(prog + ".new", prog)
    new_ino = os.stat(prog).st_ino
    os.kill(sup, STOP)
    w2, _ = r.next_worker(m1.end(), 5, exclude={w1})
    if not r.check(w2 is not None, "replacement started"):
        return
    m = r.wait_for(r"Initializing KivoCore v2\.4\.156\.\.\.\r\n", 30, m1.end())
    r.check(m is not None, "the new program initialises itself")
    r.check(os.stat(f"/proc/{w2}/exe").st_ino == new_ino, "replacement runs the new program file")
    r.check(f"KivoDaemon({w2}): Started. ppid {sup}\r\n" in r.text(), "new image is the same supervisor's worker")
    r.check(r.text().count("Starting KivoCore v2.4.156 in daemon mode...") == 1, "no second starter")
    # It is a proper worker of the same supervisor: heartbeats keep it, 35 stops it.
    time.sleep(11)
    r.check(alive(w2) and r.text().count("Child signal timeout!") == 0, "new image sends heartbeats")
    r.check(r.shutdown(sup) == 1, "supervisor exits 1")
    r.check(f"KivoDaemon({w2}): Received signal: KIVO_STOP_THREAD_SIGNAL\r\n" in r.text(), "new image stops on 35")

def scenario_shutdown_before_first_worker(r):
    # strace holds the supervisor for 3 s in the stat of the program file that comes
    # before its first fork; signal 34 arrives in that window.
    sup = r.supervisor()
    if not r.check(sup is not None, "supervisor starts"):
        return
    time.sleep(0.5)
    os.kill(sup, SHUTDOWN)
    r.wait_for(r"Exiting application", 15)
    text = r.text()
    r.check(f"KivoHealtDaemon({sup}): Received signal: KIVO_SHUTDOWN_SIGNAL\r\n" in text, "signal 34 line")
    r.check("Started a new child process" not in text, "no worker forked")
    r.check(f"KivoHealthDeamon({sup}): Kill/shutdown detected! Exiting application\r\n" in text, "exit line")
    # The exit line is printed before the process has ended; strace writes its record of
    # the exit only afterwards, which can take a while on a loaded machine.
    exited = re.compile(rf"^{sup} +\+\+\+ (exited with|killed by) ", re.M)
    trace_path = os.path.join(r.dir, "trace")
    trace = ""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        trace = open(trace_path).read() if os.path.exists(trace_path) else ""
        if exited.search(trace):
            break
        time.sleep(0.1)
    r.check(re.search(rf"^{sup} +\+\+\+ exited with 1 \+\+\+", trace, re.M) is not None, "supervisor exit status 1")

def scenario_starter_fork_fails(r):
    r.check(exit_status(r.starter, 30) == 1, "starter exits 1 when it cannot fork")
    text = r.text()
    r.check("KivoHealtDaemon starter process: Failed to fork!\r\n" in text, "starter failure line")
    r.check("Daemon_Init: Failed to initialize daemon\r\n" in text, "failure logged")

STRACE_HOLD = ["strace", "-f", "-q", "-o", "trace", "-P", "/nonexistent/kivo-program",
               "-e", "trace=stat,newfstatat,statx", "-e", "inject=stat,newfstatat,statx:delay_enter=3000000"]
STRACE_NOFORK = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=clone,clone3,fork,vfork",
                 "-e", "inject=clone,clone3,fork,vfork:error=EAGAIN:when=1"]

SCENARIOS = [
    ("sigkill", scenario_sigkill, {}),
    ("sigstop", scenario_sigstop, {}),
    ("stop_thread", scenario_stop_thread, {}),
    ("shutdown", scenario_shutdown, {}),
    ("shutdown_stopped_worker", scenario_shutdown_stopped_worker, {}),
    ("pipe", scenario_pipe, {"shell": 'cd "$1" && log=$2 && shift 2 && "$@" | cat >"$log"'}),
    ("updated_program", scenario_updated_program, {"own_copy": True, "extra": ["filename=./KivoController"]}),
    ("shutdown_before_first_worker", scenario_shutdown_before_first_worker,
     {"prefix": STRACE_HOLD, "extra": ["filename=/nonexistent/kivo-program"]}),
    ("starter_fork_fails", scenario_starter_fork_fails, {"prefix": STRACE_NOFORK}),
]

def main():
    # Orphans (the supervisor once its starter has gone) come to this process, so one
    # reaper thread collects every exit status.
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    threading.Thread(target=reaper, daemon=True).start()
    have_strace = shutil.which("strace") is not None
    runs, threads = [], []
    lock = threading.Lock()
    for name, fn, opts in SCENARIOS:
        if "prefix" in opts and not have_strace:
            print(f"skip {name}: no strace")
            continue
        def go(name=name, fn=fn, opts=opts):
            run = Run(name, **opts)
            with lock:
                runs.append(run)
            try:
                fn(run)
            except Exception as e:  # a crash of the driver is a failure of the scenario
                run.failures.append(f"driver error: {e!r}")
        t = threading.Thread(target=go)
        t.start()
        threads.append(t)
    for t in threads:
        t.join(120)
    failed = 0
    for r in runs:
        if r.failures:
            failed += 1
            print(f"FAIL {r.name}:")
            for f in r.failures:
                print(f"   - {f}")
            print("   --- output (last 40 lines) ---")
            for line in r.text().splitlines()[-40:]:
                print("   | " + line)
        else:
            print(f"ok   {r.name}")
    for r in runs:
        shutil.rmtree(r.dir, ignore_errors=True)
    if not runs:
        print("FAIL: nothing ran")
        return 1
    return 1 if failed else 0

sys.exit(main())
PY
status=0
/usr/bin/python3 "$driver" || status=$?
rm -f "$driver"
exit "$status"
