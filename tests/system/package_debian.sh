#!/usr/bin/env bash
# The Debian package, from a copy of the source tree to a purged installation:
# - `dpkg-buildpackage -us -uc -b` builds it (a release build with Debian's flags, which
#   must not print a single compiler warning), lintian finds no error, and it holds the
#   controller, the tools, the unit exactly as `cmake --install --prefix /usr` makes it,
#   /etc/default/kivocore as a conffile and maintainer scripts for the working folder;
# - in a throw-away root (overlays of this machine's /usr, /etc and /var, so the package's
#   dependencies are there and nothing reaches the machine itself) an older build is
#   installed, the settings edited and data left in /var/lib/kivocore, this build installed
#   over it, the controller run the way the unit runs it, the package removed (data and
#   settings stay) and purged (both go);
# - that run answers a notification socket of the test's own as systemd's would: READY=1
#   once the worker is up, WATCHDOG=1 at half of WATCHDOG_USEC, none while the worker is
#   stopped with SIGSTOP, again once it runs or the supervisor has replaced it, STOPPING=1
#   on signal 34, and every datagram from the supervisor, the service's main process.
set -euo pipefail

source "$(dirname "$0")/controller_common.bash"
enter_test_namespace "$0" "$@"

for tool in dpkg-buildpackage dh lintian fakeroot; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool missing (./kivo installs it)"; exit 1; }
done
src=${KIVO_SOURCE_DIR:?}
version=$(sed -n 's/^project(KivoCore VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
deb_version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
[ "$deb_version" = "$version" ] && pass "debian/changelog carries the program's version $version" \
  || fail "debian/changelog says $deb_version, CMakeLists.txt $version"

# One build folder per source tree, at a fixed path, so the compiler cache (when there is
# one) sees the same paths on every run; runs of the same tree take turns.
base="${TMPDIR:-/tmp}/kivo-deb-$(printf %s "$src" | md5sum | cut -c1-12)"
exec 8>"$base.lock"
flock 8
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-deb-run-XXXXXX")
root="$work/root"
cleanup() {
  # Everything mounted here lives in this test's own mount namespace; unmounted first all
  # the same, and the removal never crosses into another file system.
  local m
  for m in dev proc run tmp var etc usr; do
    umount -R -l "$root/$m" 2>/dev/null || true
  done
  rm -rf --one-file-system "$base" "$work"
}
trap cleanup EXIT

# The tree as it is checked out (or modified), without build folders.
rm -rf --one-file-system "$base" && mkdir -p "$base/src"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$src" && git ls-files -co --exclude-standard -z | tar --null -T - -cf -) | tar -C "$base/src" -xf -
else
  tar -C "$src" --exclude=./build -cf - . | tar -C "$base/src" -xf -
fi

# The package's own build compiles only what it installs; the tests run here already.
export DEB_BUILD_OPTIONS="parallel=$(nproc) nocheck"
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$base"
fi
started=$(date +%s)
if (cd "$base/src" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
  pass "dpkg-buildpackage -us -uc -b ($(( $(date +%s) - started )) s)"
else
  tail -40 "$work/build.log"; fail "dpkg-buildpackage"; exit 1
fi
# Compiler and linker warnings ("file:line:col: warning:", "ld: warning:"); CMake's notes
# on debhelper's unused standard variables are not the program's.
if grep -E -A3 ': warning:' "$work/build.log" >"$work/warnings.txt"; then
  fail "the release build warns:"; head -30 "$work/warnings.txt"
else
  pass "the release build with Debian's flags is warning-free"
fi
deb=$(ls "$base"/kivocore_"$version"_*.deb)
changes=$(ls "$base"/kivocore_"$version"_*.changes)

if lintian --fail-on error "$changes" >"$work/lintian.txt" 2>&1; then
  pass "lintian: no error ($(grep -c '^W:' "$work/lintian.txt" || true) warnings)"
else
  fail "lintian:"; grep -v '^[WIPNX]:' "$work/lintian.txt" || true
fi

# Contents.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files.txt"
for f in /usr/bin/KivoController /usr/bin/kivo-logic /usr/bin/keytool /usr/bin/kivoctl /usr/bin/kivo-net \
         /usr/bin/mstp-bus /usr/libexec/kivocore/kivocore-start /lib/systemd/system/kivocore.service \
         /etc/default/kivocore /usr/share/kivocore/kivocore.default /usr/share/kivocore/examples/heating.wlogic; do
  grep -qx "$f" "$work/files.txt" || fail "the package lacks $f"
done
grep -q '^/var/lib/kivocore' "$work/files.txt" && fail "the working folder must not be a package file (dpkg would remove it)"
pass "the controller, the tools, the unit, the start script and the settings in place"
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/default/kivocore ] && pass "/etc/default/kivocore is the conffile" \
  || fail "conffiles: $(cat "$work/control/conffiles")"
for s in postinst postrm prerm; do
  sh -n "$work/control/$s" || fail "$s does not parse"
done
grep -q 'deb-systemd-helper' "$work/control/postinst" && pass "postinst enables the unit" || fail "postinst without the unit"

# The unit and its start script are byte for byte what `cmake --install --prefix /usr` makes.
dpkg-deb -x "$deb" "$work/pkg"
names=$(sed -n 's/^for name in \(.*\); do$/\1/p' "$work/pkg/usr/libexec/kivocore/kivocore-start")
DESTDIR="$work/ref" cmake -DKIVO_SOURCE_DIR="$src" -DKIVO_BUILD_DIR="$work/refbuild" -DCMAKE_INSTALL_PREFIX=/usr \
  -DKIVO_SETTING_NAMES="$names" -P "$src/cmake/KivoInstallService.cmake" >/dev/null
cmp -s "$work/ref/usr/lib/systemd/system/kivocore.service" "$work/pkg/lib/systemd/system/kivocore.service" \
  && cmp -s "$work/ref/usr/libexec/kivocore/kivocore-start" "$work/pkg/usr/libexec/kivocore/kivocore-start" \
  && pass "unit and start script as cmake --install makes them" || fail "the packaged unit differs from cmake --install's"
unit="$work/pkg/lib/systemd/system/kivocore.service"
grep -qx 'Type=notify' "$unit" && grep -q '^WatchdogSec=' "$unit" && pass "Type=notify with WatchdogSec=" \
  || fail "the unit is not Type=notify with a watchdog"

# The build before this one: the same package with a lower version.
dpkg-deb -R "$deb" "$work/prev"
sed -i "s/^Version: .*/Version: ${version}~prev1/" "$work/prev/DEBIAN/control"
dpkg-deb -b "$work/prev" "$work/kivocore_prev.deb" >/dev/null

# The throw-away root.
mkdir -p "$root"/{usr,etc,var,tmp,run,proc,dev} "$work"/upper/{usr,etc,var} "$work"/ovl/{usr,etc,var}
for d in usr etc var; do
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$work/upper/$d,workdir=$work/ovl/$d" "$root/$d"
done
for l in bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$l" ]; then ln -s "$(readlink "/$l")" "$root/$l"; fi
done
for m in tmp run dev; do mount -t tmpfs tmpfs "$root/$m"; done
for n in null zero random urandom; do
  touch "$root/dev/$n" && mount --bind "/dev/$n" "$root/dev/$n"
done
mount -t proc proc "$root/proc"
dpkg_root() { dpkg --root="$root" "$@" </dev/null >>"$work/dpkg.log" 2>&1; }
# This machine's own installation, if any, is not part of the test.
dpkg_root --purge kivocore || true
rm -rf "$root/var/lib/kivocore" "$root/etc/default/kivocore"

dpkg_root -i "$work/kivocore_prev.deb" || { cat "$work/dpkg.log"; fail "installing the previous build"; exit 1; }
[ -x "$root/usr/bin/KivoController" ] && [ "$(stat -c %a "$root/var/lib/kivocore")" = 700 ] \
  && pass "install: program in place, /var/lib/kivocore made with mode 0700" || fail "install: $(ls -ld "$root/var/lib/kivocore")"
[ -L "$root/etc/systemd/system/multi-user.target.wants/kivocore.service" ] && pass "install enables the unit" \
  || fail "the unit is not enabled after install"
# What an installer does next: names its services (here all on loopback) and runs it.
{ loopback_settings; printf '%s\n' hardware_port=/tmp/no-hardware-line vuzuvove_port=/tmp/no-vuzuvove-line; } \
  >>"$root/etc/default/kivocore"
cp "$root/etc/default/kivocore" "$work/edited.default"
echo "kept across upgrades" >"$root/var/lib/kivocore/site-note.txt"

dpkg_root -i "$deb" || { cat "$work/dpkg.log"; fail "upgrading to this build"; exit 1; }
[ "$(dpkg-query --root="$root" -W -f='${Version} ${db:Status-Status}' kivocore)" = "$version installed" ] \
  && pass "upgrade from the previous build" || fail "after the upgrade: $(dpkg-query --root="$root" -W kivocore)"
cmp -s "$root/etc/default/kivocore" "$work/edited.default" && [ -f "$root/var/lib/kivocore/site-note.txt" ] \
  && pass "upgrade keeps the edited settings and the data" || fail "the upgrade lost settings or data"

# The run: as the unit starts it (its EnvironmentFile, WorkingDirectory, UMask and
# ExecStart) in the throw-away root, with this namespace's eth0 and a notification socket
# whose datagrams carry their sender's pid.
driver="$work/notify.py"
cat >"$driver" <<'PY'
import os, re, signal, socket, struct, subprocess, sys, time

root, unit_path, log_path = sys.argv[1:4]
INTERVAL = 1.5           # half of WATCHDOG_USEC below
FRESH = 2.0              # how old the worker's last beat may be for a keep-alive
failures = 0
def check(ok, what):
    global failures
    print(("ok: " if ok else "FAIL: ") + what, flush=True)
    failures += 0 if ok else 1

unit = open(unit_path).read()
def unit_value(key):
    return re.search(r"^%s=(.*)$" % key, unit, re.M).group(1)
execstart, workdir, envfile = unit_value("ExecStart"), unit_value("WorkingDirectory"), unit_value("EnvironmentFile").lstrip("-")

sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
sock.bind(os.path.join(root, "run/kivo-notify.sock"))
messages = []            # (monotonic time, sender pid, text)
def collect(until):
    while True:
        left = until - time.monotonic()
        if left <= 0:
            return
        sock.settimeout(left)
        try:
            data, anc, _, _ = sock.recvmsg(4096, socket.CMSG_SPACE(12))
        except socket.timeout:
            return
        pid = 0
        for level, kind, payload in anc:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = struct.unpack("iII", payload[:12])[0]
        for line in data.decode().split("\n"):
            messages.append((time.monotonic(), pid, line))
def watchdogs(since, until=None):
    return [t for t, _, m in messages if m == "WATCHDOG=1" and t >= since and (until is None or t < until)]
def log():
    return open(log_path, errors="replace").read()
def wait_log(pattern, timeout, start=0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        m = re.findall(pattern, log()[start:])
        if m:
            return m
        collect(time.monotonic() + 0.1)
    return []

shell = ('set -a; . "$1"; set +a; export WATCHDOG_PID=$$; umask 077; cd "$2" && exec $3')
env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "NOTIFY_SOCKET": "/run/kivo-notify.sock", "WATCHDOG_USEC": "3000000"}
with open(log_path, "w") as out:
    proc = subprocess.Popen(["chroot", root, "/bin/sh", "-c", shell, "sh", envfile, workdir, execstart],
                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env)
main = proc.pid          # chroot and both shells exec: this pid is the service's main process

end = time.monotonic() + 60
while time.monotonic() < end and not any(m == "READY=1" for _, _, m in messages):
    collect(min(end, time.monotonic() + 0.2))
ready = [t for t, _, m in messages if m == "READY=1"]
check(bool(ready), "READY=1 from the started controller")
if not ready:
    print(log()); proc.kill(); sys.exit(1)
text = log()
workers = re.findall(r"Started a new child process (\d+)", text)
check(bool(workers) and re.search(r"KivoDaemon\(%s\): Started" % workers[0], text) is not None,
      "READY=1 once the first worker has started")
check("starter process" not in text and ("KivoHealtDaemon(%d): Started" % main) in text,
      "under a service manager the started process is the supervisor itself (no starter fork)")
worker = int(workers[0])

# Steady state.
t0 = time.monotonic()
collect(t0 + 6.5)
beats = watchdogs(ready[0])
gaps = [b - a for a, b in zip(beats, beats[1:])]
check(len(beats) >= 4 and all(INTERVAL - 0.1 <= g <= 2 * INTERVAL - 0.2 for g in gaps),
      "WATCHDOG=1 every %.1f s while the worker beats (gaps %s)" % (INTERVAL, ", ".join("%.2f" % g for g in gaps)))

# A stopped worker: keep-alives end once its last beat is stale, and resume when it runs.
os.kill(worker, signal.SIGSTOP)
stopped = time.monotonic()
collect(stopped + 6.0)
late = watchdogs(stopped + FRESH + 0.3, stopped + 6.0)
check(not late, "no WATCHDOG=1 while the worker is stopped (%d after %.1f s)" % (len(late), FRESH + 0.3))
os.kill(worker, signal.SIGCONT)
resumed = time.monotonic()
collect(resumed + 3.0)
check(bool(watchdogs(resumed)), "WATCHDOG=1 again once the worker runs")

# Stopped for good: the supervisor replaces it, and the new worker's beats feed the
# watchdog again (within the unit's WatchdogSec, so systemd need not step in).
mark = len(log())
os.kill(worker, signal.SIGSTOP)
stopped = time.monotonic()
new = wait_log(r"Started a new child process (\d+)", 25, mark)
replaced = time.monotonic()
check(bool(new) and "Child signal timeout!" in log()[mark:], "the supervisor replaced the stopped worker")
# The replacement comes 10 s after the last beat, which was at most a second before the
# stop; its first beat may well come before this driver has read the line.
early = watchdogs(stopped + FRESH + 0.3, stopped + 9.0)
check(not early, "no WATCHDOG=1 until it was replaced (%s s after the stop, replaced after %.1f s)"
      % (", ".join("%.2f" % (t - stopped) for t in early), replaced - stopped))
collect(time.monotonic() + 4.0)
after = watchdogs(stopped + 9.0)
check(bool(after) and after[0] - stopped < 30, "WATCHDOG=1 from the new worker %.1f s after the stop" % ((after or [0])[0] - stopped))
check(len([1 for _, _, m in messages if m == "READY=1"]) == 1, "READY=1 only once")

# ExecStop: signal 34 to the main process.
os.kill(main, 34)
try:
    status = proc.wait(25)
except subprocess.TimeoutExpired:
    status = None
    proc.kill()
collect(time.monotonic() + 0.5)
check(status == 1, "signal 34 ends the service (status %s, SuccessExitStatus=1)" % status)
check(any(m == "STOPPING=1" for _, _, m in messages), "STOPPING=1 on shutdown")
senders = {p for _, p, m in messages if m}
check(senders == {main}, "every notification from the main process %d (senders %s)" % (main, sorted(senders)))
check(os.path.isfile(os.path.join(root, "var/lib/kivocore/config.json")), "the controller wrote its working folder")
sys.exit(1 if failures else 0)
PY
if /usr/bin/python3 "$driver" "$root" "$root/lib/systemd/system/kivocore.service" "$work/service.log"; then
  pass "the installed controller under a service manager's eye"
else
  fail "the run under the notification socket"; tail -30 "$work/service.log"
fi

dpkg_root -r kivocore || { cat "$work/dpkg.log"; fail "remove"; }
[ ! -e "$root/usr/bin/KivoController" ] && [ -f "$root/var/lib/kivocore/config.json" ] \
  && [ -f "$root/var/lib/kivocore/site-note.txt" ] && cmp -s "$root/etc/default/kivocore" "$work/edited.default" \
  && pass "remove: program gone, data and settings kept" || fail "remove: $(ls -A "$root/var/lib/kivocore" 2>&1)"
dpkg_root --purge kivocore || { cat "$work/dpkg.log"; fail "purge"; }
[ ! -e "$root/var/lib/kivocore" ] && [ ! -e "$root/etc/default/kivocore" ] \
  && [ ! -e "$root/etc/systemd/system/multi-user.target.wants/kivocore.service" ] \
  && pass "purge: data, settings and the unit's enablement gone" || fail "purge left: $(ls -d "$root"/var/lib/kivocore "$root"/etc/default/kivocore 2>&1)"

finish
