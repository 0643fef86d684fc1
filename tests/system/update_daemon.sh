#!/usr/bin/env bash
# The self-updater in daemon mode against HTTPS download servers of our own
# (tests/update/update_server.py, certificates made by openssl at test time). End to end:
# a newer version is downloaded, checked, installed, the worker ends 5 s later and the
# supervisor starts the new program, which does not update again. Faults (hash mismatch,
# truncated, stalled, 404, another CA, plain http "url", bad version names, links planted
# at the download path, a full disk under the program) each leave the old program
# byte-identical and running; a "release" pin makes no request or installs the pinned
# version even when it is lower (there onto a program file on another file system than
# /tmp). Each controller has a /tmp of its own (bind mount in a
# private mount namespace), so "/tmp/update.bin" is per scenario. Scenarios run in
# parallel. Also prints the time from "version list seen" to "new program running" for a
# 5 MB program and the controller's CPU during the download.
set -euo pipefail

source "$(dirname "$0")/controller_common.bash"
enter_test_namespace "$0" "$@"
[ -x "${KIVO_BINARY_DIR}/KivoController_next" ] || { echo "FAIL: no KivoController_next"; exit 1; }
command -v openssl >/dev/null || { echo "skipped: no openssl"; exit 77; }

driver=$(mktemp "${TMPDIR:-/tmp}/kivo-update-XXXXXX.py")
cat >"$driver" <<'PY'
import ctypes, hashlib, json, os, re, shutil, signal, subprocess, sys, tempfile, threading, time

# Orphans (each supervisor once its starter has gone) come to this driver.
ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER

SRC = os.environ["KIVO_SOURCE_DIR"]
BIN = os.path.join(os.environ["KIVO_BINARY_DIR"], "KivoController")
NEXT = os.path.join(os.environ["KIVO_BINARY_DIR"], "KivoController_next")
TYPE = "50469327-b707-45bf-b54c-c5d8fd31c66c"
UPDATER = "80e122a8-9a80-419f-925b-37e23ce5cf04"
RUNNING, NEWER = 132252, 132396
SHUTDOWN = 34
PY3 = "/usr/bin/python3"

base = tempfile.mkdtemp(prefix="kivo-update-")
subprocess.run(["sh", os.path.join(SRC, "tests/update/make_certs.sh"), base], check=True)
www = os.path.join(base, "www")
os.makedirs(www)
wrapper = os.path.join(base, "own-tmp.sh")
with open(wrapper, "w") as f:
    # Runs the program in DIR with DIR/tmp as its /tmp.
    f.write('#!/bin/sh\ncd "$1" || exit 1\nshift\nmount --bind ./tmp /tmp || exit 1\nexec "$@"\n')

# The reaper collects every exit status.
statuses = {}
cond = threading.Condition()
def reaper():
    while True:
        try:
            pid, status = os.waitpid(-1, 0)
        except ChildProcessError:
            time.sleep(0.05)
            continue
        with cond:
            statuses[pid] = status
            cond.notify_all()
threading.Thread(target=reaper, daemon=True).start()

def exit_status(pid, timeout):
    end = time.monotonic() + timeout
    with cond:
        while pid not in statuses:
            left = end - time.monotonic()
            if left <= 0:
                return None
            cond.wait(left)
        return os.waitstatus_to_exitcode(statuses[pid])

def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False

def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().split(") ")[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError):
        return None

def server(cert, port_file):
    argv = [PY3, os.path.join(SRC, "tests/update/update_server.py"), "--root", www, "--port-file", port_file]
    if cert:
        argv += ["--cert", os.path.join(base, cert + ".crt"), "--key", os.path.join(base, cert + ".key")]
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        if os.path.exists(port_file):
            return p, int(open(port_file).read())
        time.sleep(0.01)
    raise SystemExit("FAIL: a download server did not start")

good, GOOD = server("server", os.path.join(base, "port.good"))
other, OTHER = server("other-server", os.path.join(base, "port.other"))
plain, PLAIN = server(None, os.path.join(base, "port.plain"))

def md5(data):
    return hashlib.md5(data).hexdigest()

def script(marker, target, pad=0):
    """A program that leaves a marker and then runs target with the same arguments."""
    body = (f'#!/bin/sh\necho "$$" >> ./{marker}\nexec "{target}" "$@"\n').encode()
    return body + (b"#" + b"x" * (pad - len(body) - 2) + b"\n" if pad > len(body) + 2 else b"")

def requests_of(name):
    try:
        with open(os.path.join(www, "requests.log")) as f:
            return [l for l in f.read().splitlines() if f" /{name}/" in l]
    except OSError:
        return []

class Run:
    def __init__(self, name, offers=(), app=None, server_port=None, list_json=None, links=False, small_disk=0):
        self.name = name
        self.failures = []
        self.dir = tempfile.mkdtemp(prefix=f"kivo-update-{name}-")
        self.log = os.path.join(self.dir, "out.log")
        os.makedirs(os.path.join(self.dir, "tmp"))
        shutil.copy(os.path.join(base, "ca.crt"), self.dir)
        # The newer release beside the scenario: the program runs with a /tmp of its own,
        # which hides any build folder that lies under /tmp.
        shutil.copy(NEXT, os.path.join(self.dir, "KivoController_next"))
        self.channel = os.path.join(www, name, "devices", TYPE, "hw0", "stable")
        os.makedirs(self.channel)
        for version, data, hash_text, fault in offers:
            with open(os.path.join(self.channel, f"{version}.bin"), "wb") as f:
                f.write(data)
            with open(os.path.join(self.channel, f"{version}.bin.hash"), "w") as f:
                f.write(md5(data) if hash_text is None else hash_text)
            if fault:
                with open(os.path.join(self.channel, f"{version}.bin.fault"), "w") as f:
                    f.write(fault)
        if list_json is not None:
            with open(os.path.join(self.channel, "list.json"), "w") as f:
                f.write(list_json)
        program = "./KivoController"
        if small_disk:
            # The program on a file system of its own (not the one of /tmp), with room for
            # `small_disk` bytes more than itself.
            prog = os.path.join(self.dir, "prog")
            os.makedirs(prog)
            size = os.path.getsize(BIN) + small_disk
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", prog], check=True)
            program = "prog/KivoController"
        self.program = os.path.join(self.dir, program)
        shutil.copy(BIN, self.program)
        with open(self.program, "rb") as f:
            self.original = f.read()
        if app is not None:
            d = os.path.join(self.dir, "apps", UPDATER)
            os.makedirs(d)
            with open(os.path.join(d, "config.json"), "w") as f:
                json.dump({"version": 1, "enabled": True, "app": app}, f)
        if links:
            for n in ("update.bin", "update.bin.part"):
                os.symlink("../KivoController", os.path.join(self.dir, "tmp", n))
        port = server_port or GOOD
        argv = ["unshare", "-m", "sh", wrapper, self.dir, program, "daemon", f"filename={program}",
                "cloud_host=127.0.0.1", "cloud_port=8080", "dns=127.0.0.1:53", "ntp=127.0.0.1:123",
                f"download_url=https://127.0.0.1:{port}/{name}", "cert_url=https://127.0.0.1", "set_clock=0",
                "ca_bundle=./ca.crt"]
        fa = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
              (os.POSIX_SPAWN_OPEN, 1, self.log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
              (os.POSIX_SPAWN_DUP2, 1, 2)]
        os.posix_spawnp("unshare", argv, dict(os.environ), file_actions=fa)

    def text(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def wait_for(self, pattern, timeout, after=0, count=1):
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        while True:
            found = list(rx.finditer(self.text(), after))
            if len(found) >= count:
                return found[count - 1]
            if time.monotonic() >= end:
                return None
            time.sleep(0.02)

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
        return ok

    def supervisor(self):
        m = self.wait_for(r"KivoHealtDaemon\((\d+)\): Started\r\n", 30)
        return int(m.group(1)) if m else None

    def workers(self):
        return [int(p) for p in re.findall(r"Started a new child process (\d+)\r\n", self.text())]

    def program_bytes(self):
        with open(self.program, "rb") as f:
            return f.read()

    def old_program_kept_and_running(self):
        self.check(self.program_bytes() == self.original, "old program byte-identical")
        self.check(os.stat(self.program).st_mode & 0o777 == 0o755, "old program's mode kept")
        w = self.workers()
        self.check(len(w) == 1 and alive(w[0]), f"the first worker still runs (workers {w})")
        leftovers = [n for n in os.listdir(os.path.dirname(self.program)) if n.startswith("KivoController.")]
        self.check(not leftovers, f"no temporary file beside the program ({leftovers})")

    def shutdown(self):
        sup = self.supervisor()
        if sup and alive(sup):
            os.kill(sup, SHUTDOWN)
            self.check(exit_status(sup, 20) == 1, "supervisor ends on signal 34")

def expect_failure_then_idle(r, line, count=1, timeout=60):
    m = r.wait_for(re.escape(line), timeout, count=count)
    r.check(m is not None, f"{line.strip()!r} seen {count}x")
    # Back to idle after the failure.
    if m:
        r.check(r.wait_for(r"Updater_Work: State = 0 ", 15, m.end()) is not None, "idle again after the failure")
    return m

# --- scenarios ------------------------------------------------------------------------

figures = {}

def scenario_update(r):
    sup = r.supervisor()
    if not r.check(sup is not None, "supervisor starts"):
        return
    seen = r.wait_for(r"Updater_Work: State = 2 ", 40)
    t_seen = time.monotonic()
    if not r.check(seen is not None, "version list seen"):
        return
    worker = r.workers()[0]
    started = r.wait_for(r"Downloading new software version: ", 10, seen.end())
    cpu0, t0 = cpu_seconds(worker), time.monotonic()
    done = r.wait_for(r"Updater_DownloadVersion_Callback: SimpleHTTPClient_Event_Done", 60, seen.end())
    cpu1, t1 = cpu_seconds(worker), time.monotonic()
    r.check(started is not None and done is not None, "download done")
    r.check(r.wait_for(r"Updater_ValidateVersion_Callback: Hash match", 20) is not None, "hash matched")
    installed = r.wait_for(r"Updater_Work: State = 9 ", 20)
    t_installed = time.monotonic()
    r.check(installed is not None, "installed, exit scheduled")
    r.check(r.program_bytes() == r.new_program, "program file is the new version")
    r.check(os.stat(r.program).st_mode & 0o777 == 0o700, "new program mode 0700")
    r.check(not os.path.exists(os.path.join(r.dir, "tmp", "update.bin")), "download removed")
    # The worker ends on its own about 5 s after the install ...
    end = time.monotonic() + 12
    while alive(worker) and time.monotonic() < end:
        time.sleep(0.05)
    t_exit = time.monotonic()
    r.check(not alive(worker) and t_exit - t_installed >= 3.5, f"worker ended 5 s after the install ({t_exit - t_installed:.1f} s)")
    # ... and the supervisor starts the new program (its marker), as a worker of its own.
    marker = os.path.join(r.dir, "new-program-ran")
    end = time.monotonic() + 20
    while not os.path.exists(marker) and time.monotonic() < end:
        time.sleep(0.02)
    t_new = time.monotonic()
    if not r.check(os.path.exists(marker), "supervisor started the new program (marker)"):
        return
    new_pid = int(open(marker).read().split()[0])
    r.check(r.wait_for(rf"KivoDaemon\({new_pid}\): Started\. ppid {sup}\r\n", 20) is not None,
            "the new program runs as the supervisor's worker")
    figures["list seen -> download done (s)"] = t1 - t_seen
    figures["download of 5 MB (s)"] = t1 - t0
    figures["controller CPU during the download (s)"] = (cpu1 - cpu0) if cpu0 is not None and cpu1 is not None else -1
    figures["list seen -> installed (s)"] = t_installed - t_seen
    figures["list seen -> new program running (s)"] = t_new - t_seen
    # The new program finds itself the latest version and stays.
    after = len(r.text())
    r.check(r.wait_for(r"Updater_Work: State = 2 ", 20, after) is not None, "the new program checks the list")
    time.sleep(3)
    later = r.text()[after:]
    r.check("Downloading new software version" not in later, "the new program does not update again")
    r.check(alive(new_pid) and r.program_bytes() == r.new_program, "the new program keeps running")
    r.shutdown()

def scenario_hash_mismatch(r):
    r.supervisor()
    # The cycle starts again after a mismatch: two in a row, the download gone each time.
    expect_failure_then_idle(r, "Updater_ValidateVersion_Callback: Hash mismatch", count=2, timeout=60)
    r.check(not os.path.exists(os.path.join(r.dir, "tmp", "update.bin")), "download deleted")
    r.old_program_kept_and_running()
    r.shutdown()

def scenario_download_error(r):
    r.supervisor()
    expect_failure_then_idle(r, "Updater_DownloadVersion_Callback: SimpleHTTPClient_Event_Error", timeout=70)
    r.check(not os.listdir(os.path.join(r.dir, "tmp")), "nothing left in /tmp")
    r.old_program_kept_and_running()
    r.shutdown()

def scenario_other_ca(r):
    r.supervisor()
    expect_failure_then_idle(r, "Updater_GetLatest_Callback: SimpleHTTPClient_Event_Error")
    r.check(not requests_of(r.name), "the server with the other CA's certificate got no request")
    r.old_program_kept_and_running()
    r.shutdown()

def scenario_plain_http(r):
    r.supervisor()
    m = r.wait_for(r"Updater_Work: State = 2 ", 40)
    r.check(m is not None, "the version list came from the default base")
    r.check(f'"url":"https://127.0.0.1:{GOOD}/{r.name}/devices"' in r.text(), "url replaced by the default")
    time.sleep(2)
    r.check(requests_of(r.name) and all("json=true" in l for l in requests_of(r.name)),
            "only the default's version list was asked for")
    r.check("Downloading new software version" not in r.text(), "nothing downloaded")
    r.old_program_kept_and_running()
    r.shutdown()

def scenario_bad_names(r):
    r.supervisor()
    r.check(r.wait_for(r"Updater_Work: State = 2 ", 40) is not None, "list received")
    time.sleep(3)
    r.check("Downloading new software version" not in r.text(), "no version taken from bad names")
    r.check(all("json=true" in l for l in requests_of(r.name)), "only list requests")
    r.old_program_kept_and_running()
    r.shutdown()

def scenario_links(r):
    r.supervisor()
    expect_failure_then_idle(r, "Updater_ValidateVersion_Callback: Hash mismatch")
    r.check(not os.path.lexists(os.path.join(r.dir, "tmp", "update.bin")), "the planted link is gone")
    r.old_program_kept_and_running()
    r.shutdown()

def scenario_disk_full(r):
    r.supervisor()
    expect_failure_then_idle(r, "Updater_PerformVersion: Failed to copy new version to prog/KivoController")
    r.old_program_kept_and_running()
    r.shutdown()
    subprocess.run(["umount", os.path.join(r.dir, "prog")])

def scenario_pin_running(r):
    r.supervisor()
    r.check(r.wait_for(r"Updater_Work: State = 0 ", 30, count=12) is not None, "a dozen idle runs")
    r.check(not requests_of(r.name), "no request at all")
    r.old_program_kept_and_running()
    r.shutdown()

def scenario_pin_lower(r):
    r.supervisor()
    marker = os.path.join(r.dir, "pinned-ran")
    end = time.monotonic() + 50
    while not os.path.exists(marker) and time.monotonic() < end:
        time.sleep(0.05)
    r.check(os.path.exists(marker), "the pinned lower version was installed and started")
    r.check(r.program_bytes() == script("pinned-ran", BIN), "the program file is the pinned version")
    r.check(requests_of(r.name) and not any("json=true" in l for l in requests_of(r.name)),
            "a pin asks for no version list")
    r.shutdown()
    subprocess.run(["umount", os.path.join(r.dir, "prog")])

MB5 = 5 * 1024 * 1024
newer = script("new-program-ran", "./KivoController_next", MB5)
scenarios = [
    (scenario_update, dict(name="update", offers=[(132000, b"older", None, None), (NEWER, newer, None, None)])),
    (scenario_hash_mismatch, dict(name="mismatch", offers=[(NEWER, newer, md5(newer) + "\n", None)])),
    (scenario_download_error, dict(name="truncated", offers=[(NEWER, newer, None, "truncate")])),
    (scenario_download_error, dict(name="stalled", offers=[(NEWER, newer, None, "stall")])),
    (scenario_download_error, dict(name="missing", offers=[(NEWER, newer, None, "404")])),
    (scenario_other_ca, dict(name="otherca", offers=[(NEWER, newer, None, None)], server_port=OTHER)),
    (scenario_plain_http, dict(name="plainhttp", app={"url": f"http://127.0.0.1:{PLAIN}/plainhttp-http/devices"},
                               list_json='{"list": []}')),
    (scenario_bad_names, dict(name="badnames", offers=[(NEWER, newer, None, None)], list_json=json.dumps(
        {"list": [{"name": n} for n in ["132396.BIN", "x132396.bin", "132396.bin.hash", "99999999.bin",
                                        "../132396.bin", "132396.bin ", "+132396.bin"]]}))),
    (scenario_links, dict(name="links", offers=[(NEWER, newer, "0" * 32, None)], links=True)),
    (scenario_disk_full, dict(name="diskfull", offers=[(NEWER, newer, None, None)], small_disk=256 * 1024)),
    (scenario_pin_running, dict(name="pinrun", offers=[(NEWER, newer, None, None)], app={"release": RUNNING})),
    (scenario_pin_lower, dict(name="pinlow", offers=[(NEWER, newer, None, None),
                                                     (132000, script("pinned-ran", BIN), None, None)],
                              app={"release": 132000}, small_disk=16 * 1024 * 1024)),
]
# The plain http server would offer a valid newer version: it must never be asked.
plain_channel = os.path.join(www, "plainhttp-http", "devices", TYPE, "hw0", "stable")
os.makedirs(plain_channel)
with open(os.path.join(plain_channel, f"{NEWER}.bin"), "wb") as f:
    f.write(newer)
with open(os.path.join(plain_channel, f"{NEWER}.bin.hash"), "w") as f:
    f.write(md5(newer))

runs = []
threads = []
for fn, kw in scenarios:
    r = Run(**kw)
    r.new_program = newer
    runs.append(r)
    t = threading.Thread(target=fn, args=(r,))
    t.start()
    threads.append(t)
for t in threads:
    t.join(240)

failed = 0
for r in runs:
    if r.failures:
        failed += 1
        print(f"FAIL {r.name}: " + "; ".join(r.failures))
        print("--- log tail ---\n" + r.text()[-3000:])
    else:
        print(f"ok: {r.name}")
r_plain = requests_of("plainhttp-http")
if r_plain:
    failed += 1
    print(f"FAIL plainhttp: the plain http server was asked: {r_plain}")
print(f"figures (5 MB program over loopback HTTPS, programs of {os.environ['KIVO_BINARY_DIR']}):")
for k, v in figures.items():
    print(f"  {k}: {v:.2f}")
for p in (good, other, plain):
    p.terminate()
if failed == 0:
    shutil.rmtree(base, ignore_errors=True)
    for r in runs:
        shutil.rmtree(r.dir, ignore_errors=True)
print("all checks passed" if failed == 0 else f"{failed} scenario(s) failed")
sys.exit(1 if failed else 0)
PY
status=0
/usr/bin/python3 "$driver" || status=$?
rm -f "$driver"
exit "$status"
