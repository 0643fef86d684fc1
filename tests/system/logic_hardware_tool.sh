#!/usr/bin/env bash
# kivo-logic standing in for the I/O module of an application with hardware blocks: the
# example's Pt1000 reading is given with --set on the AnalogInput's "Value", converted to
# degrees, and the overheat lamp's DigitalOutput reports back what it was set to; without a
# reading the input shows Error; `check` knows every hardware block type.
set -euo pipefail
tool="$KIVO_BINARY_DIR/tools/kivo-logic"
example="$KIVO_SOURCE_DIR/tools/examples/io-loop-sensor.wlogic"
fail() { echo "FAIL: $*"; exit 1; }

run() { "$tool" run "$example" --passes 1 --quiet-engine --show 1.Output --show 1.Raw --show 1.Error --show 3.Feedback \
  --show 4.Value "$@"; }
out=$(run --set 1.Value=1270.7)
grep -q '^pulse 1 t=0.000 #1.Output=70 #1.Raw=1270.7 #1.Error=0 #3.Feedback=1 #4.Value=70$' <<<"$out" \
  || fail "70 C did not light the lamp: $out"
out=$(run --set 1.Value=1194)
grep -q '#1.Output=50 .*#3.Feedback=0 #4.Value=50$' <<<"$out" || fail "50 C: $out"
out=$(run)
grep -q '#1.Output=0 #1.Raw=0 #1.Error=1 ' <<<"$out" || fail "without a reading the input must show Error: $out"
# A digital input takes true/false; an output has no "Value" to set.
if "$tool" run "$example" --passes 1 --set 3.Value=1 --quiet-engine >/dev/null 2>&1; then
  fail "an output's Value was accepted"
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/all.wlogic" <<'JSON'
{"version":4,"file":{"uuid":"00000000-0000-4000-8000-000000000a01","version":0,"name":"All","block":[
 {"id":1,"type":101,"uuid":"00000000-0000-4000-8000-000000000a02","constant":{"Channel":1}},
 {"id":2,"type":102,"uuid":"00000000-0000-4000-8000-000000000a03","constant":{"Channel":1,"SensorType":7}},
 {"id":3,"type":103,"uuid":"00000000-0000-4000-8000-000000000a04","constant":{"Channel":1},
  "input":[{"type":"BOOL","name":"Input","block":1,"output":"Output"}]},
 {"id":4,"type":104,"uuid":"00000000-0000-4000-8000-000000000a05","constant":{"Channel":1},
  "input":[{"type":"DEC","name":"Input","block":2,"output":"Output"}]},
 {"id":5,"type":106,"uuid":"00000000-0000-4000-8000-000000000a06","constant":{},
  "input":[{"type":"BOOL","name":"Input","block":1,"output":"Output"},
           {"type":"DEC","name":"Value","block":2,"output":"Raw"}]}]}}
JSON
out=$("$tool" check "$dir/all.wlogic" || true)
grep -q 'block #5: has no DEC input "Value"' <<<"$out" || fail "check did not see the bad input: $out"
grep -q '5 block(s) loaded, 1 problem(s)' <<<"$out" || fail "check: $out"
out=$("$tool" run "$dir/all.wlogic" --passes 1 --quiet-engine --set 1.Value=true --set 2.Value=1500 \
  --show 1.Output --show 2.Output --show 3.Feedback --show 4.Feedback --show 5.Feedback --show 5.Error)
grep -q '#1.Output=1 #2.Output=100 #3.Feedback=1 #4.Feedback=100 #5.Feedback=1 #5.Error=0$' <<<"$out" \
  || fail "every hardware block through the stand-in module: $out"
echo "ok: kivo-logic stands in for the I/O module"
