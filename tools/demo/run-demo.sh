#!/usr/bin/env bash
# Runs the controller interactively on this machine without letting it reach any other:
#   tools/demo/run-demo.sh BUILD_DIR [more controller arguments...]
#
# - A fresh temporary working directory (removed afterwards; KIVO_DEMO_KEEP=1 keeps it).
# - As root: inside its own network namespace with loopback up and a veth end named eth0
#   carrying the MAC 02:00:00:00:00:01, so the device identity is always the same and no
#   packet can leave the namespace.
# - Otherwise: `interface=lo` (loopback's all-zero MAC becomes the identity; on a system
#   without "lo" the first interface that has a non-zero MAC is used instead).
# - Every outward address is set to loopback, the wall clock is never set, and the
#   scheduler statistics are on from the start (stats=1).
# Keys: 's' statistics on/off, 'c' clear the screen, 'q' or Ctrl-C ends the demo.
set -euo pipefail

build=${1:?usage: run-demo.sh BUILD_DIR [controller arguments...]}
shift
bin=$(cd "$build" && pwd)/KivoController
[ -x "$bin" ] || { echo "run-demo: no controller at $bin (build it first)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-demo-XXXXXX")
cleanup() {
  if [ "${KIVO_DEMO_KEEP:-0}" = 1 ]; then
    echo "run-demo: working directory kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

settings=(cloud_host=127.0.0.1 cloud_port=8080 dns=127.0.0.1:53 ntp=127.0.0.1:123
  download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0 stats=1)

# The interface for a run without root.
pick_interface() {
  if [ -e /sys/class/net/lo ]; then
    echo lo
    return
  fi
  local dev addr
  for dev in /sys/class/net/*; do
    addr=$(cat "$dev/address" 2>/dev/null || true)
    if [ -n "$addr" ] && [ "$addr" != "00:00:00:00:00:00" ]; then
      basename "$dev"
      return
    fi
  done
  echo lo
}

# The demo logic application: the controller's logic service loads it from Logics/apps at
# start and runs it in its own task. Until the controller can be queried remotely, its
# outputs are shown by running the same file on kivo-logic's simulated clock first.
here=$(cd "$(dirname "$0")" && pwd)
demo_app="$here/heating.wlogic"
demo_uuid=$(sed -n 's/.*"uuid": *"\([0-9a-f-]\{36\}\)".*/\1/p' "$demo_app" | head -n 1)
mkdir -p "$work/Logics/apps"
cp "$demo_app" "$work/Logics/apps/$demo_uuid.wlogic"
# The schedule demo: a ScheduleV2 block (schedule.wlogic) showing the office schedule
# (office-schedule.json: heating Mon-Fri 07:00-18:00 except over the new year, lights for
# the cleaners Mon/Wed/Fri 17:30-19:00). The controller evaluates it once a second in local
# time; its switchings are appended to wSchedules/<uuid>.events and the block's Active,
# Output1 (Heat) and Output2 (Light) are kept by Memory blocks in Logics/storage/.
sched_app=$(sed -n 's/.*"uuid": *"\([0-9a-f-]\{36\}\)".*/\1/p' "$here/schedule.wlogic" | head -n 1)
sched_uuid=$(sed -n 's/.*"UUID": *"\([0-9a-f-]\{36\}\)".*/\1/p' "$here/schedule.wlogic" | head -n 1)
cp "$here/schedule.wlogic" "$work/Logics/apps/$sched_app.wlogic"
mkdir -p "$work/wSchedules"
cp "$here/office-schedule.json" "$work/wSchedules/$sched_uuid.json"
echo "run-demo: schedule $sched_uuid (TZ=${TZ:-system zone}); switchings go to $work/wSchedules/$sched_uuid.events"

tool=$(cd "$build" && pwd)/tools/kivo-logic
if [ -x "$tool" ]; then
  echo "run-demo: the heating demo on a simulated clock (20 s, one line per pulse):"
  echo "run-demo:   coldest room (#8), heater demand (#16), Hand0Auto auto (#2.Auto), status text (#18)"
  "$tool" run "$work/Logics/apps/$demo_uuid.wlogic" --passes 2000 --step-ms 10 --quiet-engine \
    --show 8.Output --show 16.Output --show 2.Auto --show 18.String | grep '^pulse ' || true
  echo "run-demo: the same with the operator override 'off' (--set 2.OffOverride=1):"
  "$tool" run "$work/Logics/apps/$demo_uuid.wlogic" --passes 1000 --step-ms 10 --quiet-engine \
    --set 2.OffOverride=1 --show 8.Output --show 16.Output --show 2.Off | grep '^pulse ' || true
fi

# The central service: kivoctl beside the controller, with its service key given to the
# controller as the certificate server would (see tools/demo/cloud-demo.sh).
kivoctl=$(cd "$build" && pwd)/tools/kivoctl
cloud_demo=()
if [ -x "$kivoctl" ]; then
  mkdir -p "$work/certs" "$work/kivoctl-keys"
  "$kivoctl" keys --keys "$work/kivoctl-keys" >/dev/null 2>&1 || true
  if [ -f "$work/kivoctl-keys/53455256-0000-0000-0000-ff2a05746b16.public" ]; then
    cp "$work/kivoctl-keys/53455256-0000-0000-0000-ff2a05746b16.public" "$work/certs/"
    cloud_demo=(bash "$here/cloud-demo.sh" "$kivoctl" "$work")
    echo "run-demo: kivoctl plays the central service on 127.0.0.1:8080 (log: $work/kivoctl.log)"
  fi
fi

echo "run-demo: working directory $work"
echo "run-demo: keys: s = statistics on/off, c = clear, q or Ctrl-C = quit"
status=0
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
  unshare -n bash -c '
    set -e
    ip link set lo up
    ip link add eth0 address 02:00:00:00:00:01 type veth peer name peer0
    ip link set eth0 up
    cd "$1"
    n=$2
    shift 2
    # The central service shares the namespace; it ends with the controller.
    if [ "$n" -gt 0 ]; then "${@:1:$n}" & helper=$!; fi
    shift "$n"
    set +e
    "$@"
    status=$?
    [ -n "${helper:-}" ] && { pkill -P "$helper" 2>/dev/null; kill "$helper" 2>/dev/null; wait "$helper" 2>/dev/null; }
    exit $status' run-demo "$work" "${#cloud_demo[@]}" "${cloud_demo[@]}" "$bin" "${settings[@]}" "$@" || status=$?
else
  iface=$(pick_interface)
  echo "run-demo: not root: no network namespace; identity from interface $iface"
  helper=""
  if [ "${#cloud_demo[@]}" -gt 0 ]; then "${cloud_demo[@]}" & helper=$!; fi
  (cd "$work" && exec "$bin" "interface=$iface" "${settings[@]}" "$@") || status=$?
  if [ -n "$helper" ]; then pkill -P "$helper" 2>/dev/null; kill "$helper" 2>/dev/null; wait "$helper" 2>/dev/null; fi
fi
echo "run-demo: controller ended with status $status"
exit "$status"
