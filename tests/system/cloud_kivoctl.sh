#!/usr/bin/env bash
# The controller against kivoctl as its central and authentication service, on loopback in
# a namespace of its own, with cloud_host given as a name that a dnsmasq on a loopback port
# resolves (dns= points there):
#  - within 80 s: the identifier dialogue (the controller keeps its configured network), a
#    "Heartbeat", a "Data" document whose MD5 is the heartbeat's, the encrypted "Auth"
#    session, "SetKey"/"GetKey" carrying bytes equal to the controller's key files;
#  - kivoctl stopped and started again while the controller runs: the controller
#    reconnects and answers "Services" "list" and WLOG "GetOverviewData";
#  - a logic application created with SetFileData, seen running (its counter in block
#    storage grows), the controller restarted, the application staged and committed,
#    then deleted.
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"
enter_test_namespace "$0" "$@"

CTL="$KIVO_BINARY_DIR/tools/kivoctl"
[ -x "$CTL" ] || { echo "FAIL: no kivoctl at $CTL"; exit 1; }
command -v dnsmasq >/dev/null || { echo "FAIL: dnsmasq is missing"; exit 1; }

work=$(new_workdir)
ctl_pid=""
srv_pid=""
dns_pid=""
cleanup() {
  [ -n "$srv_pid" ] && kill "$srv_pid" 2>/dev/null || true
  [ -n "$ctl_pid" ] && kill "$ctl_pid" 2>/dev/null || true
  [ -n "$dns_pid" ] && kill "$dns_pid" 2>/dev/null || true
  if [ "${KIVO_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

PORT=18080
LISTEN="127.0.0.1:$PORT"
KEYS="$work/keys"
SERVICE_KEY=53455256-0000-0000-0000-ff2a05746b16
mkdir -p "$work/ctl/certs" "$work/ctl/Logics/apps"

# A resolver of our own on a loopback port: only the test name, nothing forwarded.
dnsmasq --no-daemon --no-resolv --no-hosts --port=5353 --listen-address=127.0.0.1 --bind-interfaces \
  --address=/central.kivo.test/127.0.0.1 --log-queries --log-facility="$work/dns.log" \
  --pid-file="$work/dns.pid" &
dns_pid=$!

wait_for() {  # wait_for SECONDS COMMAND...: 0 once COMMAND succeeds
  local limit=$1 i
  shift
  for i in $(seq 1 $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

start_serve() {
  "$CTL" serve --listen "$LISTEN" --keys "$KEYS" >>"$work/serve.log" 2>&1 &
  srv_pid=$!
  wait_for 20 test -s "$KEYS/$SERVICE_KEY.public" || { echo "FAIL: kivoctl made no key"; exit 1; }
}
stop_serve() {
  kill "$srv_pid" 2>/dev/null || true
  wait "$srv_pid" 2>/dev/null || true
  srv_pid=""
}

fifo="$work/ctl.fifo"
start_controller() {  # start_controller [more settings]: the first of a name wins
  rm -f "$fifo"
  mkfifo "$fifo"
  (cd "$work/ctl" && exec "$KIVO_BIN" "$@" cloud_host=central.kivo.test cloud_port=$PORT dns=127.0.0.1:5353 \
    ntp=127.0.0.1:123 download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0) \
    <"$fifo" >>"$work/ctl.log" 2>&1 &
  ctl_pid=$!
  exec 8>"$fifo"
}
stop_controller() {
  printf q >&8 || true
  exec 8>&-
  local i
  for i in $(seq 1 150); do kill -0 "$ctl_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$ctl_pid" 2>/dev/null; then
    fail "the controller did not end on q"
    kill -9 "$ctl_pid"
  fi
  wait "$ctl_pid" 2>/dev/null || true
  ctl_pid=""
}

event() { grep -F "\"event\":\"$1\"" "$work/serve.log"; }

# ---- first contact ---------------------------------------------------------------------
start_serve
# The service's public key as the certificate server would hand it out.
cp "$KEYS/$SERVICE_KEY.public" "$work/ctl/certs/"
start_controller
SECONDS=0
wait_for 80 sh -c "grep -q '\"event\":\"data\"' '$work/serve.log' && grep -q '\"event\":\"setkey\"' '$work/serve.log' \
  && grep -q '\"answer\":\"unchanged\"' '$work/serve.log'" || true
echo "first contact checks after ${SECONDS}s"
network=$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["network"])' "$work/ctl/config.json")
grep -q "central.kivo.test" "$work/dns.log" && pass "cloud_host resolved through dnsmasq" || fail "dnsmasq saw no query"
if event identifiers | grep -qF "\"network\":\"$network\""; then pass "kivoctl learnt the network $network"; else fail "identifiers"; fi
expect_line "$work/ctl.log" "dIdeNetwork_MessageReceived: Network ID set to: $network" "identifier dialogue answered, configured network kept"
event heartbeat | head -1 | grep -q '"wants_data":true' && pass "heartbeat" || fail "no heartbeat"
if event data | grep -q '"md5_matches_heartbeat":true'; then pass "Data document whose MD5 is the heartbeat's"; else fail "Data/MD5"; fi
event data | "$PY" -c '
import json, sys
e = json.loads(sys.stdin.readline())
d = e["document"]
assert d["device"] == "50469327-b707-45bf-b54c-c5d8fd31c66c" and d["firmware"] == 132252, d
assert d["network"] == sys.argv[1], d' "$network" && pass "Data document content" || fail "Data document content"
event encrypted | grep -q 'd1a199ae-22d0-47fa-bcff-130f29a76cd4' && pass "encrypted Auth session" || fail "no encrypted Auth session"
event setkey | grep -q "\"key\":\"$DEVICE_ID\".*\"stored\":true" && pass "SetKey received" || fail "no SetKey"
for kind in private public; do
  if cmp -s "$KEYS/$DEVICE_ID.$kind" "$work/ctl/certs/$DEVICE_ID.$kind"; then
    pass "SetKey carried the controller's $kind key file byte for byte"
  else
    fail "$kind key differs"
  fi
done
event getkey | grep -q "\"key\":\"$DEVICE_ID\",\"answer\":\"unchanged\"" && pass "GetKey digests match the stored copy" \
  || fail "no GetKey with matching digests"
grep -qF '"dir":"in","type":"Request","method":"Heartbeat"' "$work/serve.log" && pass "serve logs every message" \
  || fail "no message lines"

# ---- kivoctl restarted while the controller runs ----------------------------------------
stop_serve
call() {  # call SESSION METHOD [JSON] > answer; the exit status is kivoctl's
  "$CTL" call --listen "$LISTEN" --keys "$KEYS" --timeout 60 "$@"
}
SECONDS=0
if call Services list >"$work/list.json"; then pass "Services list answered after the restart (${SECONDS}s)"; else fail "Services list: $(cat "$work/list.json")"; fi
grep -q '"name":"Logics"' "$work/list.json" && grep -q '"name":"KivoController"' "$work/list.json" \
  && pass "list names the applications" || fail "list: $(cat "$work/list.json")"
if call WLOG GetOverviewData >"$work/overview.json"; then pass "WLOG GetOverviewData answered"; else fail "overview: $(cat "$work/overview.json")"; fi
call WLOG GetFileData '{"version":2,"uuid":"00000000-0000-4000-8000-000000000000"}' >"$work/bad.json" \
  && fail "a refused request exits 0" || pass "a refused request exits non-zero"
grep -q '"code":-1' "$work/bad.json" && pass "answer code of a refused request" || fail "bad: $(cat "$work/bad.json")"

# ---- a logic application through kivoctl ------------------------------------------------
APP=00000000-0000-4000-8000-0000000000e1
COUNT=00000000-0000-4000-8000-00000000e706
doc() {
  cat <<JSON
{"version":1,"uuid":"$APP","file":{"version":4,"hash":{"t":0,"h":"","s":true},"file":{"uuid":"$APP","version":0,
 "name":"$1","description":"counts pulses","pulseInterval":0.2,"storageInterval":0.5,"block":[
 {"id":2,"type":602,"uuid":"00000000-0000-4000-8000-00000000e602","constant":{"OnPeriod":0.1,"OffPeriod":0.1}},
 {"id":3,"type":706,"uuid":"$COUNT","input":[{"type":"BOOL","name":"Input","output":"State","block":2}]}]}}}
JSON
}
count() { "$PY" -c 'import json,sys
try: print(json.load(open(sys.argv[1])).get("output", 0))
except Exception: print(0)' "$work/ctl/Logics/storage/$COUNT.json"; }
if call WLOG SetFileData "$(doc first)" >"$work/set.json"; then pass "SetFileData created the application"; else fail "SetFileData: $(cat "$work/set.json")"; fi
grep -q 'App created on disk' "$work/set.json" || fail "SetFileData answer: $(cat "$work/set.json")"
[ -f "$work/ctl/Logics/apps/$APP.wlogic" ] && pass "committed file in Logics/apps" || fail "no $APP.wlogic"
c1=$(count)
wait_for 15 sh -c "[ \"\$($PY -c 'import json,sys; print(int(json.load(open(sys.argv[1])).get(\"output\",0)))' '$work/ctl/Logics/storage/$COUNT.json' 2>/dev/null || echo 0)\" -ge 5 ]" \
  && pass "the new application runs (counter $(count))" || fail "the counter did not grow ($c1 -> $(count))"

stop_controller
start_controller
wait_for 30 grep -q "wLogicApp \"Logics/apps/$APP.wlogic\" loaded from disk" "$work/ctl.log" \
  && pass "the application is loaded again after the restart" || fail "not loaded after restart"
if call WLOG SetFileData "$(doc second)" >"$work/stage.json" && grep -q 'App saved to disk' "$work/stage.json"; then
  pass "SetFileData staged a new version"
else
  fail "stage: $(cat "$work/stage.json")"
fi
if call WLOG Commit "{\"version\":1,\"uuid\":\"$APP\"}" >"$work/commit.json"; then pass "Commit answered OK"; else fail "commit: $(cat "$work/commit.json")"; fi
call WLOG GetOverviewData >"$work/overview2.json" || true
grep -q '"name":"second"' "$work/overview2.json" && pass "the committed version is active" || fail "overview after commit: $(cat "$work/overview2.json")"
if call WLOG Delete "{\"version\":1,\"uuid\":\"$APP\"}" >"$work/delete.json"; then pass "Delete answered OK"; else fail "delete: $(cat "$work/delete.json")"; fi
[ ! -e "$work/ctl/Logics/apps/$APP.wlogic" ] && pass "the application file is gone" || fail "file still there"
call WLOG GetOverviewData >"$work/overview3.json" || true
grep -q "$APP" "$work/overview3.json" && fail "deleted application still listed" || pass "deleted application no longer listed"

stop_controller

# ---- the service key from the certificate server ----------------------------------------
# Missing in certs/, it is fetched once over https from cert_url (certificate checked
# against ca_bundle; the client takes a numeric host, which the certificate names as CN).
pki="$work/pki"
mkdir -p "$pki/www/certs"
(cd "$pki" &&
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Kivo Test CA' &&
  openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj '/CN=127.0.0.1' &&
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2) \
  >"$work/pki.log" 2>&1 || { echo "FAIL: openssl: $(cat "$work/pki.log")"; exit 1; }
cp "$KEYS/$SERVICE_KEY.public" "$pki/www/certs/"
"$PY" -c '
import http.server, ssl, sys, os
os.chdir(sys.argv[1])
server = http.server.HTTPServer(("127.0.0.1", 8443), http.server.SimpleHTTPRequestHandler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()' "$pki/www" "$pki/srv.pem" "$pki/srv.key" >"$work/https.log" 2>&1 &
https_pid=$!
rm -f "$work/ctl/certs/$SERVICE_KEY.public"
start_serve
start_controller cert_url=https://127.0.0.1:8443 ca_bundle="$pki/ca.pem"
wait_for 30 test -s "$work/ctl/certs/$SERVICE_KEY.public" || true
if cmp -s "$work/ctl/certs/$SERVICE_KEY.public" "$KEYS/$SERVICE_KEY.public"; then
  pass "the service key was fetched from cert_url over https"
else
  fail "no service key from cert_url: $(grep -i 'SimpleHTTPClient\|service key\|HTTPConnection\|TLS' "$work/ctl.log" | tail -8)"
fi
grep -q "GET /certs/$SERVICE_KEY.public" "$work/https.log" && pass "the certificate server was asked for the path" \
  || fail "https server log: $(cat "$work/https.log")"
n0=$(grep -c '"event":"encrypted"' "$work/serve.log" || true)
wait_for 40 sh -c "[ \$(grep -c '\"event\":\"encrypted\"' '$work/serve.log') -gt $n0 ]" \
  && pass "the Auth session is encrypted with the fetched key" || fail "no encrypted session after the fetch"
stop_controller
stop_serve
kill "$https_pid" 2>/dev/null || true

grep -q "ERROR: AddressSanitizer\|runtime error" "$work/ctl.log" && fail "sanitizer report in the controller log" || pass "no sanitizer report"
[ "$failures" -eq 0 ] || { echo "--- serve.log (tail)"; grep -v '"dir"' "$work/serve.log" | tail -20; echo "--- ctl.log (tail)"; tail -40 "$work/ctl.log"; }
finish
