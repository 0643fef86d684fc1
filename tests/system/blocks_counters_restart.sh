#!/usr/bin/env bash
# Counters resume after kill -9 of the controller: PulseCounter (fed by a 5 Hz Pulser),
# TimeCounter and InstantaneousCounter write their totals to block storage; a controller
# killed with SIGKILL and started again continues from the stored totals, not from 0.
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"
source "$(dirname "$0")/blocks_control_common.bash"
enter_test_namespace "$0" "$@"

work=$(new_workdir)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Logics/apps" "$work/Logics/storage"
PULSES=00000000-0000-4000-8000-00000000c706
TIME=00000000-0000-4000-8000-00000000c611
ENERGY=00000000-0000-4000-8000-00000000c712
cat > "$work/Logics/apps/00000000-0000-4000-8000-0000000000c1.wlogic" <<JSON
{"version":4,"file":{"uuid":"00000000-0000-4000-8000-0000000000c1","version":0,"name":"counters",
 "pulseInterval":0.2,"storageInterval":0.5,"block":[
 {"id":1,"type":708,"uuid":"00000000-0000-4000-8000-00000000c708","constant":{"Value":"true"}},
 {"id":2,"type":602,"uuid":"00000000-0000-4000-8000-00000000c602","constant":{"OnPeriod":0.1,"OffPeriod":0.1}},
 {"id":3,"type":706,"uuid":"$PULSES","input":[{"type":"BOOL","name":"Input","output":"State","block":2}]},
 {"id":4,"type":611,"uuid":"$TIME","input":[{"type":"BOOL","name":"Active","output":"Boolean","block":1}]},
 {"id":5,"type":708,"uuid":"00000000-0000-4000-8000-00000000d708","constant":{"Value":"1"}},
 {"id":6,"type":712,"uuid":"$ENERGY","constant":{"Timeframe":1},
  "input":[{"type":"DEC","name":"Value","output":"Decimal","block":5}]}]}}
JSON

at_least() { local v; v=$(storage_value "$work" "$1" "$2"); [ -n "$v" ] && "$PY" -c "import sys; sys.exit(0 if float(sys.argv[1]) >= float(sys.argv[2]) else 1)" "$v" "$3"; }

# Run 1: until the pulse count in storage reaches 15 (about 3 s), then SIGKILL.
start_controller "$work" "$work/run1.log"
wait_until 30 at_least "$PULSES" output 15 || fail "run 1: no pulse count stored: $(tail -5 "$work/run1.log")"
wait_until 10 at_least "$TIME" time 2 || fail "run 1: no time stored"
kill9_controller
p1=$(storage_value "$work" "$PULSES" output)
t1=$(storage_value "$work" "$TIME" time)
e1=$(storage_value "$work" "$ENERGY" output)
echo "after kill -9: pulses $p1, time $t1 s, energy $e1"
grep -q 'wLogicApp ".*" loaded from disk' "$work/run1.log" || fail "run 1 did not load the application"

# Run 2: the first values written after the restart continue from the stored ones.
start_controller "$work" "$work/run2.log"
changed() { [ "$(storage_value "$work" "$PULSES" output)" != "$p1" ]; }
wait_until 30 changed || fail "run 2: the count never moved: $(tail -5 "$work/run2.log")"
p2=$(storage_value "$work" "$PULSES" output)
sleep 1
stop_controller
p3=$(storage_value "$work" "$PULSES" output)
t3=$(storage_value "$work" "$TIME" time)
e3=$(storage_value "$work" "$ENERGY" output)
echo "after the restart: first count $p2, at the end pulses $p3, time $t3 s, energy $e3"
if "$PY" - "$p1" "$p2" "$p3" "$t1" "$t3" "$e1" "$e3" <<'PY'; then
import sys
p1, p2, p3, t1, t3, e1, e3 = map(float, sys.argv[1:])
# A counter restarted from 0 would show a few pulses, far below the 15 of the first run.
assert p1 < p2 <= p1 + 10, (p1, p2)
assert p3 >= p2 + 3, (p2, p3)
assert t3 > t1 + 0.9 and e3 > e1 + 0.9, (t1, t3, e1, e3)
PY
  pass "PulseCounter, TimeCounter and InstantaneousCounter resume after kill -9"
else
  fail "counters did not resume"
fi
finish
