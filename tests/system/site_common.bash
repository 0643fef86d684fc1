# Helpers for the process-level tests of several controllers on one relaying kivoctl serve
# (sourced after controller_common.bash).

# require_relaying_serve KIVOCTL: skips the test when this serve does not relay between
# controllers.
require_relaying_serve() {
  if ! "$1" help serve | grep -qi "relay"; then
    echo "skipped: this kivoctl serve does not relay between controllers"
    exit 77
  fi
}

# enter_site_namespace COUNT "$0" "$@": re-runs the calling script as root inside private
# network and pid namespaces, then brings up loopback and COUNT veth ends k1 ... kCOUNT with
# the fixed MACs 02:00:00:00:02:0i: one identity per controller (interface=ki).
enter_site_namespace() {
  local count=$1 i
  shift
  if [ "${KIVO_IN_TEST_NS:-}" != 1 ]; then
    require_root
    exec env KIVO_IN_TEST_NS=1 unshare -n -p -f --mount-proc --kill-child bash "$@"
  fi
  ip link set lo up
  for i in $(seq 1 "$count"); do
    ip link add "k$i" address "02:00:00:00:02:0$i" type veth peer name "p$i"
    ip link set "k$i" up
  done
}

# network_of DIR: the network identifier a controller in DIR configured, as kivoctl --to takes it.
network_of_dir() {
  "$PY" -c 'import json,sys
n = json.load(open(sys.argv[1]))["network"]
print(n[5:-1] if n.startswith("UUID(") else n)' "$1/config.json"
}

# wait_output SECONDS STEP EXPECTED COMMAND...: 0 once COMMAND prints EXPECTED (tried every
# STEP seconds), 1 when SECONDS passed first.
wait_output() {
  local seconds=$1 step=$2 want=$3 end
  shift 3
  end=$(( $(date +%s%N) + seconds * 1000000000 ))
  while [ "$(date +%s%N)" -lt "$end" ]; do
    [ "$("$@")" = "$want" ] && return 0
    sleep "$step"
  done
  return 1
}
