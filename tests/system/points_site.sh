#!/usr/bin/env bash
# Three controllers on one relaying `kivoctl serve`, in a namespace of their own (three
# interfaces with fixed MACs give three identities; everything on loopback):
#  - an output point on A bound to an input point on B: a value written on A arrives at B
#    within a few seconds (Search through the relay, then "Events");
#  - A restarted: the binding comes back from A's files and is found again by Search;
#  - B killed (-9) and started again: its input gets the value again from A's refresh;
#  - C, whose input is bound to nothing, never takes a value.
# Needs a serve that holds several controllers and relays between them (kivoctl help serve
# says so); with today's single-controller serve the test is skipped.
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"

CTL="$KIVO_BINARY_DIR/tools/kivoctl"
[ -x "$CTL" ] || { echo "FAIL: no kivoctl at $CTL"; exit 1; }
if ! "$CTL" help serve | grep -qi "relay"; then
  echo "skipped: this kivoctl serve does not relay between controllers"
  exit 77
fi
if [ "${KIVO_IN_TEST_NS:-}" != 1 ]; then
  require_root
  exec env KIVO_IN_TEST_NS=1 unshare -n -p -f --mount-proc --kill-child bash "$0" "$@"
fi
ip link set lo up
for i in 1 2 3; do
  ip link add "k$i" address "02:00:00:00:01:0$i" type dummy
  ip link set "k$i" up
done

work=$(new_workdir)
srv_pid=""
declare -A pids
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$srv_pid" ] && kill "$srv_pid" 2>/dev/null || true
  if [ "${KIVO_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

PORT=18095
LISTEN="127.0.0.1:$PORT"
KEYS="$work/keys"
SERVICE_KEY=53455256-0000-0000-0000-ff2a05746b16
Z2UR_APP=ff302c25-6989-428a-8e10-e1052796185b
OUT=7b000000-0000-4000-8000-00000000000a
IN_B=7b000000-0000-4000-8000-00000000000b
IN_C=7b000000-0000-4000-8000-00000000000c
"$CTL" keys --keys "$KEYS" >/dev/null
"$CTL" serve --listen "$LISTEN" --keys "$KEYS" >"$work/serve.log" 2>&1 &
srv_pid=$!

declare -A point=([A]="$OUT output" [B]="$IN_B input" [C]="$IN_C input")
declare -A iface=([A]=k1 [B]=k2 [C]=k3)
for n in A B C; do
  d="$work/$n"
  mkdir -p "$d/certs" "$d/apps/$Z2UR_APP"
  cp "$KEYS/$SERVICE_KEY.public" "$d/certs/"
  read -r id dir <<<"${point[$n]}"
  echo "{\"version\":1,\"enabled\":true,\"app\":{\"points\":[{\"id\":\"$id\",\"dir\":\"$dir\",\"type\":\"DOUBLE\",\"path\":\"site/$n\",\"writable\":true}]}}" \
    >"$d/apps/$Z2UR_APP/config.json"
done

start() {  # start NAME
  local d="$work/$1"
  (cd "$d" && exec "$KIVO_BIN" interface="${iface[$1]}" cloud_host=127.0.0.1 cloud_port=$PORT dns=127.0.0.1:53 \
    ntp=127.0.0.1:123 download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0) </dev/null >>"$d/ctl.log" 2>&1 &
  pids[$1]=$!
}
stop() {  # stop NAME [SIGNAL]
  kill "-${2:-TERM}" "${pids[$1]}" 2>/dev/null || true
  wait "${pids[$1]}" 2>/dev/null || true
  unset "pids[$1]"
}
network_of() { "$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["network"])' "$work/$1/config.json"; }
call() {  # call NAME [--sign] SESSION METHOD JSON
  local n=$1
  shift
  "$CTL" call --to "$(network_of "$n")" --keys "$KEYS" --timeout 30 "$@"
}
value_of() {  # value_of NAME ID: the point's value as kivoctl points lists it
  "$CTL" points --to "$(network_of "$1")" --keys "$KEYS" --timeout 30 2>/dev/null |
    "$PY" -c 'import json,sys
for l in sys.stdin:
    p = json.loads(l)
    if p["id"] == sys.argv[1]: print(p["value"])' "$2"
}
wait_value() {  # wait_value NAME ID VALUE SECONDS
  local i
  for i in $(seq 1 "$4"); do
    [ "$(value_of "$1" "$2")" = "$3" ] && return 0
    sleep 1
  done
  return 1
}

for n in A B C; do start "$n"; done
for i in $(seq 1 60); do
  [ -s "$work/A/config.json" ] && [ -s "$work/B/config.json" ] && [ -s "$work/C/config.json" ] && break
  sleep 0.5
done
sleep 8  # connected and identified

call A Z2UR SetBindings "{\"list\":[{\"initiator\":\"$OUT\",\"list\":[{\"id\":\"$IN_B\",\"mode\":1}]}]}" >/dev/null \
  && pass "binding set on A" || fail "SetBindings on A"
SECONDS=0
call A --sign Z2UR write "{\"id\":\"$OUT\",\"value\":\"DOUBLE(12.5)\"}" >/dev/null && pass "written on A" || fail "write on A"
wait_value B "$IN_B" 12.5000 15 && pass "A's value arrived at B (${SECONDS}s)" || fail "the value did not reach B"

stop A
start A
sleep 8
call A --sign Z2UR write "{\"id\":\"$OUT\",\"value\":\"DOUBLE(13.5)\"}" >/dev/null || fail "write on A after its restart"
wait_value B "$IN_B" 13.5000 20 && pass "after A's restart the binding was found again" || fail "no value after A's restart"

stop B KILL
rm -f "$work/B/Z2UR/$IN_B.json"
start B
wait_value B "$IN_B" 13.5000 90 && pass "B restarted without its file: the input got the value again" \
  || fail "B's input did not get the value again"

[ "$(value_of C "$IN_C")" = "0.0000" ] && pass "C, bound to nothing, took nothing" || fail "C took a value"
finish
