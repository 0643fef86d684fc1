# kivoctl as the controller's central service in a process-level test (sourced after
# controller_common.bash). Needs CTL (the kivoctl program), LISTEN (ADDRESS:PORT), KEYS
# (its key folder) and work (the test's folder).

SERVICE_KEY=53455256-0000-0000-0000-ff2a05746b16
srv_pid=""

wait_for() {  # wait_for SECONDS COMMAND...: 0 once COMMAND succeeds
  local limit=$1 i
  shift
  for i in $(seq 1 $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

start_serve() {  # kivoctl serve in the background, its lines appended to $work/serve.log
  "$CTL" serve --listen "$LISTEN" --keys "$KEYS" >>"$work/serve.log" 2>&1 &
  srv_pid=$!
  wait_for 20 test -s "$KEYS/$SERVICE_KEY.public" || { echo "FAIL: kivoctl made no key"; exit 1; }
}

stop_serve() {
  [ -n "$srv_pid" ] || return 0
  kill "$srv_pid" 2>/dev/null || true
  wait "$srv_pid" 2>/dev/null || true
  srv_pid=""
}

call() { "$CTL" call --listen "$LISTEN" --keys "$KEYS" --timeout 60 "$@"; }

controller_config() {  # controller_config PATH INDEX NAME AREA: a config.json with known identities
  # Device identifier by the MAC of interface INDEX (02:00:00:00:00:0<INDEX+1>), a fresh
  # network identifier, the name, and rights that let every signer write.
  "$PY" - "$@" <<'PY'
import json, sys, uuid
path, i, name, area = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
doc = {"version": 1, "id": "50469327-0000-0000-0000-02000000000%d" % (i + 1),
       "network": "UUID(%s)" % uuid.uuid4(), "name": name, "area": area,
       "rights": "00000000-0000-0000-0000-000000000000#LRWCD;", "location": ""}
open(path, "w").write(json.dumps(doc, indent=1))
PY
}
