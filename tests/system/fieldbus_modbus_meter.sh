#!/usr/bin/env bash
# The Modbus meter example end to end: the controller runs tools/examples/modbus-meter's
# application against the pymodbus meter simulator over a socat pty pair, reads the power
# every second and switches the relay coil on above 2000 W and off below; `kivo-logic
# check` knows every block of the application.
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"
[ -x "$KIVO_BIN" ] || { echo "FAIL: no controller"; exit 1; }
example="$KIVO_SOURCE_DIR/tools/examples/modbus-meter"

app=$(mktemp "${TMPDIR:-/tmp}/kivo-meter-app-XXXXXX.wlogic")
trap 'rm -f "$app"' EXIT
sed 's#@PORT@#/dev/null#' "$example/meter.wlogic.in" >"$app"
if out=$("$KIVO_BINARY_DIR/tools/kivo-logic" check "$app" 2>&1); then
  pass "kivo-logic check knows the application's blocks"
else
  fail "kivo-logic check: $out"
fi

# A power cycle of 6 s crosses the 2000 W limit about every 3 s.
log=$(KIVO_METER_PERIOD=6 KIVO_DEMO_KEEP=1 bash "$example/run.sh" "$KIVO_BINARY_DIR" 14 2>&1) || true
dir=$(printf '%s\n' "$log" | sed -n 's/^run.sh: kept //p' | tail -1)
[ -n "$dir" ] && [ -f "$dir/meter.log" ] || { fail "no example run: $log"; exit 1; }
on=$(grep -c '^relay=1' "$dir/meter.log" || true)
off=$(grep -c '^relay=0' "$dir/meter.log" || true)
[ "$on" -ge 1 ] && pass "the relay was switched on above the limit ($on times)" || fail "relay never on"
# relay=0 is printed once at the start; a second one means it was switched off again.
[ "$off" -ge 2 ] && pass "and off again below it" || fail "relay never switched off again"
grep -q 'Failed to load block type' "$dir/controller.log" && fail "a block did not load: $(grep 'Failed to load' "$dir/controller.log")" \
  || pass "every block loaded in the controller"
rm -rf "$dir"
[ "$failures" -eq 0 ]
