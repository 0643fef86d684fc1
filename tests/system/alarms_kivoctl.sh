#!/usr/bin/env bash
# An alarm end to end, the controller against kivoctl on loopback in a namespace of its own:
#  - a logic application whose alarm block (502, delay 12 s) takes its condition from a
#    Constant block that the application's settings drive; true from the start;
#  - under `kivoctl serve`: "STATE" and "ALARMING_DELAYED" at once, "ALARMING" after the
#    delay, and the notification "area/name: title larmar!" at the authentication
#    stand-in for each terminated recipient of "rights" (not the unterminated last one);
#  - `kivoctl alarms` lists it (table and --json); `kivoctl call Alarms Sign`/`Block`
#    change the state, the file and send the next updates; repeated and unknown requests
#    get their codes; the settings changed through "WPD" clear the condition.
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"
source "$(dirname "$0")/kivoctl_common.bash"
enter_test_namespace "$0" "$@"

CTL="$KIVO_BINARY_DIR/tools/kivoctl"
[ -x "$CTL" ] || { echo "FAIL: no kivoctl at $CTL"; exit 1; }

work=$(new_workdir)
ctl_pid=""
cleanup() {
  stop_serve
  [ -n "$ctl_pid" ] && kill "$ctl_pid" 2>/dev/null || true
  if [ "${KIVO_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

PORT=18085
LISTEN="127.0.0.1:$PORT"
KEYS="$work/keys"
APP=00000000-0000-4000-8000-0000000000a5
CONST=00000000-0000-4000-8000-00000000a708
ALARM=00000000-0000-4000-8000-00000000a502
R1=0b6f2d4e-1c3a-4e5f-8a7b-9c0d1e2f3a4b
R2=1c7a3e5f-2d4b-4f6a-9b8c-0d1e2f3a4b5c
R3=2d8b4f6a-3e5c-4a7b-8c9d-1e2f3a4b5c6d
NETWORK=7f3e1d2c-0b4a-4958-8a7b-6c5d4e3f2a10
FILE="$work/ctl/alarms/internal/$ALARM.json"
mkdir -p "$work/ctl/certs" "$work/ctl/Logics/apps"

cat >"$work/ctl/config.json" <<JSON
{"version":1,"id":"$DEVICE_ID","network":"UUID($NETWORK)","name":"Styr 1","area":"Hus A",
 "rights":"U-$R1#rwxsa;G-$R2#r----;U-$R3#rwxsa","location":""}
JSON
cat >"$work/ctl/Logics/apps/$APP.wlogic" <<JSON
{"version":4,"file":{"uuid":"$APP","version":0,"name":"Kylrum","pulseInterval":0.5,"storageInterval":60,"block":[
 {"id":1,"type":708,"uuid":"$CONST","persistent":{"Value":"false"}},
 {"id":2,"type":502,"uuid":"$ALARM","constant":{"Title":"Frysrum \"B\"","Description":"Rum 12","Delay":12},
  "input":[{"type":"BOOL","name":"State","output":"Boolean","block":1}]}]}}
JSON
settings() {  # settings VALUE: the settings document that sets the Constant's Value
  printf '{"block":[{"uuid":"%s","data":{"Value":"%s"}}]}' "$CONST" "$1"
}
settings true >"$work/ctl/Logics/apps/$APP.wlogic.settings"

flag() {  # flag MEMBER: the member of the alarm's file
  "$PY" -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))[sys.argv[2]]))' "$FILE" "$1"
}
updates() {  # the alarm functions of the "update" events in a log, in order
  "$PY" -c '
import json, sys
for line in open(sys.argv[1]):
    try: e = json.loads(line)
    except ValueError: continue
    b = e.get("body") if e.get("event") == "update" else None
    if isinstance(b, dict) and b.get("uuid") == sys.argv[2]: print(b["function"])' "$1" "$ALARM" | tr '\n' ' '
}

# ---- raised under serve --------------------------------------------------------------------
start_serve
cp "$KEYS/$SERVICE_KEY.public" "$work/ctl/certs/"
fifo="$work/ctl.fifo"
mkfifo "$fifo"
(cd "$work/ctl" && exec "$KIVO_BIN" cloud_host=127.0.0.1 cloud_port=$PORT dns=127.0.0.1:53 ntp=127.0.0.1:123 \
  download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0) <"$fifo" >>"$work/ctl.log" 2>&1 &
ctl_pid=$!
exec 8>"$fifo"
wait_for 40 grep -q '"first":"Hus A/Styr 1: Frysrum \\"B\\" larmar!"' "$work/serve.log" || true
expect_line "$work/ctl.log" "wAlarmsNAPP_Initialize: 0" "application 5 registered"
expect_line "$work/ctl.log" "wAlarm \"Frysrum \"B\"\" is registered." "the block registered its alarm"
expect_line "$work/ctl.log" "ALARMING DELAYED (12s): Frysrum \"B\"" "the delay is logged"
seen=$(updates "$work/serve.log")
[ "$seen" = "STATE ALARMING_DELAYED ALARMING " ] && pass "updates at kivoctl: $seen" || fail "updates: '$seen'"
for r in "$R1" "$R2"; do
  if grep '"event":"notification"' "$work/serve.log" | grep -F "\"recipient\":\"$r\"" |
    grep -qF '"first":"Hus A/Styr 1: Frysrum \"B\" larmar!","second":"Rum 12"'; then
    pass "notification to $r"
  else
    fail "no notification to $r"
  fi
done
grep '"event":"notification"' "$work/serve.log" | grep -qF "$R3" && fail "the unterminated entry was notified" \
  || pass "the unterminated rights entry gets nothing"
delayed_at=$(grep -m1 "ALARMING DELAYED" "$work/ctl.log" | cut -c12-19)
raised_at=$(grep -m1 "Auth_Client_SendNotification: " "$work/ctl.log" | cut -c12-19)
gap=$(( $(date -d "$raised_at" +%s) - $(date -d "$delayed_at" +%s) ))
[ "$gap" -ge 11 ] && [ "$gap" -le 14 ] && pass "raised ${gap}s after the condition" || fail "raised after ${gap}s"
[ "$(flag active)" = true ] && [ "$(flag path)" = '"Kylrum"' ] && pass "the file holds the raised alarm" \
  || fail "file: $(cat "$FILE")"

# The rest goes through the running serve (its control socket): no reconnect between calls.
# Updates are events of the serve; `since N` is the serve's log after its first N lines.
mark() { wc -l <"$work/serve.log"; }
since() { tail -n +$(($1 + 1)) "$work/serve.log" >"$work/since.log"; echo "$work/since.log"; }
updates_after() {  # updates_after MARK EXPECTED: waits up to 5 s for exactly these updates
  local m=$1 want=$2 i got=""
  for i in $(seq 1 50); do
    got=$(updates "$(since "$m")")
    [ "$got" = "$want" ] && break
    sleep 0.1
  done
  echo "$got"
}

# ---- listed, signed and blocked through kivoctl --------------------------------------------
"$CTL" alarms --keys "$KEYS" --timeout 60 >"$work/table.txt" || fail "kivoctl alarms: $(cat "$work/table.txt")"
cat "$work/table.txt"
grep -q '^Hus A / Styr 1: 1 alarm$' "$work/table.txt" && pass "table header" || fail "table header"
grep -Eq '^Frysrum "B" +Kylrum +alarming +0$' "$work/table.txt" && pass "table row" || fail "table row"
"$CTL" alarms --json --keys "$KEYS" --timeout 60 >"$work/list.json" || fail "alarms --json"
"$PY" -c '
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
assert len(rows) == 1, rows
r = rows[0]
assert r["uuid"] == sys.argv[2] and r["status"] == "alarming" and r["active"] is True and r["counter"] == 0, r
assert r["title"] == "Frysrum \"B\"" and r["description"] == "Rum 12" and r["path"] == "Kylrum", r' \
  "$work/list.json" "$ALARM" && pass "alarms --json" || fail "alarms --json: $(cat "$work/list.json")"

m=$(mark)
if call Alarms Sign "{\"uuid\":\"$ALARM\"}" >"$work/sign.log" 2>/dev/null; then pass "Sign answered 0"; else fail "Sign: $(tail -1 "$work/sign.log")"; fi
grep -q '{"code":0,"data":{"version":1}}' "$work/sign.log" && pass "Sign reply" || fail "Sign reply: $(tail -1 "$work/sign.log")"
[ "$(flag signed)" = true ] && [ "$(flag active)" = true ] && pass "signed in the file, still active" || fail "file: $(cat "$FILE")"
got=$(updates_after "$m" "SIGNED ")
[ "$got" = "SIGNED " ] && pass "the SIGNED update" || fail "sign updates: $got"
call Alarms Sign "{\"uuid\":\"$ALARM\"}" >"$work/sign2.log" && fail "a second Sign exits 0" || true
grep -q '"code":1' "$work/sign2.log" && pass "a second Sign answers 1 (unchanged)" || fail "sign2: $(cat "$work/sign2.log")"

m=$(mark)
if call Alarms Block "{\"uuid\":\"$ALARM\"}" >"$work/block.log" 2>/dev/null; then pass "Block answered 0"; else fail "Block"; fi
[ "$(flag blocked)" = true ] && [ "$(flag active)" = false ] && [ "$(flag signed)" = false ] && pass "blocked in the file" \
  || fail "file: $(cat "$FILE")"
got=$(updates_after "$m" "BLOCKED IDLE ")
[ "$got" = "BLOCKED IDLE " ] && pass "BLOCKED and IDLE updates" || fail "block updates: $got"

call Alarms Sign '{"uuid":"00000000-0000-4000-8000-000000000000"}' >"$work/unknown.log" || true
grep -q '"code":-2' "$work/unknown.log" && pass "an unknown alarm answers -2" || fail "unknown: $(cat "$work/unknown.log")"
call Alarms GetAlarm '{"uuid":"../../etc/passwd"}' >"$work/bad.log" || true
grep -q '"code":-1' "$work/bad.log" && pass "a malformed uuid answers -1" || fail "bad: $(cat "$work/bad.log")"

# Unblocked with the condition still there: delayed again.
m=$(mark)
if call Alarms Unblock "{\"uuid\":\"$ALARM\"}" >"$work/unblock.log" 2>/dev/null; then pass "Unblock answered 0"; else fail "Unblock"; fi
got=$(updates_after "$m" "UNBLOCKED ALARMING_DELAYED ")
[ "$got" = "UNBLOCKED ALARMING_DELAYED " ] && pass "unblocked into the delay" || fail "unblock updates: $got"
# The settings clear the condition: the application reloads, its alarm keeps its file.
call WLOG WPD "{\"version\":1,\"uuid\":\"$APP\",\"data\":$(settings false)}" >"$work/wpd.log" || fail "WPD: $(cat "$work/wpd.log")"
wait_for 10 sh -c "[ \"\$($PY -c 'import json,sys; print(json.load(open(sys.argv[1]))[\"state\"])' '$FILE')\" = False ]" \
  && pass "the input cleared the condition" || fail "file after WPD: $(cat "$FILE")"
expect_line "$work/ctl.log" "wAlarm \"Frysrum \"B\"\" is unregistered." "the reload unregistered the old block's alarm"
[ "$(flag active)" = false ] && pass "the pending delay ended without an alarm" || fail "file: $(cat "$FILE")"

printf q >&8 || true
exec 8>&-
wait_for 15 sh -c "! kill -0 $ctl_pid 2>/dev/null" || { fail "the controller did not end on q"; kill -9 "$ctl_pid"; }
ctl_pid=""
grep -q "ERROR: AddressSanitizer\|runtime error" "$work/ctl.log" && fail "sanitizer report" || pass "no sanitizer report"
[ "$failures" -eq 0 ] || { echo "--- serve.log events"; grep -v '"dir"' "$work/serve.log" | tail -20; echo "--- ctl.log"; grep -i "alarm\|Notification\|Rights" "$work/ctl.log" | tail -40; }
finish
