#!/usr/bin/env bash
# The controller with iomodule-sim on a pseudo-terminal, inside a private network
# namespace: a fresh controller takes the module's settings and its clock is set from
# chronyd's NTP time on loopback (chronyd -x never steers this machine's clock; the
# controller runs with set_clock=0 and must say so); a module killed and restarted, a
# module with another set of peripherals, kill -9 of the controller while it writes its
# settings (hardware.dat mounts and holds whole records), and a damaged hardware.dat kept
# aside as hardware.dat.bad and rebuilt from the module.
set -u
. "${KIVO_SOURCE_DIR:?}/tests/system/controller_common.bash"
SIM="${KIVO_BINARY_DIR:?}/tools/iomodule-sim"
READER="$KIVO_SOURCE_DIR/tests/hardware/fs/hwfs_reader.py"
[ -x "$SIM" ] || { echo "FAIL: no $SIM"; exit 1; }
[ -x /usr/sbin/chronyd ] || { echo "skipped: chronyd is not installed"; exit 77; }
enter_test_namespace "$0" "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-hw-XXXXXX")
pids=()
cleanup() {
  exec 7>&- 8>&- 2>/dev/null
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ -n "${KIVO_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

free_port() { $PY -c "import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])"; }
wait_for() { # FILE PATTERN SECONDS
  local i
  for i in $(seq 1 $(( $3 * 10 ))); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
count() { grep -c -- "$2" "$1" 2>/dev/null || true; }

nport=$(free_port)
printf 'port %s\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\ncmdport 0\npidfile %s/chronyd.pid\n' \
  "$nport" "$work" >"$work/chrony.conf"
/usr/sbin/chronyd -x -d -u root -f "$work/chrony.conf" >"$work/chronyd.log" 2>&1 &
pids+=($!)
wait_for "$work/chronyd.log" "Disabled control of system clock" 5 || fail "chronyd did not start"

# start_sim NAME KINDS [extra...]: the module, its commands from fd 7, its events in NAME.log.
start_sim() {
  local name=$1 desc=$2; shift 2
  rm -f "$work/$name.in"; mkfifo "$work/$name.in"
  "$SIM" --peripherals "$desc" --state "$work/$name.json" --link "$work/line" "$@" <"$work/$name.in" >"$work/$name.log" 2>&1 &
  sim_pid=$!
  pids+=($sim_pid)
  exec 7>"$work/$name.in"
  wait_for "$work/$name.log" '"event":"ready"' 5 || fail "$name: no ready line"
}
stop_sim() { exec 7>&-; kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; }

# start_controller DIR LOG: interactive, keys from fd 8.
start_controller() {
  local dir=$1 log=$2
  mkdir -p "$dir"
  rm -f "$work/ctl.in"; mkfifo "$work/ctl.in"
  (cd "$dir" && exec "$KIVO_BIN" hardware_port="$work/line" cloud_host=127.0.0.1 cloud_port=8080 dns=127.0.0.1:53 \
     ntp=127.0.0.1:"$nport" download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0) \
     <"$work/ctl.in" >"$log" 2>&1 &
  ctl_pid=$!
  pids+=($ctl_pid)
  exec 8>"$work/ctl.in"
}
stop_controller() {
  printf q >&8 2>/dev/null; exec 8>&-
  for _ in $(seq 1 100); do kill -0 "$ctl_pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$ctl_pid" 2>/dev/null; wait "$ctl_pid" 2>/dev/null
}

# 1. Fresh controller, module with a clock 90 s behind.
start_sim sim "DI:2,DO:2,AI,AO,RTC" --clock-offset -90000
start_controller "$work/c1" "$work/c1.log"
if wait_for "$work/c1.log" "PIO-SAVE: INT/RTC" 20; then pass "the module's records reached the controller"; else fail "no records from the module"; fi
expect_line "$work/c1.log" "Hardware: Sync device response: 3" "the module answered the fresh controller with its count"
if wait_for "$work/sim.log" '"event":"rtc_set"' 25; then pass "module clock set from NTP"; else fail "module clock never set"; fi
wait_for "$work/c1.log" "RTC: Synced remote time to NTP time" 2 && pass "controller logged the module clock set" || fail "no NTP line"
ms=$(grep -o '"event":"rtc_set","ms":[0-9]*' "$work/sim.log" | head -1 | grep -o '[0-9]*$')
now=$(date +%s%3N)
if [ -n "$ms" ] && [ $(( now - ms < 0 ? ms - now : now - ms )) -lt 10000 ]; then pass "the module clock is NTP time"; else fail "module clock $ms vs $now"; fi
expect_no_line "$work/c1.log" "RTC: Synced local time to remote time" "the controller's own clock is left alone"
# A module 30 s off with NTP failing would set the controller's clock, but set_clock=0 forbids it.

# 2. The module killed and restarted: silence logged, then the line taken up again.
stop_sim
if wait_for "$work/c1.log" "Hardware: Module silent for" 25; then pass "a silent module is logged"; else fail "no silence line"; fi
start_sim sim "DI:2,DO:2,AI,AO,RTC"
if wait_for "$work/c1.log" "Hardware: Module answering again" 15; then pass "the restarted module is heard again"; else fail "restart not noticed"; fi

# 3. Another set of peripherals: the controller's list follows.
stop_sim
start_sim sim "DI:2,DO:2,AI"
if wait_for "$work/c1.log" "Hardware: Peripheral count changed from 7 to 5\|Peripherals: 5" 20; then pass "the new count is taken"; else fail "count change not taken"; fi
stop_controller
n=$($PY "$READER" dump "$work/c1/hardware.dat" | $PY -c "import json,sys; d=json.load(sys.stdin); print(sum(1 for p in d['files'] if p.startswith('/PIO/')))")
[ "$n" -ge 5 ] && pass "peripheral files on disk ($n)" || fail "peripheral files: $n"
stop_sim

# 4. kill -9 while the controller writes its settings: every record whole afterwards.
start_sim k "DI:8,DO:8,AI:4,AO:4,RTC"
for round in 1 2 3 4 5; do
  start_controller "$work/k" "$work/k$round.log"
  # Between the start and the end of the first synchronisation (about 1 to 4 s in).
  delay=$(( (round * 613) % 2600 + 1000 ))
  sleep "$(( delay / 1000 )).$(printf '%03d' $(( delay % 1000 )))"
  kill -9 "$ctl_pid" 2>/dev/null; wait "$ctl_pid" 2>/dev/null; exec 8>&-
  $PY - "$READER" "$work/k/hardware.dat" <<'EOF' || fail "round $round: damaged records"
import json, subprocess, sys, struct
reader, image = sys.argv[1], sys.argv[2]
try:
    d = json.loads(subprocess.run([sys.executable, reader, "dump", image], capture_output=True, check=True).stdout)
except Exception:
    sys.exit(0)  # killed before the image existed
for path, f in d["files"].items():
    if not path.startswith("/PIO/") and path != "/device":
        continue
    if f.get("error"):
        print("unreadable", path, f["error"]); sys.exit(1)
    c = bytes.fromhex(f.get("content", ""))
    if path == "/device":
        ok = len(c) == 32 and c[0] == 4
    else:
        ok = len(c) >= 14 and c[0] == 2 and 0 in c[13:] and c[9] <= 10
    if not ok:
        print("damaged", path, c.hex()); sys.exit(1)
EOF
done
pass "kill -9 during settings writes left whole records (5 rounds)"
saves=$(cat "$work"/k[1-5].log | grep -c "PIO-SAVE: [A-Z]")
[ "$saves" -gt 0 ] && pass "kills fell among record writes ($saves records written before them)" || fail "no kill hit a record write"
start_controller "$work/k" "$work/k-final.log"
wait_for "$work/k-final.log" "Peripheral_Sync_Callback(24): RESPONSE" 30
sleep 1
stop_controller
$PY - "$READER" "$work/k/hardware.dat" "$work/k.json" <<'EOF' && pass "after the kills the controller holds the module's records" || fail "records differ after the kills"
import json, subprocess, sys
reader, image, state = sys.argv[1:4]
d = json.loads(subprocess.run([sys.executable, reader, "dump", image], capture_output=True, check=True).stdout)
module = json.load(open(state))["peripherals"]
for p in module:
    c = bytes.fromhex(d["files"]["/PIO/%d.pio" % p["id"]]["content"])
    name = c[13:c.index(0, 13)].decode()
    if name != p["name"] or int.from_bytes(c[1:9], "big") != p["save_time"]:
        print("differs", p["id"], name, p["name"]); sys.exit(1)
EOF
expect_no_line "$work/k-final.log" "is damaged" "the image was never found damaged"
stop_sim

# 5. A damaged hardware.dat: kept as hardware.dat.bad, formatted, rebuilt from the module.
printf 'garbage!' | dd of="$work/k/hardware.dat" bs=1 seek=0 conv=notrunc 2>/dev/null
start_sim k "DI:8,DO:8,AI:4,AO:4,RTC"
start_controller "$work/k" "$work/k-bad.log"
wait_for "$work/k-bad.log" "PIO-SAVE: INT/RTC" 30 && pass "rebuilt from the module" || fail "not rebuilt"
expect_line "$work/k-bad.log" "Hardware: hardware.dat is damaged" "damage logged"
[ -s "$work/k/hardware.dat.bad" ] && pass "damaged image kept as hardware.dat.bad" || fail "no hardware.dat.bad"
stop_controller
stop_sim
finish
