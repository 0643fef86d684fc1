#!/usr/bin/env bash
# kivoctl serve as the central service of a site, in a namespace of its own on loopback:
#  - three controllers (own folders, own interfaces and MACs, names from config.json) on one
#    serve: list shows all three with their names, call --to NAME reaches each, a command
#    repeated with the same id after a lost answer runs once, a controller killed and
#    restarted while the others keep answering (call to it meanwhile: exit 3 at once);
#  - relaying: a simulated controller's JSON request to a real controller's network comes
#    back answered; a broadcast "Search" reaches the other controllers but not its sender;
#    unknown destinations and a controller addressing itself are dropped with a line;
#  - a controller that floods the service (bad frames, then 10,000 requests) does not delay
#    another controller's heartbeat answers beyond 1 s, and the real ones keep answering;
#  - the control socket: mode 0600, one JSON error line for bad input (a line over 1 MiB
#    included), and the service keeps running.
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"
enter_test_namespace "$0" "$@"
source "$(dirname "$0")/kivoctl_common.bash"

CTL="$KIVO_BINARY_DIR/tools/kivoctl"
[ -x "$CTL" ] || { echo "FAIL: no kivoctl at $CTL"; exit 1; }
work=$(new_workdir)
declare -A pids
srv_pid=""
cleanup() {
  for p in "${pids[@]}" $srv_pid; do kill "$p" 2>/dev/null || true; done
  if [ "${KIVO_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

PORT=18090
LISTEN="127.0.0.1:$PORT"
KEYS="$work/keys"
SOCK="$KEYS/kivoctl.sock"
NAMES=(boiler-room roof-unit garage)

"$CTL" keys --keys "$KEYS" >/dev/null
"$CTL" serve --listen "$LISTEN" --keys "$KEYS" >"$work/serve.log" 2>&1 &
srv_pid=$!
wait_for 20 test -S "$SOCK" || { echo "FAIL: no control socket"; exit 1; }
[ "$(stat -c %a "$SOCK")" = 600 ] && pass "control socket beside the keys, mode 0600" || fail "socket mode $(stat -c %a "$SOCK")"

# Three identities: interfaces eth0 (made by the namespace helper), eth1, eth2.
for i in 1 2; do
  ip link add "eth$i" address "02:00:00:00:00:0$((i + 1))" type veth peer name "peer$i"
  ip link set "eth$i" up
done
start_controller() {  # start_controller INDEX
  local i=$1 dir="$work/ctl$1"
  if [ ! -d "$dir" ]; then
    mkdir -p "$dir/certs"
    cp "$KEYS/$SERVICE_KEY.public" "$dir/certs/"
    controller_config "$dir/config.json" "$i" "${NAMES[$i]}" "site test"
  fi
  mkfifo "$dir/in" 2>/dev/null || true
  (cd "$dir" && exec "$KIVO_BIN" interface=eth$i cloud_host=127.0.0.1 cloud_port=$PORT dns=127.0.0.1:53 \
    ntp=127.0.0.1:123 download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0 shelly_port=$((18181 + i))) \
    <"$dir/in" >>"$dir/ctl.log" 2>&1 &
  pids[$i]=$!
  eval "exec $((20 + i))>\"$dir/in\""
}
network_of() { "$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["network"])' "$work/ctl$1/config.json"; }
listed() {  # listed NAME...: every name is in the list and has had its heartbeat
  "$CTL" list --keys "$KEYS" >"$work/list.json" 2>/dev/null || return 1
  local n
  for n in "$@"; do grep -F "\"name\":\"$n\"" "$work/list.json" | grep -qv '"last_heartbeat":null' || return 1; done
}

for i in 0 1 2; do start_controller $i; done
SECONDS=0
if wait_for 90 listed "${NAMES[@]}"; then pass "list shows all three controllers by name (${SECONDS}s)"; else fail "list: $(cat "$work/list.json")"; fi
[ "$(wc -l <"$work/list.json")" = 3 ] && pass "one line per controller" || fail "list lines: $(wc -l <"$work/list.json")"
"$PY" - "$work/list.json" "$(network_of 0)" <<'PY' && pass "list fields" || fail "list fields"
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
need = {"network", "device", "name", "address", "version", "connected_since", "last_heartbeat", "messages_in", "messages_out"}
for r in rows:
    assert need <= set(r), r
    assert r["version"] == "2.4.156" and r["messages_in"] > 0 and r["messages_out"] > 0, r
a = [r for r in rows if r["name"] == "boiler-room"][0]
assert "UUID(%s)" % a["network"] == sys.argv[2] and a["device"] == "50469327-0000-0000-0000-020000000001", a
PY

call() { "$CTL" call --keys "$KEYS" --timeout 20 "$@"; }
for n in "${NAMES[@]}"; do
  if call --to "$n" Services list >"$work/call.json" && grep -q '"name":"KivoController"' "$work/call.json"; then
    pass "call --to $n answered"
  else
    fail "call --to $n: $(cat "$work/call.json")"
  fi
done
net1=$(network_of 1)
call --to "$net1" WLOG GetOverviewData >/dev/null && pass "call --to a network identifier" || fail "call by network"
call --to 50469327-0000-0000-0000-020000000003 WLOG GetOverviewData >/dev/null && pass "call --to a device identifier" \
  || fail "call by device identifier"
rc=0; call Services list >/dev/null 2>"$work/err.txt" || rc=$?
[ $rc = 2 ] && grep -q "several controllers" "$work/err.txt" && pass "without --to among three: usage error" \
  || fail "no --to: rc $rc $(cat "$work/err.txt")"

# ---- a command repeated after a lost answer runs once --------------------------------------
APP=00000000-0000-4000-8000-0000000000f1
doc() {
  printf '%s' "{\"version\":1,\"uuid\":\"$APP\",\"file\":{\"version\":4,\"hash\":{\"t\":0,\"h\":\"\",\"s\":true},\"file\":{\"uuid\":\"$APP\",\"version\":0,\"name\":\"$1\",\"description\":\"\",\"pulseInterval\":1,\"storageInterval\":10,\"block\":[{\"id\":2,\"type\":602,\"uuid\":\"00000000-0000-4000-8000-00000000f602\",\"constant\":{\"OnPeriod\":1,\"OffPeriod\":1}}]}}}"
}
call --to boiler-room WLOG SetFileData "$(doc first)" >/dev/null && call --to boiler-room WLOG SetFileData "$(doc second)" >/dev/null \
  && pass "an application created and a new version staged" || fail "SetFileData"
c1=$(call --to boiler-room --id 4711 WLOG Commit "{\"version\":1,\"uuid\":\"$APP\"}" || true)
c2=$(call --to boiler-room --id 4711 WLOG Commit "{\"version\":1,\"uuid\":\"$APP\"}" || true)
c3=$(call --to boiler-room WLOG Commit "{\"version\":1,\"uuid\":\"$APP\"}" || true)
if [ "$c1" = "$c2" ] && echo "$c1" | grep -q '"code":0' && ! echo "$c3" | grep -q '"code":0'; then
  pass "Commit repeated with its id is answered from the kept answer (a new Commit: $c3)"
else
  fail "repeated commit: first $c1, repeat $c2, new $c3"
fi

# ---- one controller killed and restarted while the others answer ----------------------------
"$CTL" watch --keys "$KEYS" >"$work/watch-all.json" 2>&1 &
watch_all=$!
"$CTL" watch --keys "$KEYS" --to roof-unit >"$work/watch-roof.json" 2>&1 &
watch_roof=$!
sleep 3
kill -9 "${pids[2]}"; wait "${pids[2]}" 2>/dev/null || true
wait_for 15 sh -c "! '$CTL' list --keys '$KEYS' | grep -q '\"name\":\"garage\"'" && pass "killed controller leaves the list" \
  || fail "garage still listed"
SECONDS=0
rc=0; call --to garage Services list >"$work/gone.json" 2>"$work/gone.err" || rc=$?
[ $rc = 3 ] && [ $SECONDS -le 2 ] && grep -q "not connected" "$work/gone.err" && pass "call to a missing controller: exit 3 at once" \
  || fail "missing controller: rc $rc after ${SECONDS}s $(cat "$work/gone.err")"
for n in boiler-room roof-unit; do call --to "$n" Services list >/dev/null && pass "$n answers meanwhile" || fail "$n meanwhile"; done
start_controller 2
wait_for 60 listed garage && call --to garage Services list >/dev/null && pass "restarted controller answers again" \
  || fail "garage after restart"

wait_for 30 grep -q '"event":"data".*"controller":"garage"' "$work/watch-all.json" || true
kill "$watch_all" "$watch_roof" 2>/dev/null || true
wait "$watch_all" "$watch_roof" 2>/dev/null || true
grep -q '"event":"disconnected".*"controller":"garage"' "$work/watch-all.json" \
  && grep -q '"event":"data".*"controller":"garage"' "$work/watch-all.json" \
  && pass "watch streams every controller's events (garage gone, back, its Data document)" || fail "watch: $(head -c 600 "$work/watch-all.json")"
! grep -q '"controller":"garage"' "$work/watch-roof.json" && pass "watch --to roof-unit shows none of garage's events" \
  || fail "watch --to: $(head -c 600 "$work/watch-roof.json")"
rc=0; "$CTL" watch --keys "$KEYS" --to nowhere >/dev/null 2>&1 || rc=$?
[ $rc = 3 ] && pass "watch --to a controller that is not connected: exit 3" || fail "watch nowhere: rc $rc"

# ---- relaying ---------------------------------------------------------------------------------
net0=$(network_of 0)
timeout 60 "$CTL" simulate --listen "$LISTEN" --first=40 --call-to="$net0" --session=Services --method=list \
  >"$work/relay.json" 2>&1 || true
if grep '"event":"answer"' "$work/relay.json" | grep -F "\"from\":\"$net0\"" | grep -q '"name":"KivoController"'; then
  pass "a request to boiler-room's network is relayed and its answer comes back to the asker"
else
  fail "relay: $(cat "$work/relay.json")"
fi
grep -F '"dir":"out"' "$work/serve.log" | grep -F '"method":"list"' | grep -F "\"src\":\"UUID(5e000000-0000-4000-8000-000000000028)\"" \
  | grep -q '"hops":1' && pass "relayed request keeps its src and id, one more hop" || fail "no relayed out line"
timeout 60 "$CTL" simulate --listen "$LISTEN" --controllers=3 --first=50 --broadcast >"$work/bcast.json" 2>&1 || true
"$PY" - "$work/bcast.json" <<'PY' && pass "broadcast Search reaches B and C, not A; both answers reach A" || fail "broadcast: $(cat "$work/bcast.json")"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
got = sorted(l["sim"] for l in lines if l.get("event") == "received")
assert got == [51, 52], got
b = [l for l in lines if l.get("event") == "broadcast"][0]
assert sorted(b["answers"]) == ["UUID(5e000000-0000-4000-8000-000000000033)", "UUID(5e000000-0000-4000-8000-000000000034)"], b
PY
n_search=$(grep -F '"method":"Search"' "$work/serve.log" | grep -F '"dir":"out"' | grep -cE '"controller":"(boiler-room|roof-unit|garage)"' || true)
[ "$n_search" -ge 3 ] && pass "the broadcast went to the three real controllers too" || fail "Search to real controllers: $n_search"
timeout 30 "$CTL" simulate --listen "$LISTEN" --first=60 --ask-to="UUID(0badbad0-0000-4000-8000-000000000000)" --requests=5 \
  >/dev/null 2>&1 || true
grep '"event":"dropped"' "$work/serve.log" | grep -q '"reason":"unknown destination"' && pass "unknown destination dropped with a line" \
  || fail "no dropped line"
timeout 30 "$CTL" simulate --listen "$LISTEN" --first=61 --ask=61 --requests=3 >/dev/null 2>&1 || true
grep '"event":"dropped"' "$work/serve.log" | grep -q '"reason":"addressed to its own connection"' \
  && pass "a message is never sent back on its own connection" || fail "no own-connection drop"

# ---- a flood does not hold the others -----------------------------------------------------------
"$CTL" simulate --listen "$LISTEN" --first=70 --heartbeat-ms=200 --duration=300 >"$work/victim.json" 2>&1 &
victim=$!
sleep 2
timeout 120 "$CTL" simulate --listen "$LISTEN" --first=71 --flood=10000 >"$work/flood.json" 2>&1 || true
call --to roof-unit Services list >/dev/null && pass "a real controller answers right after the flood" || fail "roof-unit after flood"
kill -INT "$victim" 2>/dev/null || true
wait "$victim" 2>/dev/null || true
grep -q '"event":"flooded","requests":10000' "$work/flood.json" && pass "the flood sent 10,000 requests" || fail "flood: $(cat "$work/flood.json")"
"$PY" - "$work/victim.json" <<'PY' && pass "heartbeat answers during the flood within 1 s" || fail "victim: $(cat "$work/victim.json")"
import json, sys
s = [json.loads(l) for l in open(sys.argv[1]) if '"summary"' in l][0]
assert s["heartbeats"] >= 20 and s["heartbeat_max_ms"] < 1000.0, s
print("victim heartbeats: %d, median %.1f ms, max %.1f ms" % (s["heartbeats"], s["heartbeat_median_ms"], s["heartbeat_max_ms"]))
PY

# ---- bad control input ------------------------------------------------------------------------------
"$PY" - "$SOCK" >"$work/bad.txt" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.settimeout(10)
s.sendall(b"not json\n" + b'{"verb":"fly"}\n' + b'{"method":"x"}\n' + b'{"verb":"call","method":"list"}\n')
s.sendall(b"[" + b"1," * (600 * 1024) + b"1]\n")
s.sendall(b'{"verb":"list"}\n')
buf = b""
while buf.count(b"\n") < 6:
    buf += s.recv(65536)
print(buf.decode())
PY
"$PY" - "$work/bad.txt" <<'PY' && pass "bad control input: one JSON error line each, then list still answers" || fail "bad input: $(cat "$work/bad.txt")"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
errors = [l.get("error") for l in lines[:5]]
assert errors == ["not a JSON object", "unknown verb", "missing field", "missing field", "line too long"], lines
assert "controllers" in lines[5], lines
PY
kill -0 "$srv_pid" && pass "serve still running" || fail "serve ended"

for i in 0 1 2; do printf q >&$((20 + i)) || true; done
sleep 1
finish
