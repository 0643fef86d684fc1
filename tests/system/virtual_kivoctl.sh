#!/usr/bin/env bash
# Virtual devices end to end, the controller against kivoctl on loopback in a namespace of
# its own: a logic application with a published output point and an input point is a
# device of the model "Logics"; "list" shows both points; a "connect" made by JSON moves
# the output's value into the input block; the connection is in the device file and the
# device file survives a restart; hostile requests get their codes.
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"
source "$(dirname "$0")/kivoctl_common.bash"
enter_test_namespace "$0" "$@"

CTL="$KIVO_BINARY_DIR/tools/kivoctl"
[ -x "$CTL" ] || { echo "FAIL: no kivoctl at $CTL"; exit 1; }

work=$(new_workdir)
ctl_pid=""
stop_controller() {
  [ -n "$ctl_pid" ] || return 0
  printf q >&8 || true
  exec 8>&-
  wait_for 10 bash -c "! kill -0 $ctl_pid 2>/dev/null" || kill -9 "$ctl_pid" 2>/dev/null || true
  wait "$ctl_pid" 2>/dev/null || true
  ctl_pid=""
}
cleanup() {
  stop_serve
  [ -n "$ctl_pid" ] && kill "$ctl_pid" 2>/dev/null || true
  if [ "${KIVO_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

PORT=18091
LISTEN="127.0.0.1:$PORT"
KEYS="$work/keys"
APP=00000000-0000-4000-8000-0000000000e1
SESSION='STRING(Virtual)/UI8(0)'
mkdir -p "$work/ctl/certs" "$work/ctl/Logics/apps"
cat >"$work/ctl/Logics/apps/$APP.wlogic" <<JSON
{"version":4,"file":{"uuid":"$APP","version":0,"name":"Pumps","block":[
 {"id":1,"type":708,"uuid":"00000000-0000-4000-8000-0000000e0001","constant":{"Value":"42.5"}},
 {"id":2,"type":5,"uuid":"00000000-0000-4000-8000-0000000e0002","constant":{"Name":"Speed","Scope":4},
  "input":[{"type":"DEC","name":"Value","block":1,"output":"Decimal"}]},
 {"id":3,"type":4,"uuid":"00000000-0000-4000-8000-0000000e0003","constant":{"Name":"Demand","Scope":4}},
 {"id":4,"type":5,"uuid":"00000000-0000-4000-8000-0000000e0004","constant":{"Name":"Echo","Scope":3},
  "input":[{"type":"DEC","name":"Value","block":3,"output":"Value"}]}]}}
JSON

start_controller() {
  local fifo="$work/ctl.fifo"
  rm -f "$fifo"
  mkfifo "$fifo"
  (cd "$work/ctl" && exec "$KIVO_BIN" cloud_host=127.0.0.1 cloud_port=$PORT dns=127.0.0.1:53 ntp=127.0.0.1:123 \
    download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0) <"$fifo" >>"$work/ctl.log" 2>&1 &
  ctl_pid=$!
  exec 8>"$fifo"
}
point() {  # point LISTFILE NAME MEMBER: a member of the named point of the application's device
  "$PY" -c '
import json, sys
doc = json.load(open(sys.argv[1]))
for d in doc["data"]:
    if d["id"] == sys.argv[2]:
        for p in d["points"]:
            if p["name"] == sys.argv[3]: print(json.dumps(p[sys.argv[4]]))' "$1" "$APP" "$2" "$3"
}

start_serve
cp "$KEYS/$SERVICE_KEY.public" "$work/ctl/certs/"
start_controller
wait_for 40 grep -q "VirtualManager_InitializeGlobal: 0" "$work/ctl.log" && pass "the manager started" \
  || fail "no manager: $(grep VirtualManager "$work/ctl.log" | head -3)"

listed() { call "$SESSION" list >"$work/list.json"; }
wait_for 40 listed || true
cat "$work/list.json"
[ "$(point "$work/list.json" Speed direction)" = 1 ] && pass "Speed is a push point" || fail "Speed"
[ "$(point "$work/list.json" Demand direction)" = 0 ] && pass "Demand is a pull point" || fail "Demand"
"$PY" -c 'import json,sys; d=[x for x in json.load(open(sys.argv[1]))["data"] if x["id"]==sys.argv[2]][0]
assert d["type"]=="process" and d["model"]=="Logics", d' "$work/list.json" "$APP" && pass "device of the Logics model" \
  || fail "device"

call "$SESSION" connect "{\"src\":\"$APP.Speed\",\"dst\":\"$APP.Demand\"}" >"$work/c.json" && pass "connect answered 0" \
  || fail "connect: $(cat "$work/c.json")"
moved() { call "$SESSION" list >"$work/list2.json" && [ "$(point "$work/list2.json" Echo value)" = '"DOUBLE(42.5000)"' ]; }
wait_for 20 moved && pass "the connection moved 42.5 into Demand and on to Echo" \
  || fail "not moved: $(cat "$work/list2.json")"
grep -q "\"Speed>$APP.Demand\"" "$work/ctl/virtual/$APP.json" && pass "the device file holds the connection" \
  || fail "device file: $(cat "$work/ctl/virtual/$APP.json")"

set +e
call "$SESSION" connect "{\"src\":\"$APP.Speed\",\"dst\":\"$APP.Demand\"}" >"$work/c2.json"; rc1=$?
call "$SESSION" connect '{"src":"../../etc/passwd","dst":"x"}' >"$work/c3.json"; rc2=$?
call "$SESSION" create '{"model":"Nope","data":{}}' >"$work/c4.json"; rc3=$?
set -e
grep -q '"code":1' "$work/c2.json" && [ $rc1 = 1 ] && pass "a second connect answers 1" || fail "repeat: $(cat "$work/c2.json")"
grep -q '"code":-2' "$work/c3.json" && [ $rc2 = 1 ] && pass "a path as source is refused" || fail "$(cat "$work/c3.json")"
grep -q '"code":-2' "$work/c4.json" && [ $rc3 = 1 ] && pass "an unknown model answers -2" || fail "$(cat "$work/c4.json")"

# Restarted, the application's device gets its connection back from the file.
stop_controller
start_controller
wait_for 40 grep -q "$APP: 1 new connections made" "$work/ctl.log" && pass "the connection came back" \
  || fail "no connection after the restart"
stop_controller
[ "$failures" = 0 ] || exit 1
echo "all virtual device checks passed"
