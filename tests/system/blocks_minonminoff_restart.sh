#!/usr/bin/env bash
# A MinOnMinOff hold spans a restart of the controller: the hold is kept on the wall clock
# in block storage ("nextTime", saved at once). A MinOn of one hour started in run 1 still
# holds the output on when the controller starts again half an hour later (faketime) with
# the input off; started two hours later the hold has expired and the output follows.
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"
source "$(dirname "$0")/blocks_control_common.bash"
enter_test_namespace "$0" "$@"
[ -n "$LIBFAKETIME" ] || { echo "skipped: no libfaketime"; exit 77; }
# libfaketime is preloaded beside the sanitizer runtime.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"

work=$(new_workdir)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Logics/apps" "$work/Logics/storage"
HOLD=00000000-0000-4000-8000-00000000c614
SEEN=00000000-0000-4000-8000-00000000c505
RUNTIME=00000000-0000-4000-8000-00000000c611
app="$work/Logics/apps/00000000-0000-4000-8000-0000000000c2.wlogic"
# write_app INPUT: Constant INPUT -> MinOnMinOff (MinOn 3600, MinOff 60) -> Converter ->
# Memory (keeps the output in storage); a TimeCounter shows that the run really ran.
write_app() {
  cat > "$app" <<JSON
{"version":4,"file":{"uuid":"00000000-0000-4000-8000-0000000000c2","version":0,"name":"hold",
 "pulseInterval":0.2,"storageInterval":0.5,"block":[
 {"id":1,"type":708,"uuid":"00000000-0000-4000-8000-00000000c708","constant":{"Value":"$1"}},
 {"id":2,"type":614,"uuid":"$HOLD","constant":{"MinOn":3600,"MinOff":60},
  "input":[{"type":"BOOL","name":"Input","output":"Boolean","block":1}]},
 {"id":3,"type":503,"uuid":"00000000-0000-4000-8000-00000000c503",
  "input":[{"type":"BOOL","name":"Boolean","output":"Output","block":2}]},
 {"id":4,"type":505,"uuid":"$SEEN","input":[{"type":"DEC","name":"Value","output":"Decimal","block":3}]},
 {"id":5,"type":611,"uuid":"$RUNTIME","input":[{"type":"BOOL","name":"Active","output":"Boolean","block":6}]},
 {"id":6,"type":708,"uuid":"00000000-0000-4000-8000-00000000d708","constant":{"Value":"true"}}]}}
JSON
}
num() { local v; v=$(storage_value "$work" "$1" "$2"); [ -n "$v" ] && [ "$v" != false ] && [ "$v" != true ] && echo "$v"; }
is_value() { local v; v=$(storage_value "$work" "$1" "$2"); [ -n "$v" ] && "$PY" -c "import sys; sys.exit(0 if float(sys.argv[1]) == float(sys.argv[2]) else 1)" "$v" "$3"; }
holds() { [ "$(storage_value "$work" "$HOLD" nextTime)" != "" ]; }
ran_for() { local v; v=$(storage_value "$work" "$RUNTIME" time); [ -n "$v" ] && "$PY" -c "import sys; sys.exit(0 if float(sys.argv[1]) >= float(sys.argv[2]) else 1)" "$v" "$1"; }

# Run 1 (real time): the input turns the output on and starts a one-hour hold.
write_app true
before=$(date +%s)
start_controller "$work" "$work/run1.log"
wait_until 30 holds || fail "run 1: no hold stored: $(tail -5 "$work/run1.log")"
wait_until 10 ran_for 1 || fail "run 1: the application did not run"
kill9_controller  # the hold was saved at once: no clean stop needed
next1=$(num "$HOLD" nextTime)
[ "$(storage_value "$work" "$HOLD" currentOutput)" = true ] && pass "run 1: output on" || fail "run 1: currentOutput"
"$PY" -c "import sys; n, b = float(sys.argv[1]), int(sys.argv[2]); assert b + 3590 <= n <= b + 3700, (n, b)" \
  "$next1" "$before" && pass "run 1: hold until $next1 (one hour)" || fail "run 1: nextTime $next1, start $before"

# Run 2, half an hour later, input off: the hold from run 1 keeps the output on.
write_app false
start_controller "$work" "$work/run2.log" env LD_PRELOAD="$LIBFAKETIME" FAKETIME="+30m"
wait_until 30 ran_for 2.5 || fail "run 2: the application did not run: $(tail -5 "$work/run2.log")"
stop_controller
is_value "$SEEN" value 1 && pass "run 2: output still on" || fail "run 2: output $(storage_value "$work" "$SEEN" value)"
[ "$(num "$HOLD" nextTime)" = "$next1" ] && pass "run 2: hold unchanged" || fail "run 2: nextTime $(num "$HOLD" nextTime)"

# Run 3, two hours later: the hold has run out; the output follows the input and a MinOff
# hold of 60 s starts.
start_controller "$work" "$work/run3.log" env LD_PRELOAD="$LIBFAKETIME" FAKETIME="+2h"
off() { is_value "$SEEN" value 0; }
wait_until 30 off || fail "run 3: output never followed the input: $(tail -5 "$work/run3.log")"
sleep 0.6
stop_controller
next3=$(num "$HOLD" nextTime)
[ "$(storage_value "$work" "$HOLD" currentOutput)" = false ] && pass "run 3: output off" || fail "run 3: currentOutput"
"$PY" -c "import sys; n, b = float(sys.argv[1]), int(sys.argv[2]); assert b + 7200 + 50 <= n <= b + 7200 + 200, (n, b)" \
  "$next3" "$before" && pass "run 3: MinOff hold until $next3" || fail "run 3: nextTime $next3, start $before"
finish
