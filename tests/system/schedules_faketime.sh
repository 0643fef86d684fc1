#!/usr/bin/env bash
# The schedule demo on the controller under a faked wall clock (the monotonic clock stays
# real): the ScheduleV2 block's "Active" and "Output1" switch at the times the schedule
# predicts, and the schedule's event log gets its lines with those times.
#   Monday 2026-03-02 06:59:55 Stockholm: "Office hours" (Mon-Fri 07:00-18:00, Heat)
#     starts at 07:00:00: Active and Output1 go on, "itemActivated".
#   Tuesday 2026-03-03 17:59:55: it ends at 18:00:00: both go off, "itemUnactivated".
set -uo pipefail
. "$KIVO_SOURCE_DIR/tests/system/controller_common.bash"
enter_test_namespace "$0" "$@"
[ -n "$LIBFAKETIME" ] || { echo "skipped: no libfaketime"; exit 77; }
command -v jq >/dev/null || { echo "skipped: no jq"; exit 77; }

export TZ=Europe/Stockholm
demo="$KIVO_SOURCE_DIR/tools/demo"
sched_uuid=9f2c4e10-6b3a-4d58-a1e7-5c0d8b7a3f21
item_uuid=b7d1c2e3-4f50-4a61-9b72-8c0000000001
app_uuid=3e6f2a90-1c4d-4b7e-8f25-6a00000000a0
active_mem=3e6f2a90-1c4d-4b7e-8f25-6a0000000003
out1_mem=3e6f2a90-1c4d-4b7e-8f25-6a0000000005
real_bin="$KIVO_BIN"

# value FILE: the Memory block's stored value as 0 or 1 (0 while nothing is stored).
value() { [ -f "$1" ] && jq -r '.value // 0 | floor' "$1" 2>/dev/null || echo 0; }

# one_run NAME FAKE_START SWITCH_AT BEFORE AFTER EVENT
one_run() {
  local name=$1 start=$2 switch=$3 before=$4 after=$5 event=$6
  local dir log wrapper t0 start_epoch switch_epoch i elapsed a o seen_a="" seen_o="" had_a="" had_o=""
  dir=$(new_workdir)
  log="$dir/controller.log"
  mkdir -p "$dir/Logics/apps" "$dir/wSchedules"
  cp "$demo/schedule.wlogic" "$dir/Logics/apps/$app_uuid.wlogic"
  cp "$demo/office-schedule.json" "$dir/wSchedules/$sched_uuid.json"
  wrapper="$dir/faked-controller"
  cat > "$wrapper" <<WRAP
#!/usr/bin/env bash
export FAKETIME_DONT_FAKE_MONOTONIC=1 TZ=$TZ
export ASAN_OPTIONS=\${ASAN_OPTIONS:+\$ASAN_OPTIONS:}verify_asan_link_order=0
exec env LD_PRELOAD="$LIBFAKETIME" FAKETIME="@$start" "$real_bin" "\$@"
WRAP
  chmod +x "$wrapper"
  start_epoch=$(date -d "$start" +%s)
  switch_epoch=$(date -d "$switch" +%s)
  KIVO_BIN="$wrapper"
  t0=$(date +%s.%N)
  run_controller "$dir" "$log" "LogicsNAPP_Initialize: " 14 &
  local runner=$!
  # Poll the stored outputs; note the faked time at which each first shows AFTER.
  for i in $(seq 1 250); do
    elapsed=$($PY -c "import sys,time; print(time.time()-float(sys.argv[1]))" "$t0")
    a=$(value "$dir/Logics/storage/$active_mem.json")
    o=$(value "$dir/Logics/storage/$out1_mem.json")
    # A change counts once the value has first been seen at BEFORE (a stored 0 and no
    # storage file yet look the same).
    [ "$a" = "$before" ] && had_a=1
    [ "$o" = "$before" ] && had_o=1
    [ -z "$seen_a" ] && [ -n "$had_a" ] && [ "$a" = "$after" ] && seen_a=$elapsed
    [ -z "$seen_o" ] && [ -n "$had_o" ] && [ "$o" = "$after" ] && seen_o=$elapsed
    kill -0 "$runner" 2>/dev/null || break
    sleep 0.1
  done
  wait "$runner"
  local status=$?
  KIVO_BIN="$real_bin"
  [ "$status" = 0 ] || fail "$name: controller ended with $status: $(tail -5 "$log")"
  expect_line "$log" "wScheduleV2 initiated($sched_uuid): Schedule demo/Office" "$name: schedule loaded"
  expect_line "$log" "wScheduleV2_Load(wSchedules/$sched_uuid.json): 0" "$name: load result"
  # The switch is due SWITCH-START seconds after the start; allow for the pulse, the
  # once-a-second evaluation and the storage interval (a second each) and the start-up.
  local due=$((switch_epoch - start_epoch))
  for pair in "Active:$seen_a" "Output1:$seen_o"; do
    local what=${pair%%:*} at=${pair#*:}
    if [ -z "$at" ]; then
      fail "$name: $what never became $after"
    elif $PY -c "import sys; t=float(sys.argv[1]); d=float(sys.argv[2]); sys.exit(0 if d - 0.5 <= t <= d + 7 else 1)" "$at" "$due"; then
      pass "$name: $what became $after after ${at}s (due after ${due}s)"
    else
      fail "$name: $what became $after after ${at}s, due after ${due}s"
    fi
  done
  local events="$dir/wSchedules/$sched_uuid.events"
  if [ -f "$events" ]; then
    echo "$name: events: $(tr -d '\r' < "$events" | tr '\n' ' ')"
    local stamp
    stamp=$(tr -d '\r' < "$events" | awk -F, -v e="$event" -v u="$item_uuid" '$3 == e && $4 == u {print $2; exit}')
    if [ -n "$stamp" ] && [ "$stamp" -ge "$switch_epoch" ] && [ "$stamp" -le $((switch_epoch + 3)) ]; then
      pass "$name: \"1,$stamp,$event,$item_uuid\" (due $switch_epoch)"
    else
      fail "$name: no $event line for $item_uuid near $switch_epoch"
    fi
    tr -d '\r' < "$events" | grep -qv '^1,[0-9]*,item[A-Za-z]*,' && fail "$name: malformed event line"
  else
    fail "$name: no event log"
  fi
  # The schedule file was not rewritten (nothing was normalised or removed).
  cmp -s "$demo/office-schedule.json" "$dir/wSchedules/$sched_uuid.json" || fail "$name: schedule file rewritten"
  rm -rf "$dir"
}

one_run monday-start "2026-03-02 06:59:55" "2026-03-02 07:00:00" 0 1 itemActivated
one_run tuesday-end "2026-03-03 17:59:55" "2026-03-03 18:00:00" 1 0 itemUnactivated
finish
