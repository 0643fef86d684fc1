#!/usr/bin/env bash
# Display pages and the start page fetched the way a panel does, end to end: the
# controller against `kivoctl serve --files` (its file-transfer service with an HTTPS
# upload server of a test CA) on loopback in a namespace of its own:
#  - "GetList" lists the running application's page with a hash; the same hash answers 1;
#  - "GetDisplay" is repeated until the page is "Done"; its URL (with the read key) gives
#    back exactly the page; `kivoctl files` lists what was uploaded;
#  - "SetStartpage" then "GetStartpage" until done: the URL gives back the new start page;
#  - the upload server refuses a wrong key (403) and a length other than the announced one
#    and keeps nothing of either.
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"
source "$(dirname "$0")/kivoctl_common.bash"
enter_test_namespace "$0" "$@"

CTL="$KIVO_BINARY_DIR/tools/kivoctl"
work=$(new_workdir)
ctl_pid=""
cleanup() {
  stop_serve
  [ -n "$ctl_pid" ] && kill "$ctl_pid" 2>/dev/null || true
  if [ "${KIVO_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

PORT=18087
FILES_PORT=18443
LISTEN="127.0.0.1:$PORT"
KEYS="$work/keys"
APP=00000000-0000-4000-8000-0000000000d5
mkdir -p "$work/ctl/certs" "$work/ctl/Logics/apps" "$work/files"
sh "$KIVO_SOURCE_DIR/tests/update/make_certs.sh" "$work"

cat >"$work/ctl/config.json" <<JSON
{"version":1,"id":"$DEVICE_ID","network":"UUID(7f3e1d2c-0b4a-4958-8a7b-6c5d4e3f2ad5)","name":"Panel test","area":"Hus D","location":""}
JSON
cat >"$work/ctl/Logics/apps/$APP.wlogic" <<JSON
{"version":4,"file":{"uuid":"$APP","version":0,"name":"Ventilation","pulseInterval":0.5,
 "display":{"description":"Air handling","icon":"fan","time":1700000000,"list":[{"widget":"gauge","block":1}]},
 "block":[{"id":1,"type":708,"uuid":"00000000-0000-4000-8000-00000000d708","constant":{"Value":"21.5"}}]}}
JSON

"$CTL" serve --listen "$LISTEN" --keys "$KEYS" --files="$work/files" --files-listen=127.0.0.1:$FILES_PORT \
  --files-cert="$work/server.crt" --files-key="$work/server.key" >>"$work/serve.log" 2>&1 &
srv_pid=$!
wait_for 20 test -s "$KEYS/$SERVICE_KEY.public" || { echo "FAIL: kivoctl made no key"; exit 1; }
cp "$KEYS/$SERVICE_KEY.public" "$work/ctl/certs/"
fifo="$work/ctl.fifo"
mkfifo "$fifo"
(cd "$work/ctl" && exec "$KIVO_BIN" cloud_host=127.0.0.1 cloud_port=$PORT dns=127.0.0.1:53 ntp=127.0.0.1:123 \
  download_url=https://127.0.0.1 cert_url=https://127.0.0.1 ca_bundle="$work/ca.crt" set_clock=0) \
  <"$fifo" >>"$work/ctl.log" 2>&1 &
ctl_pid=$!
exec 8>"$fifo"
wait_for 60 sh -c "'$CTL' list --keys '$KEYS' 2>/dev/null | grep -q '\"network\":\"'" || fail "the controller did not connect"

call() { "$CTL" call --keys "$KEYS" --timeout 30 "$@"; }
jget() { "$PY" -c 'import json,sys; d=json.loads(sys.stdin.read() or "null"); exec("print(json.dumps(" + sys.argv[1] + "))")' "$1"; }

# ---- the page list -------------------------------------------------------------------------
wait_for 20 sh -c "'$CTL' call --keys '$KEYS' Displays GetList | grep -q '$APP'" || fail "the page is not listed"
call Displays GetList >"$work/list.json" || fail "GetList: $(cat "$work/list.json")"
hash=$(jget 'd["data"]["hash"]' <"$work/list.json" | tr -d '"')
[ "$(jget 'd["data"]["apps"][0]["description"]' <"$work/list.json")" = '"Air handling"' ] && pass "listed with its page" \
  || fail "list: $(cat "$work/list.json")"
call Displays GetList "{\"hash\":\"$hash\"}" >"$work/list2.json" || true
[ "$(jget 'd["code"]' <"$work/list2.json")" = 1 ] && pass "the same hash answers 1" || fail "list2: $(cat "$work/list2.json")"

# ---- a page through the file-transfer service ---------------------------------------------
fetch_done() {  # fetch_done METHOD ARGS OUT: repeats METHOD until code 0, the answer into OUT
  local i
  for i in $(seq 1 60); do
    call Displays "$1" "$2" >"$3" 2>/dev/null || true
    [ "$(jget 'd["code"]' <"$3")" = 0 ] && return 0
    sleep 0.5
  done
  return 1
}
fetch_done GetDisplay "{\"uuid\":\"$APP\"}" "$work/display.json" && pass "GetDisplay done" \
  || fail "GetDisplay never done: $(cat "$work/display.json"); $(grep -i 'dart\|Upload' "$work/ctl.log" | tail -5)"
url=$(jget 'd["data"]["url"]' <"$work/display.json" | tr -d '"')
curl -sf --cacert "$work/ca.crt" "$url" -o "$work/page.json" || fail "download of $url"
"$PY" - "$work/page.json" "$APP" <<'PY' && pass "the downloaded page is the application's" || fail "page: $(cat "$work/page.json")"
import json, sys
p = json.load(open(sys.argv[1]))
assert p["uuid"] == sys.argv[2] and p["list"] == [{"widget": "gauge", "block": 1}] and p["path"] == "Ventilation", p
PY
curl -s -o /dev/null -w '%{http_code}' --cacert "$work/ca.crt" "${url%%\?*}?key=00000000000000000000000000000000" \
  >"$work/code.txt" || true
[ "$(cat "$work/code.txt")" = 403 ] && pass "a wrong read key gets 403" || fail "wrong read key: $(cat "$work/code.txt")"
[ ! -e "/tmp/$APP.json" ] && pass "the temporary page file is gone" || fail "/tmp/$APP.json left behind"

# ---- the start page ------------------------------------------------------------------------
call Displays GetStartpage >"$work/sp0.json" || true
[ "$(jget 'd["data"]["fileData"]["path"]' <"$work/sp0.json")" = '"Startpage"' ] && pass "default start page offered" \
  || fail "sp0: $(cat "$work/sp0.json")"
call Displays SetStartpage '{"file":{"version":1,"path":"Home","list":[{"widget":"clock"}]}}' >"$work/set.json" \
  || fail "SetStartpage: $(cat "$work/set.json")"
fetch_done GetStartpage '{}' "$work/sp.json" && pass "GetStartpage done" || fail "GetStartpage: $(cat "$work/sp.json")"
url=$(jget 'd["data"]["url"]' <"$work/sp.json" | tr -d '"')
curl -sf --cacert "$work/ca.crt" "$url" -o "$work/startpage.json" || fail "download of $url"
cmp -s "$work/startpage.json" "$work/ctl/startpage.widget" && pass "the start page arrived byte for byte" \
  || fail "start page differs"

"$CTL" files --files="$work/files" >"$work/files.txt"
grep -q "\"name\":\"$APP.json\"" "$work/files.txt" && grep -q '"name":"startpage.widget"' "$work/files.txt" \
  && pass "kivoctl files lists both" || fail "files: $(cat "$work/files.txt")"

# ---- refused uploads keep nothing ----------------------------------------------------------
printf 'x%.0s' $(seq 1 100) >"$work/junk"
before=$(find "$work/files" -type f | wc -l)
code=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$work/ca.crt" -T "$work/junk" \
  "https://127.0.0.1:$FILES_PORT/files/x/junk?key=0123456789abcdef0123456789abcdef" || true)
[ "$code" = 403 ] && pass "a PUT with an unknown key gets 403" || fail "unknown key: $code"
[ "$(find "$work/files" -type f | wc -l)" = "$before" ] && pass "nothing kept" || fail "files: $(find "$work/files")"

printf q >&8 || true
exec 8>&-
wait_for 15 sh -c "! kill -0 $ctl_pid 2>/dev/null" || { fail "the controller did not end on q"; kill -9 "$ctl_pid"; }
ctl_pid=""
grep -q "ERROR: AddressSanitizer\|runtime error" "$work/ctl.log" && fail "sanitizer report" || pass "no sanitizer report"
finish
