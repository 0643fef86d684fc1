#!/usr/bin/env bash
# iomodule-sim as a program: its help, refused options, its commands on standard input
# (status, set, configure, unknown ones), its settings file surviving a restart, and its
# firmware side (firmware files, a flash file, the boot loader, faults).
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
# The firmware side: a firmware file for the module, its state in "status", refused faults.
"$SIM" --make-firmware "$work/5.ofw" --version 5 --payload-size 1000 --image-out "$work/5.img" >"$work/mk" 2>&1 \
  && grep -q '"event":"firmware_file".*"image_bytes":1016,"version":5' "$work/mk" \
  && $PY -c "
import hashlib,struct,sys
d=open('$work/5.ofw','rb').read()
sys.exit(0 if hashlib.md5(d[20:]).digest()==d[:16] and 20+struct.unpack('>I',d[16:20])[0]==len(d) else 1)" \
  && pass "--make-firmware writes a checked firmware file" || fail "--make-firmware: $(cat "$work/mk")"
"$SIM" --make-firmware "$work/1.ofw" --version 1 >/dev/null 2>&1; [ $? -eq 2 ] && pass "version 1 is no firmware" || fail "version 1 made"
printf '%s\n' '{"cmd":"fault","kind":"explode","step":"erase"}' '{"cmd":"fault","kind":"fail","step":"verify"}' \
  '{"cmd":"status"}' '{"cmd":"quit"}' | timeout 10 "$SIM" --peripherals DI --flash "$work/5.img" >"$work/out" 2>&1
grep -q '"event":"ready".*"mode":"firmware","version":5' "$work/out" && pass "a module starts from its flash file" \
  || fail "flash file not run: $(head -1 "$work/out")"
[ "$(grep -c '"event":"error"' "$work/out")" = 1 ] && pass "an unknown fault is refused" || fail "fault errors"
grep -q '"event":"firmware","mode":"firmware","version":5' "$work/out" && pass "status names the firmware" || fail "no firmware status"
"$SIM" --bootloader --peripherals DI </dev/null >"$work/out" 2>&1 & p=$!
sleep 0.5; kill $p; wait $p 2>/dev/null
grep -q '"mode":"bootloader"' "$work/out" && pass "--bootloader starts in the boot loader" || fail "--bootloader"
[ "$failures" -eq 0 ] && { echo "all checks passed"; exit 0; }
echo "$failures check(s) failed"; exit 1
