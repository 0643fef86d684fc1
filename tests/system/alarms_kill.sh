#!/usr/bin/env bash
# Alarm files survive kill -9: a logic application toggles the conditions of six alarm
# blocks (two of them also signed by a slower pulse) many times a second; the controller
# is killed with SIGKILL at random moments until at least 200 state changes have been
# written. After every kill each alarm file parses and holds a whole, consistent state
# (the old or the new one, never a mix). At the end the files are given to the registry
# as file alarms and the controller restarted: what it lists equals the files.
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"
source "$(dirname "$0")/kivoctl_common.bash"
enter_test_namespace "$0" "$@"

CTL="$KIVO_BINARY_DIR/tools/kivoctl"
[ -x "$CTL" ] || { echo "FAIL: no kivoctl at $CTL"; exit 1; }
work=$(new_workdir)
ctl_pid=""
cleanup() {
  stop_serve
  [ -n "$ctl_pid" ] && kill -9 "$ctl_pid" 2>/dev/null || true
  if [ "${KIVO_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
PORT=18086
LISTEN="127.0.0.1:$PORT"
KEYS="$work/keys"
APP=00000000-0000-4000-8000-0000000000b5
mkdir -p "$work/ctl/Logics/apps"

"$PY" - "$work/ctl/Logics/apps/$APP.wlogic" "$APP" <<'PY'
import json, sys
blocks = [
    {"id": 1, "type": 602, "uuid": "00000000-0000-4000-8000-00000000b001", "constant": {"OnPeriod": 0.07, "OffPeriod": 0.05}},
    {"id": 2, "type": 602, "uuid": "00000000-0000-4000-8000-00000000b002", "constant": {"OnPeriod": 0.2, "OffPeriod": 0.3}},
]
for i in range(6):
    inputs = [{"type": "BOOL", "name": "State", "output": "State", "block": 1}]
    if i < 2:
        inputs.append({"type": "BOOL", "name": "Sign", "output": "State", "block": 2})
    blocks.append({"id": 10 + i, "type": 502, "uuid": "00000000-0000-4000-8000-0000000b%04d" % i,
                   "constant": {"Title": "Alarm \"%d\" \\ \u00e5" % i, "Description": "d\t%d" % i, "Delay": 0},
                   "input": inputs})
doc = {"version": 4, "file": {"uuid": sys.argv[2], "name": "Kill test", "pulseInterval": 0.5, "block": blocks}}
json.dump(doc, open(sys.argv[1], "w"))
PY

check_files() {  # every alarm file whole and consistent; prints the count
  "$PY" - "$work/ctl/alarms/internal" <<'PY'
import json, os, sys
folder = sys.argv[1]
keys = ["version", "priority", "path", "title", "description", "delay", "active", "state", "signed", "blocked", "counter"]
n = 0
for name in sorted(os.listdir(folder)):
    if not name.endswith(".json"):
        continue  # a temporary file a kill left behind is no alarm file
    text = open(os.path.join(folder, name), "rb").read().decode("utf-8")
    d = json.loads(text)
    assert list(d) == keys, (name, list(d))
    assert d["version"] == 1 and d["path"] == "Kill test" and d["title"].startswith("Alarm \""), (name, d)
    for k in ("active", "state", "signed", "blocked"):
        assert isinstance(d[k], bool), (name, k, d)
    # idle, alarming, alarming signed, returned (a delay of 0 is never pending)
    assert (d["active"], d["state"], d["signed"]) in [(False, False, False), (True, True, False),
                                                      (True, True, True), (True, False, False)], (name, d)
    assert not d["blocked"] and isinstance(d["counter"], int) and d["counter"] >= 0, (name, d)
    n += 1
print(n)
PY
}

changes=0
kills=0
RANDOM=$$
while [ "$changes" -lt 200 ] || [ "$kills" -lt 5 ]; do
  (cd "$work/ctl" && exec "$KIVO_BIN" cloud_host=127.0.0.1 cloud_port=$PORT dns=127.0.0.1:53 ntp=127.0.0.1:123 \
    download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0) </dev/null >"$work/run.log" 2>&1 &
  ctl_pid=$!
  wait_for 30 grep -q "is registered" "$work/run.log" || true
  sleep "$(( RANDOM % 15 + 3 )).$(( RANDOM % 10 ))e-1"
  kill -9 "$ctl_pid"
  wait "$ctl_pid" 2>/dev/null || true
  ctl_pid=""
  kills=$((kills + 1))
  # Every state change writes the file and sends an update: the update lines count them.
  n=$(grep -c 'dIdeSession_CreateJSONMessage' "$work/run.log" || true)
  changes=$((changes + n))
  grep -q "ERROR: AddressSanitizer\|runtime error" "$work/run.log" && fail "sanitizer report in run $kills"
  if count=$(check_files 2>"$work/check.err"); then
    [ "$count" = 6 ] || fail "run $kills: $count alarm files"
  else
    fail "run $kills: a file is not whole: $(tail -3 "$work/check.err")"
    break
  fi
  [ "$kills" -lt 40 ] || { fail "only $changes changes after $kills runs"; break; }
done
[ "$changes" -ge 200 ] && pass "$changes state changes over $kills kill -9 runs, every file whole each time" \
  || fail "$changes state changes"

# The registry reads the same files back: as file alarms, without the application.
rm "$work/ctl/Logics/apps/$APP.wlogic"
mv "$work/ctl/alarms/internal/"*.json "$work/ctl/alarms/"
"$PY" - "$work/ctl/alarms" >"$work/expected.json" <<'PY'
import json, os, sys
out = {}
for name in os.listdir(sys.argv[1]):
    if name.endswith(".json") and name != "data.json":
        d = json.load(open(os.path.join(sys.argv[1], name)))
        out[name[:-5]] = [d["active"], d["state"] and d["active"], d["signed"], d["blocked"], d["counter"], d["title"]]
print(json.dumps(out, sort_keys=True))
PY
# kivoctl alarms asks through a running serve, once the controller is connected to it.
start_serve
(cd "$work/ctl" && exec "$KIVO_BIN" cloud_host=127.0.0.1 cloud_port=$PORT dns=127.0.0.1:53 ntp=127.0.0.1:123 \
  download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0) </dev/null >"$work/final.log" 2>&1 &
ctl_pid=$!
start_serve
wait_for 60 sh -c "'$CTL' list --keys '$KEYS' 2>/dev/null | grep -q '\"network\":\"'" || fail "the controller did not connect"
"$CTL" alarms --json --keys "$KEYS" --timeout 60 >"$work/listed.json" || fail "kivoctl alarms"
"$PY" - "$work/listed.json" "$work/expected.json" <<'PY' && pass "after the restart the registry holds the files' states" \
  || fail "listed states differ from the files"
import json, sys
listed = {}
for line in open(sys.argv[1]):
    r = json.loads(line)
    listed[r["uuid"]] = [r["active"], r["state"], r["signed"], r["blocked"], r["counter"], r["title"]]
expected = json.load(open(sys.argv[2]))
if listed != expected:
    print("listed:  ", json.dumps(listed, sort_keys=True))
    print("expected:", json.dumps(expected, sort_keys=True))
    sys.exit(1)
PY
kill "$ctl_pid" 2>/dev/null || true
wait "$ctl_pid" 2>/dev/null || true
ctl_pid=""
finish
