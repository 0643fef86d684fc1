#!/usr/bin/env bash
# Three controllers on one relaying `kivoctl serve`, in a namespace of their own (three
# interfaces with fixed MACs give three identities; everything on loopback):
#  - an output point on A bound to an input point on B: a value written on A arrives at B
#    within a few seconds (Search through the relay, then "Events");
#  - A restarted: the binding comes back from A's files and is found again by Search;
#  - B killed (-9) and started again without its point file: its input gets the value again
#    from A's refresh;
#  - C, whose input is bound to nothing, never takes a value nor an "Events" request.
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"
enter_test_namespace "$0" "$@"
source "$(dirname "$0")/kivoctl_common.bash"

CTL="$KIVO_BINARY_DIR/tools/kivoctl"
[ -x "$CTL" ] || { echo "FAIL: no kivoctl at $CTL"; exit 1; }
# eth0 comes from the namespace helper; eth1 and eth2 give B and C their identities.
for i in 1 2; do
  ip link add "eth$i" address "02:00:00:00:00:0$((i + 1))" type veth peer name "peer$i"
  ip link set "eth$i" up
done

work=$(new_workdir)
declare -A pids
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  stop_serve
  if [ "${KIVO_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

PORT=18095
LISTEN="127.0.0.1:$PORT"
KEYS="$work/keys"
Z2UR_APP=ff302c25-6989-428a-8e10-e1052796185b
OUT=7b000000-0000-4000-8000-00000000000a
IN_B=7b000000-0000-4000-8000-00000000000b
IN_C=7b000000-0000-4000-8000-00000000000c
start_serve
wait_for 20 test -S "$KEYS/kivoctl.sock" || { echo "FAIL: no control socket"; exit 1; }

declare -A point=([A]="$OUT output" [B]="$IN_B input" [C]="$IN_C input")
declare -A index=([A]=0 [B]=1 [C]=2)
for n in A B C; do
  d="$work/$n"
  mkdir -p "$d/certs" "$d/apps/$Z2UR_APP"
  cp "$KEYS/$SERVICE_KEY.public" "$d/certs/"
  read -r id dir <<<"${point[$n]}"
  echo "{\"version\":1,\"enabled\":true,\"app\":{\"points\":[{\"id\":\"$id\",\"dir\":\"$dir\",\"type\":\"DOUBLE\",\"path\":\"site/$n\",\"writable\":true}]}}" \
    >"$d/apps/$Z2UR_APP/config.json"
  controller_config "$d/config.json" "${index[$n]}" "site-${n,,}" "points site test"
done

start() {  # start NAME
  local d="$work/$1" i=${index[$1]}
  (cd "$d" && exec "$KIVO_BIN" interface="eth$i" cloud_host=127.0.0.1 cloud_port=$PORT dns=127.0.0.1:53 \
    ntp=127.0.0.1:123 download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0 \
    shelly_port=$((18181 + i))) </dev/null >>"$d/ctl.log" 2>&1 &
  pids[$1]=$!
}
stop() {  # stop NAME [SIGNAL]: ended, and its connection gone from the serve's list
  kill "-${2:-TERM}" "${pids[$1]}" 2>/dev/null || true
  wait "${pids[$1]}" 2>/dev/null || true
  unset "pids[$1]"
  wait_for 30 sh -c "! '$CTL' list --keys '$KEYS' | grep -qF '\"name\":\"site-${1,,}\"'" || fail "site-${1,,} still listed"
}
call() {  # call NAME [--sign] SESSION METHOD JSON
  local n=$1
  shift
  "$CTL" call --to "site-${n,,}" --keys "$KEYS" --timeout 30 "$@"
}
listed() {  # listed NAME...: connected, identified, and had its heartbeat
  "$CTL" list --keys "$KEYS" >"$work/list.json" 2>/dev/null || return 1
  local n
  for n in "$@"; do grep -F "\"name\":\"site-${n,,}\"" "$work/list.json" | grep -qv '"last_heartbeat":null' || return 1; done
}
# Lines the serve logged from line $1 on.
log_since() { tail -n +"$1" "$work/serve.log"; }
value_of() {  # value_of NAME ID: the point's value as kivoctl points lists it
  "$CTL" points --to "site-${1,,}" --keys "$KEYS" --timeout 30 2>/dev/null |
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
wait_for 90 listed A B C && pass "three controllers connected to one serve" || fail "list: $(cat "$work/list.json")"

call A Z2UR SetBindings "{\"list\":[{\"initiator\":\"$OUT\",\"list\":[{\"id\":\"$IN_B\",\"mode\":1}]}]}" >/dev/null \
  && pass "binding set on A" || fail "SetBindings on A"
SECONDS=0
call A --sign Z2UR write "{\"id\":\"$OUT\",\"value\":\"DOUBLE(12.5)\"}" >/dev/null && pass "written on A" || fail "write on A"
wait_value B "$IN_B" 12.5000 15 && pass "A's value arrived at B (${SECONDS}s)" || fail "the value did not reach B"
"$CTL" points --to site-b --keys "$KEYS" | grep -F "\"id\":\"$IN_B\"" | grep -qF "\"bindings\":[{\"id\":\"$OUT\",\"mode\":1,\"dynamic\":true}]" \
  && pass "B holds the dynamic binding back to A's output" || fail "B's bindings"

stop A
from=$(($(wc -l <"$work/serve.log") + 1))
start A
wait_for 60 listed A || fail "A did not come back"
call A --sign Z2UR write "{\"id\":\"$OUT\",\"value\":\"DOUBLE(13.5)\"}" >/dev/null || fail "write on A after its restart"
wait_value B "$IN_B" 13.5000 20 && pass "after A's restart the value arrives at B again" || fail "no value after A's restart"
net_a=$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["network"])' "$work/A/config.json")
log_since "$from" | grep -F '"dir":"in"' | grep -F '"type":"Request"' | grep -F '"method":"Search"' | grep -qF "\"src\":\"$net_a\"" \
  && log_since "$from" | grep -F '"dir":"out"' | grep -F '"type":"Response"' | grep -F '"method":"Search"' | grep -qF "\"dst\":\"$net_a\"" \
  && pass "the restarted A searched again and B's answer was relayed to it" || fail "no Search after A's restart"

stop B KILL
rm -f "$work/B/Z2UR/$IN_B.json"
start B
SECONDS=0
wait_value B "$IN_B" 13.5000 90 && pass "B restarted without its file: the input got the value again (${SECONDS}s)" \
  || fail "B's input did not get the value again"

[ "$(value_of C "$IN_C")" = "0.0000" ] && pass "C, bound to nothing, took nothing" || fail "C took a value"
n_events=$(grep -F '"dir":"out"' "$work/serve.log" | grep -F '"method":"Events"' | grep -F '"type":"Request"' | grep -cF '"controller":"site-c"' || true)
[ "$n_events" = 0 ] && pass "no Events request was relayed to C" || fail "$n_events Events requests relayed to C"
n_search=$(grep -F '"dir":"out"' "$work/serve.log" | grep -F '"method":"Search"' | grep -F '"type":"Request"' | grep -cF '"controller":"site-c"' || true)
[ "$n_search" -ge 1 ] && pass "C heard A's searches ($n_search), as every controller does" || fail "C heard no Search"
finish
