#!/usr/bin/env bash
# Smart plugs end to end: the controller, kivoctl as its central service and shelly-sim
# (a plug on 127.0.0.2:80 and an input switch at 127.0.0.3), all on loopback in a network
# namespace of the test's own:
#  - a template device file is adopted under a new id; both devices are listed with their points;
#  - a logic application's BOOL output, connected by JSON to the plug's "Output", switches it on;
#  - the switch's button presses arrive as callbacks (200) and move "Button1", which,
#    connected by JSON to the plug, switches it off; the same callback from another
#    address is answered 400 and moves nothing;
#  - malformed and oversized requests on 8181 are answered 400 and the server goes on;
#  - the plug unreachable: the switch fails in the log, the controller goes on; the plug back:
#    the next change switches it.
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"
source "$(dirname "$0")/kivoctl_common.bash"
enter_test_namespace "$0" "$@"

CTL="$KIVO_BINARY_DIR/tools/kivoctl"
SIM="$KIVO_BINARY_DIR/tools/shelly-sim"
[ -x "$CTL" ] && [ -x "$SIM" ] || { echo "FAIL: no kivoctl or shelly-sim in $KIVO_BINARY_DIR/tools"; exit 1; }

work=$(new_workdir)
ctl_pid="" sim_pid="" other_pid=""
cleanup() {
  stop_serve
  for p in $ctl_pid $sim_pid $other_pid; do kill "$p" 2>/dev/null || true; done
  if [ "${KIVO_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

PORT=18092
LISTEN="127.0.0.1:$PORT"
KEYS="$work/keys"
APP=00000000-0000-4000-8000-0000000005e1
I4=5e11e000-0000-4000-8000-0000000000a4
SESSION='STRING(Virtual)/UI8(0)'
mkdir -p "$work/ctl/certs" "$work/ctl/Logics/apps" "$work/ctl/Shelly/devices"
cat >"$work/ctl/Logics/apps/$APP.wlogic" <<JSON
{"version":4,"file":{"uuid":"$APP","version":0,"name":"Lights","block":[
 {"id":1,"type":708,"uuid":"00000000-0000-4000-8000-0000005e0001","constant":{"Value":"true"}},
 {"id":2,"type":3,"uuid":"00000000-0000-4000-8000-0000005e0002","constant":{"Name":"Lamp","Scope":4},
  "input":[{"type":"BOOL","name":"Value","block":1,"output":"Boolean"}]}]}}
JSON
echo '{"name":"Desk","type":"SHPLG-S","ip":"127.0.0.2"}' >"$work/ctl/Shelly/devices/desk.json"
echo '{"name":"Hall","type":"SNSN-0024X","ip":"127.0.0.3"}' >"$work/ctl/Shelly/devices/$I4.json"

# The simulators read JSON commands from fifos 6 (plug and switch) and 5 (a stranger).
mkfifo "$work/sim.in" "$work/other.in"
"$SIM" --plug 127.0.0.2 --i4 127.0.0.3 --ref "$I4" <"$work/sim.in" >"$work/sim.log" 2>&1 &
sim_pid=$!
exec 6>"$work/sim.in"
"$SIM" --i4 127.0.0.9 --ref "$I4" <"$work/other.in" >"$work/other.log" 2>&1 &
other_pid=$!
exec 5>"$work/other.in"
wait_for 10 grep -q '"event":"ready"' "$work/sim.log" || { echo "FAIL: simulator: $(cat "$work/sim.log")"; exit 1; }

start_serve
cp "$KEYS/$SERVICE_KEY.public" "$work/ctl/certs/"
mkfifo "$work/ctl.fifo"
(cd "$work/ctl" && exec "$KIVO_BIN" cloud_host=127.0.0.1 cloud_port=$PORT dns=127.0.0.1:53 ntp=127.0.0.1:123 \
  download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0) <"$work/ctl.fifo" >>"$work/ctl.log" 2>&1 &
ctl_pid=$!
exec 8>"$work/ctl.fifo"
wait_for 40 grep -q "Shelly2Server_InitializeGlobal: 0" "$work/ctl.log" && pass "the smart-plug server started" \
  || fail "no server: $(grep -a Shelly2Server "$work/ctl.log" | head -3)"
expect_line "$work/ctl.log" "TCPServer_Listen(8181);" "listening on 8181"

PLUG=$(ls "$work/ctl/Shelly/devices" | grep -v "^$I4" | sed -n 's/\.json$//p')
[ ! -e "$work/ctl/Shelly/devices/desk.json" ] && [ -n "$PLUG" ] && grep -q "\"id\": \"$PLUG\"" \
  "$work/ctl/Shelly/devices/$PLUG.json" && pass "the template became $PLUG.json" || fail "template: $(ls "$work/ctl/Shelly/devices")"

value() {  # value DEVICE POINT: the point's value text in a fresh "list"
  call "$SESSION" list >"$work/list.json" 2>/dev/null || return 1
  "$PY" -c '
import json, sys
for d in json.load(open(sys.argv[1]))["data"]:
    if d["id"] == sys.argv[2]:
        for p in d["points"]:
            if p["name"] == sys.argv[3]: print(p["value"])' "$work/list.json" "$1" "$2"
}
listed() { [ "$(value "$PLUG" Output)" = "BOOL(False)" ] && [ -n "$(value "$I4" Button4)" ] && [ -n "$(value "$APP" Lamp)" ]; }
wait_for 40 listed && pass "plug, switch and application are listed with their points" || fail "list: $(cat "$work/list.json")"
last_relay() { grep '"event":"relay"' "$work/sim.log" | tail -1; }
mark() { marked=$(grep -c '"event":"relay"' "$work/sim.log" || true); }
relayed() {  # relayed TURN: a relay request since the mark, the last one TURN
  [ "$(grep -c '"event":"relay"' "$work/sim.log" || true)" -gt "$marked" ] && last_relay | grep -q "\"turn\":\"$1\""
}

# The application's output switches the plug through a connection made by JSON.
call "$SESSION" connect "{\"src\":\"$APP.Lamp\",\"dst\":\"$PLUG.Output\"}" >/dev/null && pass "Lamp connected to the plug" \
  || fail "connect Lamp"
wait_for 10 bash -c "grep -q '\"turn\":\"on\".*\"request\":\"GET /relay/0?turn=on HTTP/1.1\"' '$work/sim.log'" \
  && pass "the application switched the plug on" || fail "no relay on: $(cat "$work/sim.log")"
call "$SESSION" disconnect "{\"src\":\"$APP.Lamp\",\"dst\":\"$PLUG.Output\"}" >/dev/null || true

# The switch's button presses: callbacks that move Button1, which drives the plug.
call "$SESSION" connect "{\"src\":\"$I4.Button1\",\"dst\":\"$PLUG.Output\"}" >/dev/null && pass "Button1 connected to the plug" \
  || fail "connect Button1"
press() { echo "{\"cmd\":\"press\",\"button\":1,\"event\":\"single_push\"}" >&6; }
answers() { grep -c "\"event\":\"answer\",\"status\":$1" "$work/sim.log" || true; }
press
wait_for 10 bash -c "[ \$(grep -c '\"status\":200' '$work/sim.log') -ge 1 ]" && pass "a press is answered 200" || fail "press: $(tail -3 "$work/sim.log")"
[ "$(value "$I4" Button1)" = "BOOL(True)" ] && pass "the press moved Button1" || fail "Button1: $(value "$I4" Button1)"
mark
press
wait_for 10 relayed off && pass "the second press switched the plug off" || fail "no off: $(tail -3 "$work/sim.log")"

# The same callback from another address changes nothing.
echo "{\"cmd\":\"press\",\"button\":1,\"event\":\"single_push\"}" >&5
wait_for 10 grep -q '"status":400' "$work/other.log" && pass "a callback from another address is answered 400" \
  || fail "stranger: $(cat "$work/other.log")"
sleep 1.5
[ "$(value "$I4" Button1)" = "BOOL(False)" ] && pass "and moved nothing" || fail "Button1 moved: $(value "$I4" Button1)"
expect_line "$work/ctl.log" "Shelly2Connection_HandleIncomming: -7" "the refusal is logged"

# Hostile requests on 8181.
before=$(answers 400)
echo '{"cmd":"raw","text":"POST /shelly/x HTTP/1.1\r\n\r\n"}' >&6
echo '{"cmd":"raw","text":"GET /shelly/Hall\r\n\r\n"}' >&6
big=$("$PY" -c 'print("GET /shelly/" + "A" * 6000)')
echo "{\"cmd\":\"raw\",\"text\":\"$big\"}" >&6
wait_for 10 bash -c "[ \$(grep -c '\"status\":400' '$work/sim.log') -ge $((before + 3)) ]" \
  && pass "malformed and oversized requests are answered 400" || fail "hostile: $(tail -4 "$work/sim.log")"

# The plug away and back.
echo '{"cmd":"plug","online":false}' >&6
press
wait_for 10 grep -q "Shelly2_PlugS_Result(127.0.0.2): [^0]" "$work/ctl.log" && pass "a switch while the plug is away fails in the log" \
  || fail "no failure: $(grep -a PlugS "$work/ctl.log" | tail -3)"
kill -0 "$ctl_pid" && pass "the controller goes on" || fail "the controller ended"
echo '{"cmd":"plug","online":true}' >&6
mark
press
wait_for 10 relayed off && pass "back, the plug is switched off by the next change" || fail "not back: $(tail -3 "$work/sim.log")"
mark
press
wait_for 10 relayed on && pass "and on by the one after" || fail "not back: $(tail -3 "$work/sim.log")"

printf q >&8
exec 8>&-
wait_for 20 bash -c "! kill -0 $ctl_pid 2>/dev/null" && wait "$ctl_pid" && pass "the controller ended cleanly on q" \
  || fail "end: $(tail -5 "$work/ctl.log")"
ctl_pid=""
echo '{"cmd":"quit"}' >&6
echo '{"cmd":"quit"}' >&5
[ "$failures" = 0 ] || exit 1
echo "all smart-plug checks passed"
