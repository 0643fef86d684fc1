#!/usr/bin/env bash
# vuzuvove-sim as a product (help, bad arguments, commands) and the controller with it on a
# pseudo-terminal inside a private network namespace: devices bind and get their files, a
# value set at a device reaches the controller, the line unplugged and back.
set -u
. "${KIVO_SOURCE_DIR:?}/tests/system/controller_common.bash"
SIM="${KIVO_BINARY_DIR:?}/tools/vuzuvove-sim"
[ -x "$SIM" ] || { echo "FAIL: no $SIM"; exit 1; }
enter_test_namespace "$0" "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-vz-XXXXXX")
pids=()
# Everything started here ends with the test, and so does its folder (KIVO_KEEP keeps it).
cleanup() {
  exec 7>&- 8>&- 2>/dev/null
  local p
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  if [ -z "${KIVO_KEEP:-}" ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

# The tool itself.
"$SIM" --help >"$work/help.txt" 2>&1 && grep -q -- '--devices N' "$work/help.txt" && pass "--help describes the options" ||
  fail "--help"
"$SIM" --devices 0 >/dev/null 2>&1; [ $? -eq 2 ] && pass "a bad device count is refused" || fail "--devices 0 accepted"
"$SIM" --devices >/dev/null 2>&1; [ $? -eq 2 ] && pass "an option without its value is refused" || fail "--devices alone"

mkfifo "$work/sim.in"
"$SIM" --devices 2 --peripherals 2 --link "$work/line" <"$work/sim.in" >"$work/sim.log" 2>&1 &
sim_pid=$!; pids+=($sim_pid)
exec 7>"$work/sim.in"
wait_for "$work/sim.log" '"event":"ready"' 5 && pass "ready line" || fail "no ready line"
echo 'not json' >&7
wait_for "$work/sim.log" '"event":"error"' 3 && pass "a malformed command is answered" || fail "no error event"

mkdir -p "$work/c1"; mkfifo "$work/ctl.in"
(cd "$work/c1" && exec "$KIVO_BIN" vuzuvove_port="$work/line" hardware_port="$work/none" $(loopback_settings)) \
  <"$work/ctl.in" >"$work/c1.log" 2>&1 &
ctl_pid=$!; pids+=($ctl_pid)
exec 8>"$work/ctl.in"

wait_for "$work/c1.log" "VuzuvOveNAPP_Start();" 15 && pass "the application started" || fail "no VuzuvOveNAPP_Start"
for _ in $(seq 1 150); do [ "$(grep -c '"event":"bound"' "$work/sim.log")" -ge 2 ] && break; sleep 0.1; done
[ "$(grep -c '"event":"bound"' "$work/sim.log")" -ge 2 ] && pass "both devices bound" || fail "devices not bound"
n=$(ls "$work/c1/VuzuvOve/"*.json 2>/dev/null | wc -l)
[ "$n" -eq 2 ] && pass "one file per device" || fail "$n device files"

echo '{"cmd":"set","device":0,"peripheral":0,"value":true}' >&7
wait_for "$work/c1.log" "VuzuvOvePeripheral_SetRemoteValue: BOOL(True)" 10 && pass "a device value reached the controller" ||
  fail "device value not seen"

echo '{"cmd":"unplug","on":true}' >&7
sleep 2
: >"$work/c1.log.mark"; before=$(grep -c "RX (" "$work/c1.log")
echo '{"cmd":"set","device":1,"peripheral":0,"value":true}' >&7
sleep 2
after=$(grep -c "RX (" "$work/c1.log")
[ "$after" -eq "$before" ] && pass "an unplugged line is silent" || fail "messages while unplugged"
echo '{"cmd":"unplug","on":false}' >&7
for _ in $(seq 1 100); do [ "$(grep -c 'VuzuvOvePeripheral_SetRemoteValue: BOOL(True)' "$work/c1.log")" -ge 2 ] && break; sleep 0.1; done
[ "$(grep -c 'VuzuvOvePeripheral_SetRemoteValue: BOOL(True)' "$work/c1.log")" -ge 2 ] && pass "the value arrives once plugged back" ||
  fail "value lost over the unplug"

echo '{"cmd":"quit"}' >&7
wait "$sim_pid"; rc=$?
[ $rc -eq 0 ] && grep -q '"event":"status"' "$work/sim.log" && pass "quit ends with a status line" || fail "quit: $rc"
printf q >&8 2>/dev/null; exec 8>&-
for _ in $(seq 1 100); do kill -0 "$ctl_pid" 2>/dev/null || break; sleep 0.1; done
expect_line "$work/c1.log" "VuzuvOveNAPP_Stop();" "the application stopped"
finish
