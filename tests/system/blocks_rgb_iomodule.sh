#!/usr/bin/env bash
# The RGB block end to end: a logic application with two RGB blocks runs in the
# controller beside the I/O-module simulator (its built-in lights "INT/Logo" and
# "INT/Knob"); the 16-byte values that reach the module are the ones the settings make:
#  - channel 0: effect 3, 2.5 s, 50 %, LED 1 "#FF8000", LED 2 "#01:02:03";
#  - channel 1: inputs from Constant blocks past every limit (effect 1e300, speed -7 s,
#    brightness 1e300): effect byte 0xFF, speed 0, brightness 0xFF;
# and a change of one input (the settings of its Constant block) sends the new value once.
set -u
. "${KIVO_SOURCE_DIR:?}/tests/system/controller_common.bash"
SIM="${KIVO_BINARY_DIR:?}/tools/iomodule-sim"
[ -x "$SIM" ] || { echo "FAIL: no $SIM"; exit 1; }
enter_test_namespace "$0" "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-rgb-XXXXXX")
pids=()
cleanup() {
  exec 7>&- 8>&- 2>/dev/null
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ -n "${KIVO_KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT
wait_for() {  # FILE PATTERN SECONDS
  local i
  for i in $(seq 1 $(( $3 * 10 ))); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

APP=00000000-0000-4000-8000-0000000001b5
mkdir -p "$work/ctl/Logics/apps"
cat >"$work/ctl/Logics/apps/$APP.wlogic" <<JSON
{"version":4,"file":{"uuid":"$APP","version":0,"name":"Lights","pulseInterval":0.2,"block":[
 {"id":1,"type":105,"uuid":"00000000-0000-4000-8000-0000000b0105",
  "constant":{"Channel":0,"Effect":3,"Speed":2.5,"Brightness":50,"Color_LED1":"#FF8000","Color_LED2":"#01:02:03"}},
 {"id":2,"type":708,"uuid":"00000000-0000-4000-8000-0000000b0708","constant":{"Value":"1e300"}},
 {"id":3,"type":708,"uuid":"00000000-0000-4000-8000-0000000b0709","persistent":{"Value":"-7"}},
 {"id":4,"type":105,"uuid":"00000000-0000-4000-8000-0000000b0106","constant":{"Channel":1,"Color_LED4":"#00FF00"},
  "input":[{"type":"DEC","name":"Effect","block":2,"output":"Decimal"},
           {"type":"DEC","name":"Speed","block":3,"output":"Decimal"},
           {"type":"DEC","name":"Brightness","block":2,"output":"Decimal"}]}]}}
JSON

mkfifo "$work/sim.in"
"$SIM" --peripherals DI:1,LOGO,KNOB --state "$work/sim.json" --link "$work/line" <"$work/sim.in" >"$work/sim.log" 2>&1 &
pids+=($!)
exec 7>"$work/sim.in"
wait_for "$work/sim.log" '"event":"ready"' 5 || fail "no ready line from the simulator"
mkfifo "$work/ctl.in"
(cd "$work/ctl" && exec "$KIVO_BIN" hardware_port="$work/line" cloud_host=127.0.0.1 cloud_port=8080 dns=127.0.0.1:53 \
   ntp=127.0.0.1:123 download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0) \
   <"$work/ctl.in" >"$work/ctl.log" 2>&1 &
pids+=($!)
exec 8>"$work/ctl.in"

ids() { $PY -c '
import json, sys
for line in open(sys.argv[1]):
    try: e = json.loads(line)
    except ValueError: continue
    if e.get("event") == "status" and e.get("name") == sys.argv[2]: print(e["id"]); break' "$work/sim.log" "$1"; }
echo '{"cmd":"status"}' >&7
wait_for "$work/sim.log" '"name":"INT/Knob"' 5 || fail "the simulator has no lights"
logo=$(ids INT/Logo)
knob=$(ids INT/Knob)
values() {  # values ID: the light values the module took from the controller, in order
  $PY -c '
import json, sys
for line in open(sys.argv[1]):
    try: e = json.loads(line)
    except ValueError: continue
    if e.get("event") == "value" and e.get("from") == "controller" and e.get("id") == int(sys.argv[2]):
        v = e["value"]
        print("".join(c for c in v[v.index("(") + 1:] if c in "0123456789abcdefABCDEF").lower())' "$work/sim.log" "$1"
}
want_logo="0309c47fff8000010203000000000000"
want_knob="ff0000ff00000000000000000000ff00"
wait_for "$work/sim.log" "\"id\":$knob,\"value\"" 30 || fail "no light value reached the module"
sleep 1
[ "$(values "$logo" | tail -1)" = "$want_logo" ] && pass "INT/Logo took $want_logo" \
  || fail "INT/Logo: $(values "$logo" | tr '\n' ' ')"
[ "$(values "$knob" | tail -1)" = "$want_knob" ] && pass "INT/Knob took $want_knob (every input saturated)" \
  || fail "INT/Knob: $(values "$knob" | tr '\n' ' ')"
[ "$(values "$logo" | wc -l)" = 1 ] && pass "one value while nothing changes" || fail "repeated: $(values "$logo" | wc -l)"

# Another speed through the Constant's settings: the application reloads and sends once.
printf '{"block":[{"uuid":"00000000-0000-4000-8000-0000000b0709","data":{"Value":"0.5"}}]}' \
  >"$work/ctl/Logics/apps/$APP.wlogic.settings"
printf q >&8
wait "${pids[1]}" 2>/dev/null
exec 8>&-
rm -f "$work/ctl.in"; mkfifo "$work/ctl.in"
(cd "$work/ctl" && exec "$KIVO_BIN" hardware_port="$work/line" cloud_host=127.0.0.1 cloud_port=8080 dns=127.0.0.1:53 \
   ntp=127.0.0.1:123 download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0) \
   <"$work/ctl.in" >"$work/ctl2.log" 2>&1 &
pids+=($!)
exec 8>"$work/ctl.in"
want_knob2="ff01f4ff00000000000000000000ff00"
for i in $(seq 1 150); do [ "$(values "$knob" | tail -1)" = "$want_knob2" ] && break; sleep 0.2; done
[ "$(values "$knob" | tail -1)" = "$want_knob2" ] && pass "the new speed reached the module: $want_knob2" \
  || fail "INT/Knob after the change: $(values "$knob" | tr '\n' ' ')"
printf q >&8
grep -q "ERROR: AddressSanitizer\|runtime error" "$work/ctl.log" "$work/ctl2.log" && fail "sanitizer report" || pass "no sanitizer report"
finish
