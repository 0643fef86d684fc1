#!/usr/bin/env bash
# The sunset-lights example: kivo-logic runs it with the sun block's "Time" fixed around
# sunset and sunrise in Stockholm (times from an independent ephemeris), and the lights
# follow: off before sunset, on after it, on before sunrise, off after it.
set -euo pipefail
if [ "$(id -u)" = 0 ] && [ -z "${KIVO_IN_NETNS:-}" ]; then
  exec env KIVO_IN_NETNS=1 unshare -n bash "$0" "$@"
fi
tool="$KIVO_BINARY_DIR/tools/kivo-logic"
app="$KIVO_SOURCE_DIR/tools/examples/sunset-lights.wlogic"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }

"$tool" check "$app" > check.log || fail "check: $(cat check.log)"
grep -q '3 block(s) loaded, 0 problem(s)' check.log || fail "check: $(cat check.log)"

# Sunset on 2024-06-21 and sunrise on 2024-06-22, UNIX seconds.
read -r sunset sunrise < <(/usr/bin/python3 - <<'PY'
import calendar, datetime, ephem
o = ephem.Observer(); o.lat, o.lon = "59.3293", "18.0686"; o.pressure = 0; o.horizon = "-0:34"
o.date = ephem.Date(datetime.datetime(2024, 6, 21))
s = o.next_setting(ephem.Sun()); r = o.next_rising(ephem.Sun(), start=s)
unix = lambda d: calendar.timegm(d.datetime().timetuple())
print(unix(s), unix(r))
PY
)
[ -n "$sunset" ] && [ -n "$sunrise" ] || fail "no reference times"

lights() {
  "$tool" run "$app" --passes 2 --step-ms 1000 --quiet-engine --set "1.Time=$1" --show 3.Output > run.log ||
    fail "run: $(cat run.log)"
  grep '^pulse 2 ' run.log | sed -n 's/.*#3.Output=\([01]\).*/\1/p'
}
for c in "$((sunset - 120)) 0" "$((sunset + 120)) 1" "$((sunrise - 120)) 1" "$((sunrise + 120)) 0"; do
  set -- $c
  got=$(lights "$1")
  [ "$got" = "$2" ] || fail "Time=$1: lights $got, expected $2 ($(cat run.log))"
done
echo "sunset-lights: off/on around sunset $sunset and on/off around sunrise $sunrise"
