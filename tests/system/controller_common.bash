# Helpers for the process-level tests that run the controller (sourced). Each controller
# run happens inside a fresh network namespace with only loopback and a veth whose end "eth0" carries the fixed MAC
# 02:00:00:00:00:01, so the device identity is known and nothing can leave the machine.

KIVO_BIN="${KIVO_BINARY_DIR:?}/KivoController"
DEVICE_ID="50469327-0000-0000-0000-020000000001"
CONTROLLER_APP="b3c99a29-8a48-4cd1-8236-475447509b44"
LOGICS_APP="b999e320-d113-4907-9ba5-3da944334b15"
PY=/usr/bin/python3

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

require_root() {
  if [ "$(id -u)" != 0 ]; then
    echo "skipped: needs root for the network namespace"
    exit 77
  fi
  [ -x "$KIVO_BIN" ] || { echo "FAIL: no controller at $KIVO_BIN"; exit 1; }
}

# enter_test_namespace "$0" "$@": re-runs the calling script as root inside private network
# and pid namespaces (everything inside ends with it), then brings up loopback and the
# veth end eth0 with the fixed MAC there.
enter_test_namespace() {
  if [ "${KIVO_IN_TEST_NS:-}" != 1 ]; then
    require_root
    exec env KIVO_IN_TEST_NS=1 unshare -n -p -f --mount-proc --kill-child bash "$@"
  fi
  ip link set lo up
  ip link add eth0 address 02:00:00:00:00:01 type veth peer name peer0
  ip link set eth0 up
}

# The settings of a service run in a test, one name=value a line as /etc/default/kivocore
# holds them: every outward address on loopback, the wall clock left alone.
loopback_settings() {
  printf '%s\n' cloud_host=127.0.0.1 cloud_port=8080 dns=127.0.0.1:53 ntp=127.0.0.1:123 \
    download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0
}

# wait_for FILE PATTERN SECONDS: 0 once the pattern is in the file.
wait_for() {
  local i
  for i in $(seq 1 $(( $3 * 10 ))); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

new_workdir() { mktemp -d "${TMPDIR:-/tmp}/kivo-init-XXXXXX"; }

# run_controller DIR LOG [READY [SETTLE]]: one interactive run in DIR until the output
# holds READY (a grep pattern; default: the first registry sweep has started the service
# applications), then SETTLE seconds more (default 0.3), then 'q'. Output goes to LOG.
# Returns the exit status (124 when it did not end on 'q' and had to be killed).
run_controller() {
  local dir=$1 log=$2 ready=${3:-"LogicsNAPP_Initialize: "} settle=${4:-0.3} fifo status i
  fifo=$(mktemp -u "${TMPDIR:-/tmp}/kivo-init-fifo-XXXXXX")
  mkfifo "$fifo"
  unshare -n bash -c '
    ip link set lo up &&
    ip link add eth0 address 02:00:00:00:00:01 type veth peer name peer0 &&
    cd "$1" && exec "$2" cloud_host=127.0.0.1 cloud_port=8080 dns=127.0.0.1:53 ntp=127.0.0.1:123 \
      download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0' \
    _ "$dir" "$KIVO_BIN" <"$fifo" >"$log" 2>&1 &
  local pid=$!
  exec 9>"$fifo"
  for i in $(seq 1 200); do
    grep -q -- "$ready" "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  sleep "$settle"
  printf q >&9
  exec 9>&-
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    status=124
  else
    wait "$pid"
    status=$?
  fi
  rm -f "$fifo"
  return "$status"
}

# expect_line LOG TEXT NAME: the log holds TEXT (fixed string).
expect_line() {
  if grep -qF -- "$2" "$1"; then pass "$3"; else fail "$3: no \"$2\" in output"; fi
}
expect_no_line() {
  if grep -qF -- "$2" "$1"; then fail "$3: unexpected \"$2\" in output"; else pass "$3"; fi
}

finish() {
  if [ "$failures" -eq 0 ]; then
    echo "all checks passed"
    exit 0
  fi
  echo "$failures check(s) failed"
  exit 1
}

# libfaketime preloaded directly: the `faketime` wrapper names a semaphore after its own
# pid, and tests in pid namespaces of their own run with the same small pids, so parallel
# runs would collide on it. FAKETIME carries the wrapper's -f argument.
LIBFAKETIME=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1)
