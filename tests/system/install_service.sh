#!/usr/bin/env bash
# Installation and the service unit: `cmake --install` into a fresh prefix puts the program,
# the tools, the unit, its start script and the example files in place; the unit passes
# `systemd-analyze verify` without a word; `KivoController help` prints every setting and
# touches nothing; and, where no systemd runs, the installed program is started the way the
# unit starts it (its environment file, working directory and ExecStart) and stopped the
# way the unit stops it (signal 34 to the supervisor).
set -euo pipefail

source "$(dirname "$0")/controller_common.bash"
enter_test_namespace "$0" "$@"

prefix=$(mktemp -d "${TMPDIR:-/tmp}/kivo-install-XXXXXX")
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-service-XXXXXX")
trap 'pkill -9 -x KivoController 2>/dev/null || true; rm -rf "$prefix" "$work"' EXIT

cmake --install "$KIVO_BINARY_DIR" --prefix "$prefix" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"; fail "cmake --install"; exit 1; }
for f in bin/KivoController bin/kivo-logic bin/keytool libexec/kivocore/kivocore-start; do
  if [ -x "$prefix/$f" ]; then pass "installed $f"; else fail "missing executable $f"; fi
done
for f in lib/systemd/system/kivocore.service share/kivocore/kivocore.default \
         share/kivocore/examples/heating.wlogic share/kivocore/README.md; do
  if [ -f "$prefix/$f" ]; then pass "installed $f"; else fail "missing $f"; fi
done
unit="$prefix/lib/systemd/system/kivocore.service"

# The unit names the installed paths, and verifies with nothing to say (a warning counts).
grep -qx "ExecStart=$prefix/libexec/kivocore/kivocore-start" "$unit" && pass "ExecStart names the prefix" \
  || fail "ExecStart does not name $prefix"
if out=$(systemd-analyze verify "$unit" 2>&1) && [ -z "$out" ]; then
  pass "systemd-analyze verify"
else
  fail "systemd-analyze verify: $out"
fi
grep -q '^PrivateDevices=' "$unit" && fail "the unit must not set PrivateDevices=" || pass "no PrivateDevices="
grep -q '^ProtectClock=' "$unit" && fail "the unit must not set ProtectClock= (set_clock=1)" || pass "no ProtectClock="

# help: every setting of the start script's list, exit 0, nothing written.
empty=$(mktemp -d "$work/help-XXXXXX")
if (cd "$empty" && "$prefix/bin/KivoController" help >"$work/help.txt"); then pass "help exits 0"; else fail "help status"; fi
[ -z "$(ls -A "$empty")" ] && pass "help wrote nothing" || fail "help wrote into its folder: $(ls -A "$empty")"
names=$(sed -n 's/^for name in \(.*\); do$/\1/p' "$prefix/libexec/kivocore/kivocore-start")
[ -n "$names" ] || fail "no setting names in the start script"
for n in daemon filename $names; do
  grep -q "^  $n=" "$work/help.txt" || fail "help does not list $n"
done
pass "help lists every setting"

if [ -d /run/systemd/system ]; then
  echo "systemd runs here: the smoke run through the unit's settings is left to systemctl"
  [ "$failures" -eq 0 ] && exit 0 || exit 1
fi

# The smoke run: an environment file as an installation writes it (loopback settings), the
# unit's working directory replaced by a temporary one, the unit's own ExecStart.
envfile="$work/kivocore.env"
loopback_settings >"$envfile"
start=$(sed -n 's/^ExecStart=//p' "$unit")
state="$work/state"
mkdir -m 0700 "$state"
(cd "$state" && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ASAN_OPTIONS="${ASAN_OPTIONS:-}" \
   sh -c 'set -a; . "$1"; set +a; exec "$2"' _ "$envfile" "$start" >"$work/service.log" 2>&1)
status=$?
[ "$status" -eq 0 ] && pass "the starter returns 0 (no notification socket: it forks the supervisor)" || fail "starter status $status"

worker_up=0
for i in $(seq 1 100); do
  if grep -q "KivoDaemon(.*): Started" "$work/service.log" && [ -f "$state/config.json" ]; then worker_up=1; break; fi
  sleep 0.1
done
[ "$worker_up" = 1 ] && pass "supervisor and worker up in the working directory" || fail "no worker: $(cat "$work/service.log")"
grep -q "Invalid setting" "$work/service.log" && fail "a setting was refused: $(grep 'Invalid setting' "$work/service.log")" \
  || pass "every setting accepted"
supervisor=$(sed -n 's/^KivoHealtDaemon(\([0-9]*\)): Started.*/\1/p' "$work/service.log" | head -1)
[ -n "$supervisor" ] || fail "no supervisor pid in the log"
# The program file the updater would replace is the installed one.
args=$(tr '\0' ' ' <"/proc/$supervisor/cmdline" 2>/dev/null || true)
case " $args " in
  *" daemon filename=$prefix/bin/KivoController "*" set_clock=0 "*) pass "daemon, the installed program file and the settings passed" ;;
  *) fail "supervisor arguments: $args" ;;
esac

# ExecStop: signal 34 to the main pid ends supervisor and worker.
kill -s 34 "$supervisor"
gone=0
for i in $(seq 1 150); do
  pgrep -x KivoController >/dev/null || { gone=1; break; }
  sleep 0.1
done
[ "$gone" = 1 ] && pass "signal 34 ends the service" || fail "still running after signal 34: $(pgrep -a KivoController)"
grep -q "Received signal: KIVO_SHUTDOWN_SIGNAL" "$work/service.log" && pass "shutdown logged" || fail "no shutdown line"

[ "$failures" -eq 0 ] || { echo "$failures failures"; cat "$work/service.log" | tail -20; exit 1; }
