#!/bin/bash
# A controller started in an empty folder creates its folders, config.json and the
# controller application's config.json; a second start rewrites nothing.
set -u
source "$(dirname "$0")/controller_common.bash"
require_root

work=$(new_workdir)
trap 'rm -rf "$work"' EXIT

run_controller "$work" "$work/run1.log"
rc=$?
[ "$rc" -eq 0 ] && pass "first run exits 0" || fail "first run exit status $rc"

for d in tmp certs apps "apps/$CONTROLLER_APP"; do
  [ -d "$work/$d" ] && pass "folder $d" || fail "folder $d missing"
done

# config.json byte for byte as the reference writer produces it with one-space indent.
if $PY - "$work/config.json" "$DEVICE_ID" <<'PYEOF'
import json, sys, uuid
path, device = sys.argv[1], sys.argv[2]
raw = open(path, encoding="ascii").read()
doc = json.loads(raw)
net = doc["network"]
assert net.startswith("UUID(") and net.endswith(")"), net
assert str(uuid.UUID(net[5:-1])) == net[5:-1], net
exp = {"version": 1, "id": device, "network": net, "name": "DUC01", "area": "",
       "rights": "00000000-0000-0000-0000-000000000000#LRWCD;", "location": ""}
want = json.dumps(exp, indent=1)
if raw != want:
    sys.exit("config.json differs:\n%r\n%r" % (raw, want))
PYEOF
then pass "config.json content"; else fail "config.json content"; fi

if $PY - "$work/apps/$CONTROLLER_APP/config.json" <<'PYEOF'
import json, sys
raw = open(sys.argv[1]).read()
want = json.dumps({"version": 1, "enabled": True, "app": {}}, indent=1)
if raw != want:
    sys.exit("app config.json differs: %r" % raw)
PYEOF
then pass "controller app config.json"; else fail "controller app config.json"; fi

expect_no_line "$work/run1.log" "Warning! Device ID" "no id warning on first start"
expect_no_line "$work/run1.log" "Warning! Not a valid network id" "no network warning on first start"
expect_line "$work/run1.log" "Initializing KivoCore v2.4.156..." "start line"
expect_line "$work/run1.log" "App_Initialize($CONTROLLER_APP): KivoController (started: True)" "controller registered"
[ "$(grep -c "Writing config to file..." "$work/run1.log")" = 1 ] && pass "config written once" \
  || fail "config.json written $(grep -c "Writing config to file..." "$work/run1.log") times"

# Second start: same bytes, same inode and modification time for both files.
snap() { stat -c '%i %y' "$work/config.json" "$work/apps/$CONTROLLER_APP/config.json"; sha256sum "$work/config.json" "$work/apps/$CONTROLLER_APP/config.json"; }
before=$(snap)
sleep 1.1
run_controller "$work" "$work/run2.log"
rc=$?
[ "$rc" -eq 0 ] && pass "second run exits 0" || fail "second run exit status $rc"
after=$(snap)
[ "$before" = "$after" ] && pass "second start rewrites nothing" || fail "files changed: $before / $after"
expect_no_line "$work/run2.log" "Writing config to file..." "second start does not write config.json"
[ ! -e "$work/config.json.bad" ] && pass "no config.json.bad" || fail "config.json.bad appeared"

finish
