#!/usr/bin/env bash
# A real loop over two controllers on one relaying `kivoctl serve`, each with an I/O-module
# simulator, in a namespace of their own (two veth ends with fixed MACs give two identities;
# everything on loopback). Controller A runs tools/examples/io-loop-sensor.wlogic: its
# AnalogInput reads the module's Pt1000, its DigitalOutput lights the overheat lamp on A's
# module above 60 C, and a DecimalOutput publishes the temperature as a shared point bound to
# the DecimalInput of tools/examples/io-loop-pump.wlogic on B, which runs B's boost pump
# below 40 C. Checked:
#  - the AnalogInput's sensor type reaches module A's settings as its input type;
#  - a reading at A's module reaches B's pump (and A's lamp), both ways; the figures of
#    the path module A -> A's logic -> B's logic -> module B are printed (median, worst);
#  - A's hardware service stopped and started while the application runs: the input falls
#    to its error value (0 C, the pump runs), then the reading resumes; the same for A's
#    point service (the binding comes back from A's files), then B's hardware and point
#    services; no sanitizer report.
# KIVO_LOOP_CHANGES=N times N changes (6); KIVO_LOOP_ONLY=1 stops after the figures.
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"
enter_test_namespace "$0" "$@"
source "$(dirname "$0")/kivoctl_common.bash"

CTL="$KIVO_BINARY_DIR/tools/kivoctl"
SIM="$KIVO_BINARY_DIR/tools/iomodule-sim"
[ -x "$CTL" ] && [ -x "$SIM" ] || { echo "FAIL: no kivoctl or iomodule-sim in $KIVO_BINARY_DIR/tools"; exit 1; }
# eth0 comes from the namespace helper (A's identity); eth1 gives B its own.
ip link add eth1 address 02:00:00:00:00:02 type veth peer name peer1
ip link set eth1 up

work=$(new_workdir)
declare -A pids
cleanup() {
  exec 5>&- 6>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  stop_serve
  if [ "${KIVO_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

PORT=18097
LISTEN="127.0.0.1:$PORT"
KEYS="$work/keys"
HARDWARE_APP=0efaeefa-135f-487b-aea1-4067078e4d5f
Z2UR_APP=ff302c25-6989-428a-8e10-e1052796185b
EXAMPLES="$KIVO_SOURCE_DIR/tools/examples"
SENSOR_APP=3d1f0b6e-8a2c-4c5d-9e7f-1a2b3c4d5e01
PUMP_APP=3d1f0b6e-8a2c-4c5d-9e7f-1a2b3c4d5e11
SUPPLY_OUT=3d1f0b6e-8a2c-4c5d-9e7f-1a2b3c4d5e05  # A's DecimalOutput: its point id
SUPPLY_IN=3d1f0b6e-8a2c-4c5d-9e7f-1a2b3c4d5e12   # B's DecimalInput
# Pt1000 resistances: 1000 ohm 0 C, 1194 ohm 50 C, 1270.7 ohm 70 C.
start_serve
wait_for 20 test -S "$KEYS/kivoctl.sock" || { echo "FAIL: no control socket"; exit 1; }

# Module A: an analogue input (id 0, channel 1) starting at 50 C and a digital output (id 1);
# module B: a digital output (id 0).
mkfifo "$work/simA.in" "$work/simB.in"
"$SIM" --peripherals AI,DO --set 0=1194 --state "$work/simA.json" --link "$work/lineA" <"$work/simA.in" \
  >"$work/simA.log" 2>&1 &
pids[simA]=$!
exec 5>"$work/simA.in"
"$SIM" --peripherals DO --state "$work/simB.json" --link "$work/lineB" <"$work/simB.in" >"$work/simB.log" 2>&1 &
pids[simB]=$!
exec 6>"$work/simB.in"

declare -A index=([A]=0 [B]=1) app=([A]="$SENSOR_APP io-loop-sensor" [B]="$PUMP_APP io-loop-pump")
for n in A B; do
  d="$work/$n"
  mkdir -p "$d/certs" "$d/Logics/apps"
  cp "$KEYS/$SERVICE_KEY.public" "$d/certs/"
  read -r id file <<<"${app[$n]}"
  cp "$EXAMPLES/$file.wlogic" "$d/Logics/apps/$id.wlogic"
  controller_config "$d/config.json" "${index[$n]}" "io-${n,,}" "io loop test"
done
start() {  # start NAME
  local d="$work/$1" i=${index[$1]}
  (cd "$d" && exec "$KIVO_BIN" interface="eth$i" hardware_port="$work/line$1" cloud_host=127.0.0.1 \
    cloud_port=$PORT dns=127.0.0.1:53 ntp=127.0.0.1:123 download_url=https://127.0.0.1 cert_url=https://127.0.0.1 \
    set_clock=0 shelly_port=$((18181 + i))) </dev/null >>"$d/ctl.log" 2>&1 &
  pids[$1]=$!
}
call() {  # call NAME [--sign] SESSION METHOD JSON
  local n=$1
  shift
  "$CTL" call --to "io-${n,,}" --keys "$KEYS" --timeout 20 "$@"
}
value_of() {  # value_of NAME ID: the point's value as kivoctl points lists it
  "$CTL" points --to "io-${1,,}" --keys "$KEYS" --timeout 20 2>/dev/null |
    "$PY" -c 'import json,sys
for l in sys.stdin:
    p = json.loads(l)
    if p["id"] == sys.argv[1]: print(p["value"])' "$2"
}
is_value() { [ "$(value_of "$1" "$2")" = "$3" ]; }
wait_value() { wait_for "$4" is_value "$1" "$2" "$3"; }  # wait_value NAME ID VALUE SECONDS
# The last value module M took from its controller for peripheral ID ("" when none yet).
module_value() {
  "$PY" -c '
import json, sys
last = ""
for line in open(sys.argv[1]):
    try: e = json.loads(line)
    except ValueError: continue
    if e.get("event") == "value" and e.get("from") == "controller" and e.get("id") == int(sys.argv[2]):
        last = json.dumps(e["value"])
print(last)' "$work/sim$1.log" "$2"
}
is_module() { [ "$(module_value "$1" "$2")" = "$3" ]; }
wait_module() { wait_for "$4" is_module "$1" "$2" "$3"; }  # wait_module M ID VALUE SECONDS
service() {  # service NAME disable|enable APP
  call "$1" Services "$2" "{\"id\":\"$3\"}" >/dev/null || fail "$2 $3 on $1"
}
restart() {  # restart NAME APP: stopped, a moment, started again
  service "$1" disable "$2"
  sleep 2
  service "$1" enable "$2"
}
set_input() { echo "{\"cmd\":\"set\",\"id\":0,\"value\":$1}" >&5; }

listed() {  # listed NAME...: connected, identified, and had its heartbeat
  "$CTL" list --keys "$KEYS" >"$work/list.json" 2>/dev/null || return 1
  local n
  for n in "$@"; do grep -F "\"name\":\"io-${n,,}\"" "$work/list.json" | grep -qv '"last_heartbeat":null' || return 1; done
}
start A
start B
wait_for 90 listed A B && pass "both controllers connected to one serve" || fail "list: $(cat "$work/list.json")"
ok=0
for i in $(seq 1 30); do
  call A Z2UR SetBindings "{\"list\":[{\"initiator\":\"$SUPPLY_OUT\",\"list\":[{\"id\":\"$SUPPLY_IN\",\"mode\":1}]}]}" \
    >"$work/bind.txt" 2>&1 && { ok=1; break; }
  sleep 1
done
[ $ok = 1 ] && pass "A's published supply point bound to B's input" || fail "SetBindings on A: $(cat "$work/bind.txt")"

wait_value B "$SUPPLY_IN" 50.0000 40 && pass "module A's 50 C reached B's input point" \
  || fail "B's input: $(value_of B "$SUPPLY_IN")"
[ "$(module_value B 0)" != true ] && pass "at 50 C B's pump is off" || fail "B's pump ran at 50 C"
# The AnalogInput's sensor type (Pt1000) sets the module's input type 1 through the settings
# synchronisation: module A's own copy of its settings shows it.
lead_is() { [ "$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["peripherals"][0]["lead"])' "$work/simA.json" 2>/dev/null)" = "$1" ]; }
wait_for 20 lead_is 1 && pass "the Pt1000's input type reached module A" || fail "module A's input type: $(cat "$work/simA.json")"

set_input 1270.7
wait_module A 1 true 15 && pass "70 C lit A's overheat lamp on module A" || fail "A's lamp: $(module_value A 1)"
wait_value B "$SUPPLY_IN" 70.0000 15 && pass "70 C reached B" || fail "B's input after 70 C: $(value_of B "$SUPPLY_IN")"
set_input 1194
wait_module A 1 false 15 && pass "back at 50 C the lamp is off" || fail "A's lamp after 50 C: $(module_value A 1)"

# The whole path, several times each way: module A's input -> A's logic -> the point -> B's
# logic -> module B's output. Timed here from the write of the reading to the value event.
"$PY" - "$work/simA.in" "$work/simB.log" "${KIVO_LOOP_CHANGES:-6}" >"$work/latency.txt" <<'PY' || fail "the loop did not close: $(cat "$work/latency.txt")"
import json, sys, time
fifo, log, changes = sys.argv[1], sys.argv[2], int(sys.argv[3])
out = open(fifo, "w")
def pump_events():
    n = []
    for line in open(log):
        try: e = json.loads(line)
        except ValueError: continue
        if e.get("event") == "value" and e.get("from") == "controller" and e.get("id") == 0:
            n.append(e["value"])
    return n
times = []
for i in range(changes):
    want = i % 2 == 0            # 0 C runs the pump, 50 C stops it
    time.sleep(1.2)  # past the point's 500 ms pace since the last change, so this one goes at once
    before = len(pump_events())
    out.write(json.dumps({"cmd": "set", "id": 0, "value": 1000 if want else 1194}) + "\n")
    out.flush()
    t0 = time.monotonic()
    while True:
        ev = pump_events()
        if len(ev) > before and ev[-1] == want:
            times.append((time.monotonic() - t0) * 1000)
            break
        if time.monotonic() - t0 > 15:
            print("no pump change %d" % i); sys.exit(1)
        time.sleep(0.005)
times.sort()
print("module A input -> module B output: median %.0f ms, 90%% %.0f ms, worst %.0f ms over %d changes" %
      (times[len(times) // 2], times[len(times) * 9 // 10], times[-1], len(times)))
PY
cat "$work/latency.txt"
grep -q median "$work/latency.txt" && pass "the loop closed both ways, every change"
# bench/io_loop.sh wants the figures alone.
if [ "${KIVO_LOOP_ONLY:-}" = 1 ]; then finish; fi

# A's hardware service stops under the running application: the input reads nothing (its
# error value 0 C is what A publishes, so B's pump runs); started again, 50 C resumes.
service A disable "$HARDWARE_APP"
wait_value B "$SUPPLY_IN" 0.0000 15 && pass "A without its hardware service publishes 0 C" \
  || fail "B's input while A's hardware is stopped: $(value_of B "$SUPPLY_IN")"
wait_module B 0 true 15 && pass "and B's pump runs" || fail "B's pump: $(module_value B 0)"
service A enable "$HARDWARE_APP"
wait_value B "$SUPPLY_IN" 50.0000 40 && pass "A's hardware service back: 50 C resumes at B" \
  || fail "B's input after A's hardware restart: $(value_of B "$SUPPLY_IN")"
wait_module B 0 false 15 && pass "and B's pump stops" || fail "B's pump after the restart: $(module_value B 0)"
set_input 1270.7
wait_module A 1 true 15 && pass "A's lamp follows module A again" || fail "A's lamp after the restart: $(module_value A 1)"

# A's point service stops and starts: the block registers its point again, the binding
# comes back from A's files and B gets the next reading.
restart A "$Z2UR_APP"
set_input 1000
wait_value B "$SUPPLY_IN" 0.0000 40 && pass "after A's point service restart B gets A's readings" \
  || fail "B's input after A's point restart: $(value_of B "$SUPPLY_IN")"
set_input 1194
wait_value B "$SUPPLY_IN" 50.0000 40 && pass "and the next one" || fail "B after the second reading: $(value_of B "$SUPPLY_IN")"

# B's hardware and point services stop and start under B's running application: the pump
# follows A's readings again.
restart B "$HARDWARE_APP"
set_input 1000
wait_module B 0 true 40 && pass "after B's hardware restart the pump follows A's 0 C" || fail "B's pump: $(module_value B 0)"
restart B "$Z2UR_APP"
set_input 1194
wait_module B 0 false 90 && pass "after B's point service restart the pump follows A's 50 C" \
  || fail "B's pump after B's point restart: $(module_value B 0)"

for n in A B; do kill -TERM "${pids[$n]}" 2>/dev/null || true; wait "${pids[$n]}" 2>/dev/null || true; unset "pids[$n]"; done
if grep -l "ERROR: AddressSanitizer\|runtime error" "$work/A/ctl.log" "$work/B/ctl.log"; then
  fail "sanitizer report"
else
  pass "no sanitizer report in either controller"
fi
finish
