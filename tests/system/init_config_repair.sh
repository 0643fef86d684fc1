#!/bin/bash
# config.json from another device, without "network", and truncated; an application
# config.json that disables the logic service, and one of an unknown version.
set -u
source "$(dirname "$0")/controller_common.bash"
require_root

root=$(new_workdir)
trap 'rm -rf "$root"' EXIT
OTHER_NET="UUID(11111111-2222-3333-4444-555555555555)"

# --- Copied from another device: id warning, id replaced, network kept.
w="$root/copied"; mkdir -p "$w"
cat >"$w/config.json" <<JSON
{"version": 1, "id": "50469327-0000-0000-0000-aabbccddeeff", "network": "$OTHER_NET", "name": "Plant", "area": "B2", "rights": "u#R;", "location": "L"}
JSON
run_controller "$w" "$w/run.log" || fail "copied: exit status $?"
expect_line "$w/run.log" "Warning! Device ID in config.json does not match the current device ID!" "copied: id warning"
if $PY - "$w/config.json" "$DEVICE_ID" "$OTHER_NET" <<'PYEOF'
import json, sys
raw = open(sys.argv[1]).read()
exp = {"version": 1, "id": sys.argv[2], "network": sys.argv[3], "name": "Plant", "area": "B2",
       "rights": "u#R;", "location": "L"}
if raw != json.dumps(exp, indent=1):
    sys.exit("differs: %r" % raw)
PYEOF
then pass "copied: id replaced, network and the rest kept"; else fail "copied: config.json"; fi

# --- Without "network": the warning with -1, the device still runs with a NONE network.
w="$root/nonet"; mkdir -p "$w"
printf '{"version": 1, "id": "%s", "name": "Plant", "rights": "u#R;"}' "$DEVICE_ID" >"$w/config.json"
run_controller "$w" "$w/run.log" || fail "no network: exit status $?"
expect_line "$w/run.log" "Warning! Not a valid network id! (-1)" "no network: warning"
expect_line "$w/run.log" 'Network: ""' "no network: empty network text"
expect_line "$w/run.log" "LogicsNAPP_Initialize: 0" "no network: the device runs on"
if $PY -c 'import json,sys; d=json.load(open(sys.argv[1])); assert "network" not in d and d["id"]==sys.argv[2], d' \
  "$w/config.json" "$DEVICE_ID"; then pass "no network: none invented"; else fail "no network: config.json"; fi

# --- Truncated: set aside as config.json.bad, the default written, logged.
w="$root/torn"; mkdir -p "$w"
printf '{"version": 1, "id": "%s", "netw' "$DEVICE_ID" >"$w/config.json"
cp "$w/config.json" "$w/original"
run_controller "$w" "$w/run.log" || fail "truncated: exit status $?"
cmp -s "$w/original" "$w/config.json.bad" && pass "truncated: kept as config.json.bad" \
  || fail "truncated: config.json.bad missing or changed"
expect_line "$w/run.log" "config.json does not parse" "truncated: logged"
expect_line "$w/run.log" "config.json.bad" "truncated: set-aside logged"
if $PY -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["id"]==sys.argv[2] and d["name"]=="DUC01" and d["network"].startswith("UUID("), d' \
  "$w/config.json" "$DEVICE_ID"; then pass "truncated: default written"; else fail "truncated: default config.json"; fi

# --- Application configs: a disabled logic service stays stopped across starts; an
# unknown version is replaced by the default (enabled).
w="$root/apps"; mkdir -p "$w/apps/$LOGICS_APP" "$w/apps/$CONTROLLER_APP"
printf '{"version": 1, "enabled": false, "app": {}}' >"$w/apps/$LOGICS_APP/config.json"
printf '{"version": 2, "enabled": false, "app": {"old": 1}}' >"$w/apps/$CONTROLLER_APP/config.json"
run_controller "$w" "$w/run.log" || fail "apps: exit status $?"
expect_line "$w/run.log" "App_Initialize($LOGICS_APP): Logics (started: False)" "apps: logic service registered disabled"
expect_no_line "$w/run.log" "LogicsNAPP_Start();" "apps: disabled logic service not started"
expect_line "$w/run.log" "App_LoadConfig($CONTROLLER_APP): Unknown version > 2" "apps: unknown version logged"
if $PY -c 'import json,sys; r=open(sys.argv[1]).read(); assert r==json.dumps({"version":1,"enabled":True,"app":{}},indent=1), r' \
  "$w/apps/$CONTROLLER_APP/config.json"; then pass "apps: unknown version replaced"; else fail "apps: controller config.json"; fi
printf '{"version": 1, "enabled": true, "app": {}}' >"$w/apps/$LOGICS_APP/config.json"
run_controller "$w" "$w/run2.log" || fail "apps: second exit status $?"
expect_line "$w/run2.log" "LogicsNAPP_Start();" "apps: enabled logic service started"

finish
