#!/usr/bin/env bash
# kivo-logic standing in for the shared points of an application: the example's supply
# point is given with --set and the valve command follows; without it the point block
# keeps its empty value.
set -euo pipefail
tool="$KIVO_BINARY_DIR/tools/kivo-logic"
example="$KIVO_SOURCE_DIR/tools/examples/points-loop.wlogic"
fail() { echo "FAIL: $*"; exit 1; }

out=$("$tool" run "$example" --passes 2 --step-ms 1000 --set 1.Value=52.5 --show 3.Value --quiet-engine)
grep -q '^pulse 2 t=1.000 #3.Value=7.5$' <<<"$out" || fail "the set supply did not reach the valve: $out"
out=$("$tool" run "$example" --passes 1 --show 3.Value --quiet-engine)
grep -q '#3.Value=-45' <<<"$out" || fail "without a value the supply reads 0: $out"
# An output block's "Value" is an input of its own; a name the block does not have is refused.
if "$tool" run "$example" --passes 1 --set 1.Nope=1 --quiet-engine >/dev/null 2>&1; then
  fail "an unknown input of a point block was accepted"
fi
echo "ok: kivo-logic stands in for shared points"
