#!/usr/bin/env bash
# The interactive loop through a real pseudo-terminal: 's' switches the statistics on and
# a second 's' off again, 'c' clears, 'q' and Ctrl-C end the program with status 0 and
# the terminal settings as they were; standard input that is not a terminal works too.
# The device identity: eth0 first, enp3s0 next, only `interface` when given, and no
# address at all ends the program with status 1.
set -euo pipefail

source "$(dirname "$0")/controller_common.bash"
enter_test_namespace "$0" "$@"

driver=$(mktemp "${TMPDIR:-/tmp}/kivo-core-interactive-XXXXXX.py")
cat >"$driver" <<'PY'
import fcntl, json, os, re, select, shutil, signal, subprocess, sys, tempfile, termios, threading, time, tty

BIN = os.path.join(os.environ["KIVO_BINARY_DIR"], "KivoController")
SETTINGS = ["cloud_host=127.0.0.1", "cloud_port=8080", "dns=127.0.0.1:53", "ntp=127.0.0.1:123",
            "download_url=https://127.0.0.1", "cert_url=https://127.0.0.1", "set_clock=0"]
ENV = dict(os.environ, TERM="xterm")
NO_MAC = ("Failed to get MAC address. Ensure you are running this on a Linux system with a network "
          "interface named 'eth0' or 'enp3s0'.\r\n")

class Pty:
    """The controller on a pseudo-terminal; the test keeps the slave side open to read its
    settings after the program has gone."""
    def __init__(self, workdir, extra=(), argv=None, env=None):
        self.master, self.slave = os.openpty()
        attrs = termios.tcgetattr(self.slave)
        attrs[3] |= termios.ICANON | termios.ECHO | termios.ISIG
        attrs[1] &= ~termios.ONLCR  # the program's bytes unchanged ("\r\n" stays "\r\n")
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        self.before = termios.tcgetattr(self.slave)
        self.flags_before = fcntl.fcntl(self.slave, fcntl.F_GETFL)
        # setsid -c: a new session whose controlling terminal is this pty, so Ctrl-C
        # reaches the program as it does in a shell.
        argv = argv or [BIN] + SETTINGS + list(extra)
        self.proc = subprocess.Popen(["setsid", "-c"] + argv, cwd=workdir, env=env or ENV,
                                     stdin=self.slave, stdout=self.slave, stderr=self.slave, close_fds=True)
        self.buf = b""
        self.pos = 0

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            r, _, _ = select.select([self.master], [], [], min(left, 0.1))
            if r:
                try:
                    data = os.read(self.master, 65536)
                except OSError:
                    return
                self.buf += data

    def expect(self, text, timeout):
        """Waits for text after the last expectation; returns the offset or -1."""
        end = time.monotonic() + timeout
        needle = text.encode()
        while True:
            i = self.buf.find(needle, self.pos)
            if i >= 0:
                self.pos = i + len(needle)
                return i
            if time.monotonic() >= end:
                return -1
            self.pump(0.1)

    def send(self, data):
        os.write(self.master, data)

    def wait(self, timeout):
        end = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < end:
            self.pump(0.1)
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
            return None
        self.pump(0.2)
        return self.proc.returncode

    def settings_restored(self):
        after = termios.tcgetattr(self.slave)
        return after == self.before and fcntl.fcntl(self.slave, fcntl.F_GETFL) == self.flags_before

    def close(self):
        os.close(self.master)
        os.close(self.slave)

failures = []
def check(ok, what):
    if not ok:
        failures.append(what)
    return ok

def workdir():
    return tempfile.mkdtemp(prefix="kivo-core-interactive-")

STARTED = "KivoController_Init"

def test_stats_toggle():
    d = workdir()
    p = Pty(d)
    try:
        if not check(p.expect(STARTED, 60) >= 0, "toggle: controller starts"):
            return
        time.sleep(0.3)
        p.send(b"s")
        check(p.expect("StateMachineWorker stats enabled!\r\n", 10) >= 0, "toggle: enabled line")
        check(p.expect("Main: ", 5) >= 0, "toggle: statistics printed while on")
        check(p.expect("---------------- Tasks (", 3) >= 0, "toggle: task table printed")
        p.send(b"s")
        off = p.expect("StateMachineWorker stats disabled!\r\n", 10)
        check(off >= 0, "toggle: disabled line")
        p.pump(2.5)
        check(off >= 0 and b"Main: " not in p.buf[off:], "toggle: nothing printed after the second 's'")
        p.send(b"q")
        check(p.wait(20) == 0, "toggle: 'q' exits 0")
        check(p.settings_restored(), "toggle: terminal settings restored")
        # "clear" ran for each toggle (xterm's clear sequence).
        check(p.buf.count(b"\x1b[2J") >= 2, "toggle: screen cleared")
    finally:
        p.close()
        shutil.rmtree(d, ignore_errors=True)

def test_quit_while_stats_print():
    d = workdir()
    p = Pty(d, ["stats=1"])
    try:
        if not check(p.expect("Main: ", 60) >= 0, "stats=1: statistics printed from the start"):
            return
        p.send(b"c")
        check(p.expect("\x1b[2J", 5) >= 0, "stats=1: 'c' clears")
        p.send(b"q")
        check(p.wait(20) == 0, "stats=1: 'q' exits 0 while statistics print")
        check(p.settings_restored(), "stats=1: terminal settings restored")
        check(b"KivoController_Dispose" in p.buf, "stats=1: shutdown ran")
    finally:
        p.close()
        shutil.rmtree(d, ignore_errors=True)

def test_ctrl_c():
    d = workdir()
    p = Pty(d)
    try:
        if not check(p.expect(STARTED, 60) >= 0, "ctrl-c: controller starts"):
            return
        time.sleep(0.5)
        p.send(b"\x03")
        check(p.wait(20) == 0, "ctrl-c: exits 0")
        check(p.settings_restored(), "ctrl-c: terminal settings restored")
        check(b"KivoController_Dispose" in p.buf, "ctrl-c: shutdown ran as for 'q'")
    finally:
        p.close()
        shutil.rmtree(d, ignore_errors=True)

def test_pipe_stdin():
    d = workdir()
    r = subprocess.run([BIN] + SETTINGS, cwd=d, env=ENV, input=b"sq", capture_output=True, timeout=60)
    shutil.rmtree(d, ignore_errors=True)
    rc, out = r.returncode, r.stdout.decode("utf-8", "replace")
    check(rc == 0, f"pipe stdin: 'q' from a pipe exits 0 (got {rc})")
    check("StateMachineWorker stats enabled!\r\n" in out, "pipe stdin: 's' from a pipe")

def test_devnull_stdin():
    d = workdir()
    log = open(os.path.join(d, "out.log"), "wb")
    proc = subprocess.Popen([BIN] + SETTINGS, cwd=d, env=ENV, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    try:
        time.sleep(4)
        check(proc.poll() is None, "end of input: the controller keeps running")
        # The loop still paces itself with its end of input: no busy spinning.
        with open(f"/proc/{proc.pid}/stat") as f:
            fields = f.read().split(") ")[1].split()
        ticks = int(fields[11]) + int(fields[12])
        check(ticks < 4 * os.sysconf("SC_CLK_TCK") * 0.5, f"end of input: below half a core ({ticks} ticks in 4 s)")
        proc.send_signal(signal.SIGTERM)
        check(proc.wait(20) == 0, "end of input: SIGTERM ends the loop with status 0")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        log.close()
        shutil.rmtree(d, ignore_errors=True)

def test_demo_runner():
    # The demo script: statistics from the start, Ctrl-C ends it cleanly, its working
    # directory goes away afterwards.
    tmp = workdir()
    script = os.path.join(os.environ["KIVO_SOURCE_DIR"], "tools", "demo", "run-demo.sh")
    p = Pty(tmp, argv=["bash", script, os.environ["KIVO_BINARY_DIR"]], env=dict(ENV, TMPDIR=tmp))
    try:
        check(p.expect("Main: ", 60) >= 0, "demo: statistics on from the start")
        check(p.expect("Scheduler\r\n", 5) >= 0, "demo: the task table lists the timer task")
        p.send(b"\x03")
        check(p.wait(20) == 0, "demo: Ctrl-C ends it with status 0")
        check(p.settings_restored(), "demo: terminal settings restored")
        check(b"run-demo: controller ended with status 0" in p.buf, "demo: the script reports the end")
        check(os.listdir(tmp) == [], f"demo: working directory removed ({os.listdir(tmp)})")
    finally:
        p.close()
        shutil.rmtree(tmp, ignore_errors=True)

def mac_of(cfg):
    return cfg["id"][-12:] if cfg else None

def test_identity():
    cases = [
        # (name, namespace setup, extra args, expected status, expected MAC or text)
        ("eth0 first", "ip link add enp3s0 address 02:00:00:00:00:02 type veth peer name peer2", [], 0,
         "020000000001"),
        ("enp3s0 without eth0", "ip link add enp3s0 address 02:00:00:00:00:02 type veth peer name peer2", [], 0,
         "020000000002"),
        ("interface= picks that one", "ip link add other0 address 02:00:00:00:00:03 type veth peer name peer3",
         ["interface=other0"], 0, "020000000003"),
        ("interface= tries nothing else", "", ["interface=nosuch0"], 1,
         "Failed to get MAC address of interface 'nosuch0'.\r\n"),
        ("no interface at all", "", [], 1, NO_MAC),
    ]
    for name, setup, extra, want_rc, want in cases:
        d = workdir()
        keep_eth0 = name != "enp3s0 without eth0" and name != "no interface at all"
        script = "ip link set lo up; "
        if keep_eth0:
            script += "ip link add eth0 address 02:00:00:00:00:01 type veth peer name peer0; "
        if setup:
            script += setup + "; "
        script += 'cd "$1" && shift && exec "$@"'
        cmd = ["unshare", "-n", "sh", "-c", script, "sh", d, BIN] + SETTINGS + extra
        r = subprocess.run(cmd, env=ENV, input=b"q", capture_output=True, timeout=60)
        out = r.stdout.decode("utf-8", "replace")
        check(r.returncode == want_rc, f"identity, {name}: status {r.returncode}, expected {want_rc}")
        if want_rc == 0:
            try:
                cfg = json.load(open(os.path.join(d, "config.json")))
            except (OSError, ValueError):
                cfg = None
            check(mac_of(cfg) == want, f"identity, {name}: device id ends {mac_of(cfg)}, expected {want}")
        else:
            check(want in out, f"identity, {name}: message")
            check("Initializing KivoCore" not in out, f"identity, {name}: stops before any initialisation")
            check(not os.path.exists(os.path.join(d, "config.json")), f"identity, {name}: nothing written")
        shutil.rmtree(d, ignore_errors=True)

tests = [test_stats_toggle, test_quit_while_stats_print, test_ctrl_c, test_pipe_stdin, test_devnull_stdin,
         test_identity, test_demo_runner]
threads = [threading.Thread(target=t) for t in tests]
for t in threads:
    t.start()
for t in threads:
    t.join(180)
for f in failures:
    print("FAIL: " + f)
print(f"{len(tests)} groups, {len(failures)} failed check(s)")
sys.exit(1 if failures else 0)
PY
status=0
/usr/bin/python3 "$driver" || status=$?
rm -f "$driver"
exit "$status"
