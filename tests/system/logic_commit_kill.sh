#!/usr/bin/env bash
# kill -9 of a process that commits in a loop: after every kill the active document
# exists, parses, loads with its blocks, and is either the old or a newly committed one.
set -euo pipefail
tool="$KIVO_BINARY_DIR/tools/kivo-logic"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p Logics/apps Logics/storage
id=00000000-0000-4000-8000-000000000001
app="Logics/apps/$id.wlogic"
cat > "$app" <<JSON
{"version":4,"hash":{"t":0,"h":"","s":true},"file":{"uuid":"$id","version":0,"name":"Original","description":"d",
 "block":[{"id":1,"type":701,"uuid":"00000000-0000-4000-8000-000000000011","constant":{"Type":0,"Input2":1},
 "input":[{"type":"DEC","name":"Input1","block":1,"output":"Output"}]},
 {"id":2,"type":702,"uuid":"00000000-0000-4000-8000-000000000012","constant":{"Type":0},
 "input":[{"type":"DEC","name":"Input1","block":1,"output":"Output"}]}]}}
JSON
rounds=${KIVO_KILL_ROUNDS:-25}
fail() { echo "FAIL (round $1): $2"; ls -la Logics/apps | head -20; exit 1; }
committed=0
for round in $(seq 1 "$rounds"); do
  "$tool" commit "$app" --repeat 1000000 > run.log 2>&1 &
  pid=$!
  # Kill at a different moment each round (5 to 60 ms after the start).
  sleep "0.0$(( (round * 37) % 55 + 5 ))"
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -f "$app" ] || fail "$round" "the active document is missing"
  /usr/bin/python3 - "$app" <<'PY' || fail "$round" "the active document is not a whole application"
import json, sys
d = json.load(open(sys.argv[1]))
f = d["file"]
assert f["name"] == "Original" or f["name"].startswith("soak #"), f["name"]
assert len(f["block"]) == 2
PY
  set +e
  "$tool" check "$app" > check.log 2>&1
  rc=$?
  set -e
  [ "$rc" -eq 0 ] || fail "$round" "check exit $rc: $(cat check.log)"
  grep -q ': 2 block(s) loaded, 0 problem(s)' check.log || fail "$round" "$(cat check.log)"
  n=$(grep -c '^commit [0-9]*: 0$' run.log || true)
  committed=$((committed + n))
done
[ "$committed" -gt 0 ] || { echo "FAIL: no commit completed in any round (kills came too early)"; exit 1; }
echo "commits completed before the kills: $committed"
echo "logic_commit_kill: $rounds passed, 0 failed"
