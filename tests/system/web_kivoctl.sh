#!/usr/bin/env bash
# The site's web page (kivoctl serve --http) against two real controllers, in a namespace of
# their own (two interfaces with fixed MACs give two identities; everything on loopback or
# on an address of the namespace):
#  - the JSON API: every endpoint with bad input, unknown ids, a 1 MB body, an action
#    without the page's token or from another origin, a foreign Host (web_api_check.py);
#  - /metrics parsed by the Prometheus text parser, one family per figure and controller;
#  - a real browser (headless Chromium through Selenium, web_browser_check.py): both
#    controllers listed, a live value that follows its input, an alarm raised by a block
#    signed with its button (the controller's alarm file changes), a history plot with one
#    point per sample; the screenshot goes to $KIVO_BINARY_DIR/kivoctl-web.png;
#  - off loopback: refused without --http-token-file; with one, every API request needs the
#    bearer token, and the page asks for it.
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"
source "$(dirname "$0")/kivoctl_common.bash"

CTL="$KIVO_BINARY_DIR/tools/kivoctl"
[ -x "$CTL" ] || { echo "FAIL: no kivoctl at $CTL"; exit 1; }
for p in chromium chromedriver; do
  command -v "$p" >/dev/null || { echo "FAIL: $p is not installed (./kivo installs it)"; exit 1; }
done
if [ "${KIVO_IN_TEST_NS:-}" != 1 ]; then
  require_root
  exec env KIVO_IN_TEST_NS=1 unshare -n -p -f --mount-proc --kill-child bash "$0" "$@"
fi
ip link set lo up
for i in 1 2; do
  ip link add "k$i" address "02:00:00:00:02:0$i" type veth peer name "p$i"
  ip link set "k$i" up
done
ip addr add 10.77.0.1/24 dev k1  # an address off loopback, inside this namespace only

work=$(new_workdir)
declare -A pids
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  stop_serve
  if [ "${KIVO_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

PORT=18121
HTTP=127.0.0.1:18122
LISTEN="127.0.0.1:$PORT"
KEYS="$work/keys"
Z2UR_APP=ff302c25-6989-428a-8e10-e1052796185b
APP_A=00000000-0000-4000-8000-0000000000aa
APP_B=00000000-0000-4000-8000-0000000000bb
CONST=00000000-0000-4000-8000-00000000a001
ALARM=00000000-0000-4000-8000-00000000a502
SCHEDULE=9f2c4e10-6b3a-4d58-a1e7-5c0d8b7a3f21
POINT_A=7c000000-0000-4000-8000-00000000000a
POINT_B=7c000000-0000-4000-8000-00000000000b
"$CTL" keys --keys "$KEYS" >/dev/null
"$CTL" serve --listen "$LISTEN" --keys "$KEYS" --no-message-log --http "$HTTP" >>"$work/serve.log" 2>&1 &
srv_pid=$!

block() {  # block ID TYPE UUID CONSTANTS INPUTS
  printf '{"id":%s,"type":%s,"uuid":"%s","constant":%s,"input":%s}' "$1" "$2" "$3" "$4" "$5"
}
input() { printf '{"type":"%s","name":"%s","output":"%s","block":%s}' "$1" "$2" "$3" "$4"; }
settings() {  # settings VALUE: the settings document that sets the Constant's Value
  printf '{"block":[{"uuid":"%s","data":{"Value":"%s"}}]}' "$CONST" "$1"
}
app_doc() {  # app_doc UUID NAME DESCRIPTION BLOCKS
  printf '{"version":4,"hash":{"t":0,"h":"","s":true},"file":{"uuid":"%s","version":0,"name":"%s","description":"%s","pulseInterval":0.5,"storageInterval":60,"block":[%s]}}' \
    "$1" "$2" "$3" "$4"
}
prepare() {  # prepare NAME DISPLAY AREA NETWORK POINT
  local d="$work/$1"
  mkdir -p "$d/certs" "$d/Logics/apps" "$d/apps/$Z2UR_APP" "$d/Z2UR" "$d/wSchedules"
  cp "$KEYS/$SERVICE_KEY.public" "$d/certs/"
  printf '{"version":1,"id":"%s","network":"UUID(%s)","name":"%s","area":"%s","location":""}\n' \
    "50469327-0000-0000-0000-02000000020$2" "$4" "$3" "$5" >"$d/config.json"
  echo "{\"version\":1,\"enabled\":true,\"app\":{\"points\":[{\"id\":\"$6\",\"dir\":\"output\",\"type\":\"DOUBLE\",\"path\":\"$1/supply\",\"unit\":\"C\"}]}}" \
    >"$d/apps/$Z2UR_APP/config.json"
  echo "{\"value\":\"DOUBLE(7.5)\",\"log_enabled\":true,\"log_interval\":1000}" >"$d/Z2UR/$6.json"
}
NET_A=7f3e1d2c-0b4a-4958-8a7b-6c5d4e3f2a01
NET_B=7f3e1d2c-0b4a-4958-8a7b-6c5d4e3f2a02
prepare A 1 'Styr 1' "$NET_A" 'Hus A' "$POINT_A"
prepare B 2 'Styr \"2\"' "$NET_B" 'Hus B' "$POINT_B"
# A: heating (a Constant the settings drive, plus 1.5), an alarm raised from the start, the
# office schedule.
blocks_a="$(block 1 708 "$CONST" '{}' '[]' | sed 's/"constant":{}/"constant":{},"persistent":{"Value":"20"}/'),\
$(block 2 701 00000000-0000-4000-8000-00000000a002 '{"Type":0,"Input2":1.5}' "[$(input DEC Input1 Decimal 1)]"),\
$(block 3 701 00000000-0000-4000-8000-00000000a003 '{"Type":0,"Input2":0}' "[$(input DEC Input1 Output 2)]"),\
$(block 4 708 00000000-0000-4000-8000-00000000a004 '{"Value":"true"}' '[]'),\
$(block 5 502 "$ALARM" '{"Title":"Frysrum","Description":"Rum 12","Delay":0}' "[$(input BOOL State Boolean 4)]"),\
$(block 6 801 00000000-0000-4000-8000-00000000a006 "{\"UUID\":\"$SCHEDULE\",\"Name\":\"Office\",\"Output1\":\"Heat\",\"Output2\":\"Light\"}" '[]')"
app_doc "$APP_A" "Värme" "Radiator circuit" "$blocks_a" >"$work/A/Logics/apps/$APP_A.wlogic"
settings 20 >"$work/A/Logics/apps/$APP_A.wlogic.settings"
cp "$KIVO_SOURCE_DIR/tools/demo/office-schedule.json" "$work/A/wSchedules/$SCHEDULE.json"
blocks_b="$(block 1 708 00000000-0000-4000-8000-00000000b001 '{"Value":"3"}' '[]'),\
$(block 2 701 00000000-0000-4000-8000-00000000b002 '{"Type":0,"Input2":0.5}' "[$(input DEC Input1 Decimal 1)]")"
app_doc "$APP_B" "Ventilation" "Air handling unit" "$blocks_b" >"$work/B/Logics/apps/$APP_B.wlogic"

declare -A iface=([A]=k1 [B]=k2)
for n in A B; do
  d="$work/$n"
  (cd "$d" && exec "$KIVO_BIN" interface="${iface[$n]}" cloud_host=127.0.0.1 cloud_port=$PORT dns=127.0.0.1:53 \
    ntp=127.0.0.1:123 download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0) </dev/null >>"$d/ctl.log" 2>&1 &
  pids[$n]=$!
done

both_up() {
  curl -sf "http://$HTTP/api/controllers" | "$PY" -c '
import json, sys
c = json.load(sys.stdin)["controllers"]
sys.exit(0 if sum(1 for x in c if x["up"] and x["name"] and x["version"]) == 2 else 1)'
}
wait_for 60 both_up && pass "both controllers are listed by the API" || fail "controllers: $(curl -s "http://$HTTP/api/controllers")"
wait_for 30 test -s "$work/A/alarms/internal/$ALARM.json" || fail "the alarm block wrote no file"

export WEB="http://$HTTP" NET_A NET_B APP_A ALARM POINT_A POINT_B CONST
export ALARM_FILE="$work/A/alarms/internal/$ALARM.json" SHOT="$KIVO_BINARY_DIR/kivoctl-web.png"
export WPD_TRUE="{\"version\":1,\"uuid\":\"$APP_A\",\"data\":$(settings 25)}"
"$PY" "$(dirname "$0")/web_api_check.py" && pass "API checks" || fail "API checks"
"$PY" "$(dirname "$0")/web_browser_check.py" && pass "browser checks" || fail "browser checks"

# Off loopback: no token file, no start; with one, every API request needs it.
"$CTL" serve --listen 127.0.0.1:18123 --keys "$work/keys2" --http 10.77.0.1:18124 >"$work/refused.log" 2>&1 \
  && fail "a non-loopback --http started without a token file" || true
grep -q "needs --http-token-file" "$work/refused.log" && pass "non-loopback --http without a token file is refused" \
  || fail "refusal: $(cat "$work/refused.log")"
printf 'k1v0-%s\n' "$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')" >"$work/token"
chmod 600 "$work/token"
"$CTL" serve --listen 127.0.0.1:18123 --keys "$work/keys2" --http 10.77.0.1:18124 --http-token-file "$work/token" \
  >"$work/bearer.log" 2>&1 &
pids[bearer]=$!
wait_for 20 grep -q '"http":"10.77.0.1:18124"' "$work/bearer.log" || fail "serve with a token file: $(cat "$work/bearer.log")"
export BEARER_WEB="http://10.77.0.1:18124" BEARER_TOKEN="$(tr -d '\n' <"$work/token")"
"$PY" "$(dirname "$0")/web_api_check.py" bearer && pass "bearer checks" || fail "bearer checks"
"$PY" "$(dirname "$0")/web_browser_check.py" bearer && pass "the page asks for the token once" || fail "browser bearer checks"

for n in A B; do
  grep -q "ERROR: AddressSanitizer\|runtime error" "$work/$n/ctl.log" && fail "sanitizer report in $n" || true
done
stop_serve
grep -q "ERROR: AddressSanitizer\|runtime error" "$work/serve.log" && fail "sanitizer report in serve" \
  || pass "no sanitizer report"
[ "$failures" -eq 0 ] || { echo "--- serve.log"; tail -20 "$work/serve.log"; echo "--- A"; tail -20 "$work/A/ctl.log"; }
finish
