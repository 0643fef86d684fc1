#!/usr/bin/env bash
# shelly-sim on its own, in a network namespace of the test's own: --help and bad options;
# the plug's HTTP API as curl sees it (relay on, off, toggle and state, /shelly, 404, a bad
# "turn"); the plug away (connections refused) and back; the switch's callbacks as a
# loopback listener sees them, sent from the switch's own address.
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"
enter_test_namespace "$0" "$@"

SIM="$KIVO_BINARY_DIR/tools/shelly-sim"
[ -x "$SIM" ] || { echo "FAIL: no shelly-sim at $SIM"; exit 1; }
command -v curl >/dev/null || { echo "skipped: no curl"; exit 77; }
work=$(new_workdir)
sim_pid="" lis_pid=""
cleanup() {
  for p in $sim_pid $lis_pid; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
wait_for() { local limit=$1 i; shift; for i in $(seq 1 $((limit * 10))); do "$@" && return 0; sleep 0.1; done; return 1; }

"$SIM" --help | grep -q -- "--plug ADDR" && pass "--help" || fail "--help"
set +e
"$SIM" --plug 300.1.2.3 </dev/null >/dev/null 2>&1; [ $? = 2 ] && pass "a bad address is exit status 2" || fail "bad address"
"$SIM" --nope x </dev/null >/dev/null 2>&1; [ $? = 2 ] && pass "an unknown option is exit status 2" || fail "unknown option"
set -e

# A stand-in controller: records each request line with the peer address, answers 200.
"$PY" - "$work/calls.log" <<'PY' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8181)); s.listen(4)
with open(sys.argv[1], "a", buffering=1) as log:
    while True:
        c, peer = s.accept()
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = c.recv(4096)
            if not chunk: break
            data += chunk
        log.write("%s %s\n" % (peer[0], data.split(b"\r\n")[0].decode()))
        c.sendall(b"HTTP/1.1 200 OK\r\nServer: KivoCore\r\nContent-Length: 0\r\n\r\n"); c.close()
PY
lis_pid=$!

mkfifo "$work/in"
"$SIM" --plug 127.0.0.2 --i4 127.0.0.3 --ref Hall <"$work/in" >"$work/sim.log" 2>&1 &
sim_pid=$!
exec 6>"$work/in"
wait_for 10 grep -q '"event":"ready","plug":"127.0.0.2:80","i4":"127.0.0.3"' "$work/sim.log" && pass "ready line" \
  || fail "ready: $(cat "$work/sim.log")"

get() { curl -s -m 5 -w ' %{http_code}' "http://127.0.0.2$1"; }
[ "$(get '/relay/0?turn=on')" = '{"ison":true,"has_timer":false,"source":"http"} 200' ] && pass "turn=on" || fail "turn=on"
[ "$(get '/relay/0?turn=toggle')" = '{"ison":false,"has_timer":false,"source":"http"} 200' ] && pass "toggle" || fail "toggle"
[ "$(get '/relay/0')" = '{"ison":false,"has_timer":false,"source":"http"} 200' ] && pass "state" || fail "state"
[ "$(get '/relay/0?turn=maybe')" = ' 400' ] && pass "a bad turn is 400" || fail "bad turn: $(get '/relay/0?turn=maybe')"
get '/shelly' | grep -q '"type":"SHPLG-S"' && pass "/shelly names the model" || fail "/shelly"
[ "$(get '/nothing')" = ' 404' ] && pass "other paths are 404" || fail "404"
grep -q '"event":"relay","turn":"on","from":"127.0.0.1","ison":true' "$work/sim.log" && pass "relay events" \
  || fail "relay events: $(cat "$work/sim.log")"

echo '{"cmd":"plug","online":false}' >&6
wait_for 5 grep -q '"online":false' "$work/sim.log"
set +e
curl -s -m 5 "http://127.0.0.2/relay/0" >/dev/null; rc=$?
set -e
[ $rc = 7 ] && pass "away: connection refused" || fail "away: curl $rc"
echo '{"cmd":"plug","online":true}' >&6
wait_for 5 grep -q '"online":true' "$work/sim.log"
[ "$(get '/relay/0')" = '{"ison":false,"has_timer":false,"source":"http"} 200' ] && pass "back, with its state" || fail "back"

# The stand-in is listening once a connection to it succeeds.
wait_for 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/8181" 2>/dev/null || true
echo '{"cmd":"press","button":3,"event":"long_push"}' >&6
wait_for 10 grep -q "127.0.0.3 GET /shelly/Hall?button=3&event=long_push HTTP/1.1" "$work/calls.log" \
  && pass "a press is a callback from the switch's address" || fail "callback: $(cat "$work/calls.log")"
wait_for 10 grep -q '"event":"answer","status":200' "$work/sim.log" && pass "the answer's status is reported" \
  || fail "answer: $(cat "$work/sim.log")"
echo '{"cmd":"status"}' >&6
wait_for 5 grep -q '"event":"status","ison":false,"requests":5,"online":true' "$work/sim.log" && pass "status" \
  || fail "status: $(tail -2 "$work/sim.log")"
echo '{"cmd":"quit"}' >&6
wait_for 5 bash -c "! kill -0 $sim_pid 2>/dev/null" && pass "quit ends it" || fail "quit"
sim_pid=""
finish
