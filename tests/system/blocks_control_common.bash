# Helpers for the process-level tests of the control blocks (sourced after
# controller_common.bash, inside the test namespace).

# start_controller DIR LOG [PREFIX...]: the controller in DIR in the background (optionally
# under PREFIX, e.g. faketime), its standard input a fifo kept open on fd 9. Sets CTRL_PID.
start_controller() {
  local dir=$1 log=$2
  shift 2
  CTRL_FIFO=$(mktemp -u "${TMPDIR:-/tmp}/kivo-blocks-fifo-XXXXXX")
  mkfifo "$CTRL_FIFO"
  (cd "$dir" && exec "$@" "$KIVO_BIN" cloud_host=127.0.0.1 cloud_port=8080 dns=127.0.0.1:53 ntp=127.0.0.1:123 \
    download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0) <"$CTRL_FIFO" >"$log" 2>&1 &
  CTRL_PID=$!
  exec 9>"$CTRL_FIFO"
}

# stop_controller: 'q', then waits (SIGKILL after 10 s). kill9_controller: SIGKILL at once.
stop_controller() {
  local i
  printf q >&9 || true
  for i in $(seq 1 100); do kill -0 "$CTRL_PID" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$CTRL_PID" 2>/dev/null || true
  wait "$CTRL_PID" 2>/dev/null || true
  exec 9>&-
  rm -f "$CTRL_FIFO"
}
kill9_controller() {
  kill -9 "$CTRL_PID" 2>/dev/null || true
  wait "$CTRL_PID" 2>/dev/null || true
  exec 9>&-
  rm -f "$CTRL_FIFO"
}

# storage_value DIR UUID MEMBER: the member of a block's storage file ("" when missing).
storage_value() {
  "$PY" -c '
import json, sys
try:
    v = json.load(open(sys.argv[1])).get(sys.argv[2], "")
except Exception:
    v = ""
print(json.dumps(v) if isinstance(v, bool) else v)' "$1/Logics/storage/$2.json" "$3"
}

# wait_until SECONDS COMMAND...: polls every 0.1 s until COMMAND succeeds.
wait_until() {
  local limit=$1 i
  shift
  for i in $(seq 1 $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}
