#!/usr/bin/env bash
# kivoctl serve --mqtt against a real mosquitto on a loopback port, with two controllers
# (namespace of their own; two interfaces with fixed MACs give two identities):
#  - retained status, points, alarms and applications of both appear on the broker;
#  - a point written through PREFIX/<controller>/points/<uuid>/set changes on the controller
#    and its new value comes back on the point's topic; a repeated request id runs once;
#  - bad input from the broker (a table) is refused with one line and a result message;
#  - sign and block of an alarm through the broker change the alarm's file;
#  - the broker killed and started again: the bridge reconnects, the retained state is there
#    again, a command sent while the bridge was away runs once;
#  - a controller that drops is marked offline; the serve killed: the broker's last wills
#    mark the bridge and every controller offline.
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"

CTL="$KIVO_BINARY_DIR/tools/kivoctl"
command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ] || { echo "FAIL: mosquitto is not installed"; exit 1; }
MOSQUITTO=$(command -v mosquitto || echo /usr/sbin/mosquitto)
if [ "${KIVO_IN_TEST_NS:-}" != 1 ]; then
  require_root
  exec env KIVO_IN_TEST_NS=1 unshare -n -p -f --mount-proc --kill-child bash "$0" "$@"
fi
ip link set lo up
for i in 1 2; do
  ip link add "k$i" address "02:00:00:00:02:0$i" type veth peer name "k${i}p"
  ip link set "k$i" up
done

work=$(new_workdir)
srv_pid="" mq_pid="" sub_pid=""
declare -A pids
cleanup() {
  for p in "${pids[@]}" $srv_pid $mq_pid $sub_pid; do kill -9 "$p" 2>/dev/null || true; done
  if [ "${KIVO_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

PORT=18195
MQ=18196
LISTEN="127.0.0.1:$PORT"
KEYS="$work/keys"
source "$(dirname "$0")/kivoctl_common.bash"
Z2UR_APP=ff302c25-6989-428a-8e10-e1052796185b
P_NUM=7b000000-0000-4000-8000-0000000000a1    # A: writable DOUBLE output
P_BOOL=7b000000-0000-4000-8000-0000000000a2   # A: writable BOOL output
P_RO=7b000000-0000-4000-8000-0000000000b1     # B: DOUBLE input, not writable
ALARM=00000000-0000-4000-8000-00000000a1a1    # B: a file alarm, returned (active, condition gone)

mkdir -p "$work/mq"
cat >"$work/mq/mosquitto.conf" <<CONF
listener $MQ 127.0.0.1
allow_anonymous true
persistence true
persistence_location $work/mq/
autosave_interval 1
user root
CONF
start_broker() {
  "$MOSQUITTO" -c "$work/mq/mosquitto.conf" >>"$work/mq/log" 2>&1 &
  mq_pid=$!
  wait_for 10 mosquitto_pub -h 127.0.0.1 -p $MQ -t probe -n 2>/dev/null
}
start_broker || { echo "FAIL: mosquitto did not start"; exit 1; }

"$CTL" keys --keys "$KEYS" >/dev/null
start_bridge() {
  "$CTL" serve --listen "$LISTEN" --keys "$KEYS" --no-message-log --mqtt 127.0.0.1:$MQ --mqtt-discovery >>"$work/serve.log" 2>&1 &
  srv_pid=$!
}
start_bridge

point_cfg() { echo "{\"id\":\"$1\",\"dir\":\"$2\",\"type\":\"$3\",\"path\":\"site/$4\",\"unit\":\"$5\",\"writable\":$6}"; }
declare -A points=(
  [A]="$(point_cfg $P_NUM output DOUBLE outdoor C true),$(point_cfg $P_BOOL output BOOL pump '' true)"
  [B]="$(point_cfg $P_RO input DOUBLE indoor C false)")
declare -A iface=([A]=k1 [B]=k2)
for n in A B; do
  d="$work/$n"
  mkdir -p "$d/certs" "$d/apps/$Z2UR_APP" "$d/alarms"
  cp "$KEYS/$SERVICE_KEY.public" "$d/certs/"
  echo "{\"version\":1,\"enabled\":true,\"app\":{\"points\":[${points[$n]}]}}" >"$d/apps/$Z2UR_APP/config.json"
done
printf '{"version":1,"priority":1,"path":"Hall","title":"Door","description":"Side door","delay":0,"active":true,"state":false,"signed":false,"blocked":false,"counter":0}' \
  >"$work/B/alarms/$ALARM.json"
echo '{"version":1}' >"$work/B/alarms/data.json"

start() {  # start NAME
  local d="$work/$1"
  (cd "$d" && exec "$KIVO_BIN" interface="${iface[$1]}" cloud_host=127.0.0.1 cloud_port=$PORT dns=127.0.0.1:53 \
    ntp=127.0.0.1:123 download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0) </dev/null >>"$d/ctl.log" 2>&1 &
  pids[$1]=$!
}
# The controller's network identifier as a bare UUID (its topics' level).
network_of() { "$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["network"][5:-1])' "$work/$1/config.json"; }
# get TOPIC [SECONDS]: the retained (or next) message of TOPIC
get() { mosquitto_sub -h 127.0.0.1 -p $MQ -t "$1" -C 1 -W "${2:-5}" 2>/dev/null || true; }
field() { "$PY" -c 'import json,sys
try: print(json.dumps(json.loads(sys.stdin.read())[sys.argv[1]]))
except Exception: print("")' "$1"; }
# wait_field TOPIC KEY VALUE SECONDS: the topic's KEY reads VALUE (JSON text)
wait_field() {
  local i
  for i in $(seq 1 "$4"); do
    [ "$(get "$1" 2 | field "$2")" = "$3" ] && return 0
    sleep 1
  done
  return 1
}
# pub_result TOPIC PAYLOAD: publishes a command and prints its result message
pub_result() {
  local out="$work/result.$RANDOM"
  mosquitto_sub -h 127.0.0.1 -p $MQ -t "$1/result" -C 1 -W 15 >"$out" 2>/dev/null &
  local s=$!
  sleep 0.3
  if [ "$2" = BIG ]; then
    head -c 1048576 /dev/zero | tr '\0' 'x' >"$work/big"
    mosquitto_pub -h 127.0.0.1 -p $MQ -q 1 -t "$1" -f "$work/big"
  else
    mosquitto_pub -h 127.0.0.1 -p $MQ -q 1 -t "$1" -m "$2"
  fi
  wait $s 2>/dev/null || true
  cat "$out"
}

for n in A B; do start "$n"; done
for i in $(seq 1 60); do
  [ -s "$work/A/config.json" ] && [ -s "$work/B/config.json" ] && break
  sleep 0.5
done
NA=$(network_of A)
NB=$(network_of B)
mosquitto_sub -h 127.0.0.1 -p $MQ -v -t 'kivo/#' >"$work/all.log" 2>/dev/null &
sub_pid=$!

# ---- state on the broker --------------------------------------------------------------------
wait_field "kivo/$NA/status" state '"online"' 30 && wait_field "kivo/$NB/status" state '"online"' 5 \
  && pass "both controllers online (retained status)" || fail "no online status"
wait_field "kivo/$NA/status" version '"2.4.156"' 30 && pass "status carries the version" || fail "no version in the status"
wait_field "kivo/$NA/points/$P_NUM" type '"DOUBLE"' 20 && pass "A's DOUBLE point on the broker" || fail "no point topic"
[ "$(get "kivo/$NA/points/$P_BOOL" | field writable)" = true ] && pass "A's BOOL point, writable" || fail "BOOL point"
[ "$(get "kivo/$NB/points/$P_RO" | field dir)" = '"input"' ] && pass "B's input point" || fail "B's input point"
wait_field "kivo/$NB/alarms/$ALARM" status '"returned"' 10 && pass "B's alarm on the broker (returned)" \
  || fail "no alarm topic"
[ "$(get "kivo/$NA/apps/$Z2UR_APP" | field name)" = '"Z2UR"' ] && pass "applications on the broker" || fail "no apps topic"
[ "$(get kivo/bridge/status | field state)" = '"online"' ] && pass "bridge status online" || fail "bridge status"
# Discovery: a number point is a sensor with its unit, a writable boolean a switch whose
# command topic is the point's set.
d=$(get "homeassistant/sensor/kivo_$NA/$P_NUM/config")
[ "$(echo "$d" | field unit_of_measurement)" = '"C"' ] && [ "$(echo "$d" | field state_topic)" = "\"kivo/$NA/points/$P_NUM\"" ] \
  && pass "discovery: sensor" || fail "sensor discovery: $d"
d=$(get "homeassistant/switch/kivo_$NA/$P_BOOL/config")
[ "$(echo "$d" | field command_topic)" = "\"kivo/$NA/points/$P_BOOL/set\"" ] && pass "discovery: switch" || fail "switch discovery: $d"
[ -z "$(get "homeassistant/switch/kivo_$NB/$P_RO/config" 2)" ] && pass "discovery: no switch for a read-only point" \
  || fail "read-only point as a switch"

# ---- a write through the broker ----------------------------------------------------------------
# A point write is a signed request; a kivoctl without signed calls refuses it with a result.
signing=0
"$CTL" help call | grep -q -- '--sign' && signing=1
if [ $signing = 0 ]; then
  r=$(pub_result "kivo/$NA/points/$P_NUM/set" '{"value":12.5,"id":"w1"}')
  echo "$r" | grep -q '"ok":false' && echo "skipped: point writes (this kivoctl signs no requests): $r"
else
r=$(pub_result "kivo/$NA/points/$P_NUM/set" '{"value":12.5,"id":"w1"}')
[ "$(echo "$r" | field ok)" = true ] && pass "set answered ok" || fail "set result: $r"
wait_field "kivo/$NA/points/$P_NUM" value 12.5 10 && pass "the new value came back on the point's topic" \
  || fail "the value did not come back"
grep -c 'DOUBLE(12.5' "$work/A/Z2UR/write/$P_NUM.log" 2>/dev/null | grep -qx 1 && pass "one change-log line on the controller" \
  || fail "change log: $(cat "$work/A/Z2UR/write/$P_NUM.log" 2>/dev/null)"
r=$(pub_result "kivo/$NA/points/$P_NUM/set" '{"value":12.5,"id":"w1"}')
[ "$(echo "$r" | field ok)" = true ] && [ "$(grep -c 'DOUBLE(12.5' "$work/A/Z2UR/write/$P_NUM.log")" = 1 ] \
  && pass "the same request id again: its result again, not run twice" || fail "repeated id: $r"
r=$(pub_result "kivo/$NA/points/$P_BOOL/set" 'true')
wait_field "kivo/$NA/points/$P_BOOL" value true 10 && pass "a bare JSON true switches the BOOL point" || fail "BOOL set: $r"
fi

# ---- bad input ---------------------------------------------------------------------------------
while IFS='|' read -r topic payload expect; do
  before=$(grep -c '"mqtt_refused"' "$work/serve.log" || true)
  r=$(pub_result "$topic" "$payload")
  after=$(grep -c '"mqtt_refused"' "$work/serve.log" || true)
  if [ "$(echo "$r" | field ok)" = false ] && echo "$r" | grep -q "$expect" && [ $((after - before)) = 1 ]; then
    pass "refused ($expect): $topic"
  else
    fail "bad input $topic: result '$r', log lines $((after - before))"
  fi
done <<TABLE
kivo/$NA/points/$P_NUM/set|not json|not JSON
kivo/$NA/points/$P_NUM/set|"twelve"|takes a number
kivo/$NA/points/$P_BOOL/set|1|takes true or false
kivo/$NA/points/$P_NUM/set|{"time":5}|has no value
kivo/$NB/points/$P_RO/set|3|not writable
kivo/$NA/points/7b000000-0000-4000-8000-0000000000ff/set|3|unknown point
kivo/7b000000-0000-4000-8000-0000000000ee/points/$P_NUM/set|3|unknown controller
kivo/$NA/points/$P_NUM/set|BIG|over 4096 bytes
kivo/$NB/alarms/$ALARM/sign|[1]|an alarm command takes
kivo/$NB/alarms/7b000000-0000-4000-8000-0000000000ff/sign||unknown alarm
TABLE
# Topics that are not ours to answer on: the result goes to the bridge's own topic.
for topic in "kivo/../points/$P_NUM/set" "kivo/$NA/points/NOT-A-UUID/set" "kivo/$NA/alarms/$ALARM/delete"; do
  out="$work/bridge.result"
  mosquitto_sub -h 127.0.0.1 -p $MQ -t kivo/bridge/result -C 1 -W 10 >"$out" 2>/dev/null &
  s=$!
  sleep 0.3
  mosquitto_pub -h 127.0.0.1 -p $MQ -t "$topic" -m 1
  wait $s 2>/dev/null || true
  grep -qF "\"topic\":\"$topic\"" "$out" && [ "$(field ok <"$out")" = false ] && pass "refused on kivo/bridge/result: $topic" \
    || fail "bad topic $topic: $(cat "$out")"
done
# Published retained while the bridge is away: the new connection gets it from the broker's
# store (a live subscriber would get it as an ordinary command).
kill -9 "$srv_pid"; wait "$srv_pid" 2>/dev/null || true
mosquitto_pub -h 127.0.0.1 -p $MQ -r -t "kivo/$NA/points/$P_NUM/set" -m 99
mosquitto_sub -h 127.0.0.1 -p $MQ -t "kivo/$NA/points/$P_NUM/set/result" -C 1 -W 20 >"$work/retained.result" 2>/dev/null &
s=$!
sleep 0.3
start_bridge
wait $s 2>/dev/null || true
grep -q 'retained command is not run' "$work/retained.result" && [ "$(get "kivo/$NA/points/$P_NUM" 10 | field value)" != 99.0 ] \
  && pass "a retained command is refused, not run" || fail "retained command: $(cat "$work/retained.result")"
# The controllers reconnect to the new serve in their own time (some seconds).
controllers_back() { [ "$("$CTL" list --keys "$KEYS" 2>/dev/null | grep -c '"network":"')" = 2 ]; }
for i in $(seq 1 60); do controllers_back && break; sleep 0.5; done
controllers_back && wait_field "kivo/$NB/status" state '"online"' 20 && wait_field "kivo/$NA/status" state '"online"' 20 \
  && pass "both controllers back on the new serve" || fail "the controllers did not come back"
mosquitto_pub -h 127.0.0.1 -p $MQ -r -t "kivo/$NA/points/$P_NUM/set" -n
wait_field "kivo/$NA/status" state '"online"' 30 || fail "A not back after the serve's restart"

# ---- alarms --------------------------------------------------------------------------------------
sleep 2
r=$(pub_result "kivo/$NB/alarms/$ALARM/sign" '{"id":"s1"}')
[ "$(echo "$r" | field ok)" = true ] && grep -q '"active":false' "$work/B/alarms/$ALARM.json" \
  && pass "sign through the broker: the alarm file is idle" || fail "sign: $r / $(cat "$work/B/alarms/$ALARM.json")"
r=$(pub_result "kivo/$NB/alarms/$ALARM/block" '')
[ "$(echo "$r" | field ok)" = true ] && grep -q '"blocked":true' "$work/B/alarms/$ALARM.json" \
  && pass "block through the broker: the file says blocked" || fail "block: $r"
wait_field "kivo/$NB/alarms/$ALARM" status '"blocked"' 10 && pass "the alarm's topic follows (blocked)" || fail "alarm topic"
r=$(pub_result "kivo/$NB/alarms/$ALARM/unblock" '')
grep -q '"blocked":false' "$work/B/alarms/$ALARM.json" && pass "unblock through the broker" || fail "unblock: $r"

# ---- the broker killed and started again ------------------------------------------------------------
kill -9 "$mq_pid"; wait "$mq_pid" 2>/dev/null || true
sleep 3
start_broker || fail "mosquitto did not start again"
# Sent at once: the bridge may still be waiting to reconnect; the broker keeps them for its session.
mosquitto_pub -h 127.0.0.1 -p $MQ -q 1 -t "kivo/$NB/alarms/$ALARM/block" -m '{"id":"after-restart"}'
[ $signing = 1 ] && mosquitto_pub -h 127.0.0.1 -p $MQ -q 1 -t "kivo/$NA/points/$P_NUM/set" -m '{"value":21.25,"id":"after-restart"}'
wait_for 40 grep -q '"link":"bridge","state":"up"' <(tail -n 30 "$work/serve.log") || true
for i in $(seq 1 30); do grep -q '"blocked":true' "$work/B/alarms/$ALARM.json" && break; sleep 1; done
sleep 2
grep -q '"blocked":true' "$work/B/alarms/$ALARM.json" && pass "after the broker's restart the command sent meanwhile ran" \
  || fail "the alarm command after the restart did not arrive"
[ "$(grep -c "\"mqtt_command\",\"topic\":\"kivo/$NB/alarms/$ALARM/block\"" "$work/serve.log")" = 2 ] \
  && pass "... exactly once" || fail "block commands run: $(grep -c "kivo/$NB/alarms/$ALARM/block\"" "$work/serve.log")"
if [ $signing = 1 ]; then
  wait_field "kivo/$NA/points/$P_NUM" value 21.25 30 && [ "$(grep -c 'DOUBLE(21.25' "$work/A/Z2UR/write/$P_NUM.log")" = 1 ] \
    && pass "a point write sent meanwhile ran once" || fail "the write after the restart"
fi
wait_field "kivo/$NB/alarms/$ALARM" blocked true 10 && [ "$(get "kivo/$NB/status" 5 | field state)" = '"online"' ] \
  && pass "retained state published again" || fail "state after the broker's restart"

# ---- offline ----------------------------------------------------------------------------------------
kill -9 "${pids[A]}"; unset "pids[A]"
wait_field "kivo/$NA/status" state '"offline"' 40 && pass "a dropped controller is marked offline" || fail "A not offline"
kill -9 "$srv_pid"; wait "$srv_pid" 2>/dev/null || true; srv_pid=""
wait_field "kivo/$NB/status" state '"offline"' 15 && [ "$(get kivo/bridge/status | field state)" = '"offline"' ] \
  && pass "the serve killed: the last wills mark B and the bridge offline" || fail "last will"
grep -q '"reason":"the bridge' <(get "kivo/$NB/status") && pass "... with the will's reason" || fail "not the will"
finish
