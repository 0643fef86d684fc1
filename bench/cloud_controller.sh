#!/usr/bin/env bash
# Figures of the controller on its cloud connection, against kivoctl on loopback (as root,
# in a network namespace of its own):
#   - JSON command round trips through the whole stack (kivoctl's dIde stack, TCP, the
#     controller's link, network layer, bus, transport, device, session and the service's
#     handler, and back): round trips per second and their median latency;
#   - the controller's CPU while connected and idle, next to its wake-ups per second
#     (voluntary context switches), and its resident memory while connected.
#   bench/cloud_controller.sh BUILD_DIR [IDLE_SECONDS (60)] [ROUND_TRIPS (500)]
# KIVO_BENCH_SMOKE=1 shortens both (5 s, 20).
set -euo pipefail
build=$(cd "${1:?usage: cloud_controller.sh BUILD_DIR [IDLE_SECONDS] [ROUND_TRIPS]}" && pwd)
idle=${2:-60}
trips=${3:-500}
if [ "${KIVO_BENCH_SMOKE:-}" = 1 ]; then idle=5; trips=20; fi
if [ "${KIVO_IN_BENCH_NS:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "cloud_controller: needs root for the network namespace"; exit 77; }
  exec env KIVO_IN_BENCH_NS=1 unshare -n -p -f --mount-proc --kill-child bash "$0" "$build" "$idle" "$trips"
fi
ip link set lo up
ip link add eth0 address 02:00:00:00:00:01 type veth peer name peer0
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
ctl="$build/tools/kivoctl"
mkdir -p "$work/ctl/certs"
"$ctl" keys --keys "$work/keys" >/dev/null
cp "$work/keys/53455256-0000-0000-0000-ff2a05746b16.public" "$work/ctl/certs/"
"$ctl" serve --listen 127.0.0.1:8080 --keys "$work/keys" >"$work/serve.log" 2>&1 &
serve=$!
mkfifo "$work/in"
(cd "$work/ctl" && exec "$build/KivoController" cloud_host=127.0.0.1 cloud_port=8080 dns=127.0.0.1:53 \
  ntp=127.0.0.1:123 download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0) <"$work/in" >"$work/ctl.log" 2>&1 &
pid=$!
exec 8>"$work/in"
for _ in $(seq 1 300); do grep -q '"event":"setkey"' "$work/serve.log" && break; sleep 0.1; done
sleep 2
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
switches() { awk '/^voluntary_ctxt_switches/ {print $2}' "/proc/$pid/status"; }
t0=$(ticks); s0=$(switches); start=$(date +%s.%N)
sleep "$idle"
t1=$(ticks); s1=$(switches); end=$(date +%s.%N)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
hz=$(getconf CLK_TCK)
/usr/bin/python3 - "$t0" "$t1" "$s0" "$s1" "$start" "$end" "$hz" "$rss" <<'PY'
import sys
t0, t1, s0, s1 = map(int, sys.argv[1:5]); start, end = map(float, sys.argv[5:7]); hz = int(sys.argv[7]); rss = int(sys.argv[8])
wall = end - start
print(f"idle connected for {wall:.1f} s: CPU {100.0 * (t1 - t0) / hz / wall:.2f} % of one core, "
      f"{(s1 - s0) / wall:.0f} wake-ups/s (voluntary context switches), resident memory {rss / 1024:.1f} MB")
PY
kill "$serve"; wait "$serve" 2>/dev/null || true
for method in "Services list" "WLOG GetOverviewData"; do
  # shellcheck disable=SC2086
  out=$("$ctl" call --listen 127.0.0.1:8080 --keys "$work/keys" --timeout 120 --repeat "$trips" $method)
  echo "$method: $out"
done
printf q >&8
wait "$pid" 2>/dev/null || true
