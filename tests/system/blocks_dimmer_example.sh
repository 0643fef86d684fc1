#!/usr/bin/env bash
# The dimmer example on kivo-logic's simulated clock: "Up" held ramps the level from off
# through the low end (10) at 90 % per 5 s to the top and stays there.
set -euo pipefail
if [ "$(id -u)" = 0 ] && [ -z "${KIVO_IN_NETNS:-}" ]; then
  exec env KIVO_IN_NETNS=1 unshare -n bash "$0" "$@"
fi
tool="$KIVO_BINARY_DIR/tools/kivo-logic"
app="$KIVO_SOURCE_DIR/tools/examples/dimmer.wlogic"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }

"$tool" check "$app" > check.log || fail "check: $(cat check.log)"
grep -q '1 block(s) loaded, 0 problem(s)' check.log || fail "check: $(cat check.log)"
"$tool" run "$app" --passes 16 --step-ms 500 --quiet-engine --set 1.Up=true --show 1.Output --show 1.AtMax > run.log ||
  fail "run: $(cat run.log)"
got=$(sed -n 's/.*#1.Output=\([0-9.]*\).*/\1/p' run.log | tr '\n' ' ')
[ "$got" = "0 10 28 46 64 82 100 100 " ] || fail "levels: $got ($(cat run.log))"
grep -q '^pulse 8 .*#1.AtMax=1' run.log || fail "AtMax at the top: $(cat run.log)"
echo "dimmer example: $got"
