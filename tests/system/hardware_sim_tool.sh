#!/usr/bin/env bash
# iomodule-sim as a program: its help, refused options, its commands on standard input
# (status, set, configure, unknown ones), and its settings file surviving a restart.
set -u
SIM="${KIVO_BINARY_DIR:?}/tools/iomodule-sim"
PY=/usr/bin/python3
[ -x "$SIM" ] || { echo "FAIL: no $SIM"; exit 1; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-simtool-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$SIM" --help >"$work/help" 2>&1 && grep -q '^usage: iomodule-sim' "$work/help" && grep -q 'hardware_port' "$work/help" \
  && pass "--help" || fail "--help"
"$SIM" --peripherals XX:2 >/dev/null 2>&1; [ $? -eq 2 ] && pass "unknown kind refused" || fail "unknown kind accepted"
"$SIM" --peripherals DI:65 >/dev/null 2>&1; [ $? -eq 2 ] && pass "more than 64 peripherals refused" || fail "65 accepted"

run() { # commands... -> events in $work/out
  printf '%s\n' "$@" | timeout 10 "$SIM" --peripherals DI,AO,RTC --state "$work/state.json" --save-time 1700000000000 \
    --link "$work/line" >"$work/out" 2>&1
}
run '{"cmd":"set","id":0,"value":true}' '{"cmd":"set","id":1,"value":12.5}' \
    '{"cmd":"configure","id":1,"name":"Valve","option":3}' '{"cmd":"status"}' '{"cmd":"frob"}' 'not json' '{"cmd":"quit"}'
head -1 "$work/out" | grep -q '"event":"ready","port":"/dev/pts/' && pass "ready line names the terminal" || fail "ready: $(head -1 "$work/out")"
grep -q '"id":0,"name":"DI1".*"value":true' "$work/out" && pass "an input set from the command stream" || fail "set DI"
grep -q '"id":1,"name":"Valve".*"value":12.5' "$work/out" && pass "configure and set an output" || fail "configure"
grep -q '"id":2,"name":"INT/RTC","kind":"RTC"' "$work/out" && pass "the clock peripheral" || fail "rtc"
[ "$(grep -c '"event":"error"' "$work/out")" = 2 ] && pass "unknown command and non-JSON line reported" || fail "errors"
[ ! -e "$work/line" ] && pass "the link is removed at the end" || fail "link left behind"
$PY -c "
import json,sys
d=json.load(open('$work/state.json'))
p=d['peripherals'][1]
sys.exit(0 if d['save_time']==1700000000000 and p['name']=='Valve' and p['option']==3 and p['save_time']>1700000000000 else 1)" \
  && pass "settings file holds the change with its time" || fail "settings file: $(cat "$work/state.json")"
run '{"cmd":"status"}' '{"cmd":"quit"}'
grep -q '"id":1,"name":"Valve"' "$work/out" && pass "settings kept over a restart" || fail "restart lost the settings"
[ "$failures" -eq 0 ] && { echo "all checks passed"; exit 0; }
echo "$failures check(s) failed"; exit 1
