#!/usr/bin/env bash
# Faults between the controller and kivoctl, injected by a frame-aware proxy on loopback
# (tests/system/cloud_fault_proxy.py): the answer to a Commit dropped, the answer to the
# next Commit cut off mid-frame with the connection closed, a Delete request whose frame
# check is broken, and a 7 s stall of everything. Each time the link recovers (reconnects
# where it must), the request is repeated, every command is answered, and none runs twice:
# the controller answers a repeated request from the answer it kept.
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"
enter_test_namespace "$0" "$@"

CTL="$KIVO_BINARY_DIR/tools/kivoctl"
PROXY="$(dirname "$0")/cloud_fault_proxy.py"
[ -x "$CTL" ] || { echo "FAIL: no kivoctl at $CTL"; exit 1; }

work=$(new_workdir)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ "${KIVO_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

SERVICE=18080
FRONT=18081
KEYS="$work/keys"
APP=00000000-0000-4000-8000-0000000000f1
mkdir -p "$work/ctl/certs"

"$PY" "$PROXY" $FRONT $SERVICE "$work/fault" "$work/proxy.log" &
pids+=($!)
"$CTL" serve --listen 127.0.0.1:$SERVICE --keys "$KEYS" >"$work/serve.log" 2>&1 &
serve=$!
for i in $(seq 1 100); do [ -s "$KEYS/53455256-0000-0000-0000-ff2a05746b16.public" ] && break; sleep 0.1; done
cp "$KEYS/53455256-0000-0000-0000-ff2a05746b16.public" "$work/ctl/certs/"
mkfifo "$work/ctl.fifo"
(cd "$work/ctl" && exec "$KIVO_BIN" cloud_host=127.0.0.1 cloud_port=$FRONT dns=127.0.0.1:53 ntp=127.0.0.1:123 \
  download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0) <"$work/ctl.fifo" >"$work/ctl.log" 2>&1 &
ctl=$!
pids+=($ctl)
exec 8>"$work/ctl.fifo"
for i in $(seq 1 300); do grep -q '"event":"identifiers"' "$work/serve.log" && break; sleep 0.1; done
grep -q '"event":"identifiers"' "$work/serve.log" && pass "connected through the proxy" || fail "no connection"
kill "$serve"
wait "$serve" 2>/dev/null || true

call() { "$CTL" call --listen 127.0.0.1:$SERVICE --keys "$KEYS" --timeout 60 "$@"; }
fault() {  # fault LINE: armed for the next matching frame; waits until the proxy took it
  echo "$1" >"$work/fault.tmp" && mv "$work/fault.tmp" "$work/fault"
}
applied() { grep -qF "applied $1" "$work/proxy.log"; }
commits() { grep -c "LogicsApp_Commit($APP)" "$work/ctl.log" || true; }
deletes() { grep -c "LogicsApp_Delete($APP)" "$work/ctl.log" || true; }
doc() {
  printf '{"version":1,"uuid":"%s","file":{"version":4,"hash":{"t":0,"h":"","s":true},"file":{"uuid":"%s","version":0,"name":"%s","description":"d","block":[{"id":1,"type":708,"uuid":"00000000-0000-4000-8000-00000000f708","constant":{"Value":"true"}}]}}}' \
    "$APP" "$APP" "$1"
}
commit_req="{\"version\":1,\"uuid\":\"$APP\"}"

call WLOG SetFileData "$(doc v1)" >"$work/a1.json" && grep -q "App created on disk" "$work/a1.json" \
  && pass "application created" || fail "create: $(cat "$work/a1.json")"

# 1. The answer to a Commit is lost on the way: the repeated request gets the kept answer.
call WLOG SetFileData "$(doc v2)" >"$work/a2.json" || fail "stage v2: $(cat "$work/a2.json")"
before=$(commits)
fault 'drop up "data":"OK"'
SECONDS=0
if call WLOG Commit "$commit_req" >"$work/c1.json" && grep -q '"data":"OK"' "$work/c1.json"; then
  pass "Commit answered although its first answer was dropped (${SECONDS}s)"
else
  fail "commit after a dropped answer: $(cat "$work/c1.json")"
fi
applied 'drop up' && pass "the proxy dropped the answer" || fail "the drop was not applied"
[ "$(commits)" -eq $((before + 1)) ] && pass "the commit ran once" || fail "commit ran $(( $(commits) - before )) times"

# 2. The next Commit's answer is cut mid-frame and the connection closes: the controller
#    reconnects, the request comes again with its id, and the commit still runs once.
call WLOG SetFileData "$(doc v3)" >"$work/a3.json" || fail "stage v3: $(cat "$work/a3.json")"
before=$(commits)
fault 'close up "data":"OK"'
SECONDS=0
if call WLOG Commit "$commit_req" >"$work/c2.json" && grep -q '"data":"OK"' "$work/c2.json"; then
  pass "Commit answered after the connection closed mid-frame (${SECONDS}s)"
else
  fail "commit after close: $(cat "$work/c2.json")"
fi
applied 'close up' && pass "the proxy closed mid-frame" || fail "the close was not applied"
[ "$(commits)" -eq $((before + 1)) ] && pass "the commit ran once after the reconnection" \
  || fail "commit ran $(( $(commits) - before )) times"

# 3. A Delete request with a broken frame check: dropped by the link, sent again, run once.
before=$(deletes)
fault 'flip down Delete'
if call WLOG Delete "$commit_req" >"$work/d1.json" && grep -q '"data":"OK"' "$work/d1.json"; then
  pass "Delete answered after its first frame was corrupted"
else
  fail "delete: $(cat "$work/d1.json")"
fi
applied 'flip down' && pass "the proxy flipped a check byte" || fail "the flip was not applied"
[ "$(deletes)" -eq $((before + 1)) ] && pass "the delete ran once" || fail "delete ran $(( $(deletes) - before )) times"
[ ! -e "$work/ctl/Logics/apps/$APP.wlogic" ] && pass "the application is gone" || fail "file still there"

# 4. Seven seconds of silence: longer than the link's 6 s, so both ends drop the line; the
#    controller connects again and the request waiting meanwhile is answered.
connections=$(grep -c connected "$work/proxy.log")
# The stall begins at the request itself, so the request is held through it.
fault 'stall 7 down Services'
SECONDS=0
if call Services list >"$work/l2.json" && grep -q '"name":"Logics"' "$work/l2.json"; then
  pass "Services list answered across a 7 s stall (${SECONDS}s)"
else
  fail "list across the stall: $(cat "$work/l2.json")"
fi
applied 'stall 7' && pass "the proxy stalled" || fail "no stall"
[ "$(grep -c connected "$work/proxy.log")" -gt $((connections + 1)) ] && pass "the controller reconnected after the stall" \
  || fail "no new connection after the stall"

printf q >&8 || true
exec 8>&-
for i in $(seq 1 150); do kill -0 "$ctl" 2>/dev/null || break; sleep 0.1; done
kill -0 "$ctl" 2>/dev/null && fail "the controller did not end on q"
grep -q "ERROR: AddressSanitizer\|runtime error" "$work/ctl.log" && fail "sanitizer report" || pass "no sanitizer report"
[ "$failures" -eq 0 ] || { echo "--- proxy.log"; cat "$work/proxy.log"; echo "--- ctl.log (tail)"; tail -30 "$work/ctl.log"; }
finish
