#!/usr/bin/env bash
# The heating demo runs on kivo-logic and its outputs change over the run: the simulated
# room warms and cools, the heater cycles around the setpoint, and Hand0Auto overrides
# force the heater off or on.
set -euo pipefail
# No network is used; as root the run still gets a namespace of its own.
if [ "$(id -u)" = 0 ] && [ -z "${KIVO_IN_NETNS:-}" ]; then
  exec env KIVO_IN_NETNS=1 unshare -n bash "$0" "$@"
fi
tool="$KIVO_BINARY_DIR/tools/kivo-logic"
app="$KIVO_SOURCE_DIR/tools/demo/heating.wlogic"
py=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }
cp "$app" before.wlogic

"$tool" check "$app" > check.log || fail "check: $(cat check.log)"
grep -q '18 block(s) loaded, 0 problem(s)' check.log || fail "check: $(cat check.log)"

show=(--show 8.Output --show 8.Selected --show 9.Output --show 14.Output --show 16.Output
      --show 2.Hand --show 2.Off --show 2.Auto --show 2.Overriden --show 17.Output --show 19.Output)

# Prints the values of one label, one per pulse line (texts without their quotes).
column() { grep '^pulse ' "$1" | sed -n -e "s/.* #$2=\"\([^\"]*\)\".*/\1/p;t" -e "s/.* #$2=\([^ ]*\).*/\1/p"; }

# Automatic: 30 s of simulated time, a pulse per second.
"$tool" run "$app" --passes 3000 --step-ms 10 --quiet-engine "${show[@]}" > auto.log || fail "run: $(cat auto.log)"
[ "$(grep -c '^pulse ' auto.log)" -eq 30 ] || fail "pulses: $(cat auto.log)"
column auto.log 8.Output > coldest.txt
column auto.log 16.Output > heater.txt
column auto.log 8.Selected > selected.txt
"$py" - coldest.txt heater.txt selected.txt <<'PY' || fail "automatic run: $(cat auto.log)"
import sys
t = [float(x) for x in open(sys.argv[1])]
heater = [int(x) for x in open(sys.argv[2])]
selected = [int(x) for x in open(sys.argv[3])]
assert t[0] < 18.5, f"starts cold: {t[0]}"
assert max(t) > 21.0, f"warms up: {max(t)}"
rises = sum(1 for a, b in zip(t, t[1:]) if b > a)
falls = sum(1 for a, b in zip(t, t[1:]) if b < a)
assert rises >= 3 and falls >= 3, f"rises {rises} falls {falls}"
# Once warm, the hysteresis keeps the coldest room near 21 (switching at 20.5 and 21.5,
# the heater reacting a pass late).
first = next(i for i, v in enumerate(t) if v > 20.5)
band = t[first:]
assert min(band) > 20.3 and max(band) < 21.7, f"band {min(band)}..{max(band)}"
switches = sum(1 for a, b in zip(heater, heater[1:]) if a != b)
assert heater[0] == 1 and switches >= 4, f"heater {heater}"
# The coldest room moves from sensor A to sensor B as the house warms.
assert 0 in selected and 1 in selected, f"selected {selected}"
PY
grep -q '#2.Auto=1 #2.Overriden=0' auto.log || fail "automatic mode: $(head -3 auto.log)"
[ "$(column auto.log 19.Output | sort -u | wc -l)" -ge 10 ] || fail "status text does not follow: $(cat auto.log)"
head -1 auto.log | grep -q '#19.Output="coldest room 17.9950"' || fail "status text: $(head -1 auto.log)"

# Off override: the heater stays off and the house cools on every pulse.
"$tool" run "$app" --passes 1000 --quiet-engine --set 2.OffOverride=1 "${show[@]}" > off.log || fail "off: $(cat off.log)"
column off.log 8.Output > off_t.txt
[ "$(column off.log 16.Output | sort -u)" = 0 ] || fail "heater ran under Off: $(cat off.log)"
grep -q '#2.Hand=0 #2.Off=1 #2.Auto=0 #2.Overriden=1' off.log || fail "Off flags: $(cat off.log)"
"$py" -c 'import sys; t=[float(x) for x in open(sys.argv[1])]; assert all(b < a for a, b in zip(t, t[1:])), t' \
  off_t.txt || fail "cooling under Off: $(cat off.log)"

# OverrideValue 0 is manual: the heater runs regardless of the thermostat.
"$tool" run "$app" --passes 1500 --quiet-engine --set 2.OverrideValue=0 "${show[@]}" > hand.log || fail "hand: $(cat hand.log)"
[ "$(column hand.log 16.Output | sort -u)" = 1 ] || fail "heater off under Hand: $(cat hand.log)"
grep -q '#2.Hand=1 #2.Off=0 #2.Auto=0 #2.Overriden=1' hand.log || fail "Hand flags: $(cat hand.log)"
"$py" -c 'import sys; t=[float(x) for x in open(sys.argv[1])]; assert t[-1] > 25, t' <(column hand.log 8.Output) \
  || fail "no overheating under Hand: $(cat hand.log)"

cmp -s "$app" before.wlogic || fail "the run changed the demo file"
echo "blocks_demo: ok"
