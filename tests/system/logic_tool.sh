#!/usr/bin/env bash
# kivo-logic run and check on small applications, through the engine itself.
set -euo pipefail
tool="$KIVO_BINARY_DIR/tools/kivo-logic"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }
u() { printf '00000000-0000-4000-8000-%012d' "$1"; }

# Block 1 counts passes; block 2 adds block 1 and its Input2; block 3 tells whether block 2 is above 5.
cat > good.wlogic <<JSON
{"version":4,"file":{"uuid":"$(u 1)","name":"Good","pulseInterval":0.25,"block":[
 {"id":1,"type":701,"uuid":"$(u 11)","constant":{"Type":0,"Input2":1},
  "input":[{"type":"DEC","name":"Input1","block":1,"output":"Output"}]},
 {"id":2,"type":701,"uuid":"$(u 12)","constant":{"Type":0,"Input2":0},
  "input":[{"type":"DEC","name":"Input1","block":1,"output":"Output"}]},
 {"id":3,"type":702,"uuid":"$(u 13)","constant":{"Type":1,"Input2":5},
  "input":[{"type":"DEC","name":"Input1","block":2,"output":"Output"}]}]}}
JSON
cp good.wlogic good.copy

"$tool" --help | grep -q 'kivo-logic run APP.wlogic' || fail "--help"
"$tool" run good.wlogic --passes 8 --step-ms 125 --quiet-engine > run.log || fail "run: $(cat run.log)"
# A pulse every 250 ms with passes 125 ms apart: passes 0, 2, 4, 6 -> 4 lines.
[ "$(grep -c '^pulse ' run.log)" -eq 4 ] || fail "pulse lines: $(cat run.log)"
grep -q '^pulse 1 t=0.000 #1.Output=1 #2.Output=1$' run.log || fail "first pulse: $(cat run.log)"
grep -q '^pulse 4 t=0.750 #1.Output=7 #2.Output=7$' run.log || fail "last pulse: $(cat run.log)"

"$tool" run good.wlogic --passes 3 --set 2.Input2=100 --show 2.Output --show 3.Output --all-passes --quiet-engine \
  > set.log || fail "run --set: $(cat set.log)"
grep -q '^pulse 1 t=0.020 #2.Output=103 #3.Output=1$' set.log || fail "--set: $(cat set.log)"
set +e
"$tool" run good.wlogic --show 9.Output --quiet-engine > bad.log; rc=$?
set -e
[ "$rc" -eq 2 ] && grep -q 'no such output' bad.log || fail "--show of a missing block: $rc $(cat bad.log)"
cmp -s good.wlogic good.copy || fail "run changed the file"

"$tool" check good.wlogic > check.log || fail "check of a good file: $(cat check.log)"
grep -q '3 block(s) loaded, 0 problem(s)' check.log || fail "$(cat check.log)"

cat > bad.wlogic <<JSON
{"version":4,"file":{"uuid":"$(u 2)","block":[
 {"id":1,"type":701,"uuid":"$(u 21)","input":[{"type":"BOOL","name":"Input1","block":4,"output":"Output"},
   {"type":"DEC","name":"Input2","block":7,"output":"Output"},
   {"type":"DEC","name":"Input1","block":4,"output":"Nope"}]},
 {"id":2,"type":605,"uuid":"$(u 22)"},
 {"id":3,"type":701},
 {"id":4,"type":701,"uuid":"$(u 24)"},
 {"id":4,"type":702,"uuid":"$(u 25)"}]}}
JSON
set +e
"$tool" check bad.wlogic > bad.log; rc=$?
set -e
[ "$rc" -eq 1 ] || fail "check exit $rc: $(cat bad.log)"
for line in 'block #2: unknown type 605' 'block #3: missing "uuid"' 'block #4: id used more than once' \
    'block #1: has no BOOL input "Input1"' 'block #1: input "Input2" reads block #7, which does not exist' \
    'block #1: input "Input1" reads DEC output "Nope" of block #4, which it does not have' \
    '3 block(s) loaded, 6 problem(s)'; do
  grep -qF "$line" bad.log || fail "missing report: $line
$(cat bad.log)"
done
printf '{"version":2,"file":{"block":[]}}' > v2.wlogic
set +e
"$tool" check v2.wlogic > v2.log; rc=$?
set -e
[ "$rc" -eq 2 ] && grep -q 'not 3 or 4' v2.log || fail "version 2: $rc $(cat v2.log)"
echo "logic_tool: 1 passed, 0 failed"
