#!/usr/bin/env bash
# Figures of the controller on its cloud connection, against kivoctl on loopback (as root,
# in a network namespace of its own):
#   - the controller's pause control left to settle (it climbs 10 us a second from its
#     start value; the wake-up rate is watched until it stops falling, at most SETTLE
#     seconds): how long it took, or by how much it was still falling;
#   - the controller's CPU while connected and idle, next to its wake-ups per second
#     (voluntary context switches) and its resident memory, and the CPU of a bare loop
#     sleeping to absolute deadlines at the same wake-up rate (bench_idle --bare-loop,
#     run while the controller is stopped) with the ratio of the two;
#   - JSON command round trips through the whole stack (kivoctl's dIde stack, TCP, the
#     controller's link, network layer, bus, transport, device, session and the service's
#     handler, and back), one after the other: "WLOG GetOverviewData" (an answer of one
#     frame) and "Services list" (an answer sent as a segmented transfer, paced by the
#     transfer's own steps), rate, median and p99.
#   bench/cloud_controller.sh BUILD_DIR [IDLE_SECONDS (60)] [ROUND_TRIPS (500)] [SETTLE (180)]
# KIVO_BENCH_SMOKE=1 shortens them all (no settling, 5 s idle, 20 round trips).
set -euo pipefail
build=$(cd "${1:?usage: cloud_controller.sh BUILD_DIR [IDLE_SECONDS] [ROUND_TRIPS] [SETTLE]}" && pwd)
idle=${2:-60}
trips=${3:-500}
settle=${4:-180}
segmented=10
if [ "${KIVO_BENCH_SMOKE:-}" = 1 ]; then idle=5; trips=20; settle=0; segmented=2; fi
if [ "${KIVO_IN_BENCH_NS:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "cloud_controller: needs root for the network namespace"; exit 77; }
  exec env KIVO_IN_BENCH_NS=1 unshare -n -p -f --mount-proc --kill-child bash "$0" "$build" "$idle" "$trips" "$settle"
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
started=$(date +%s.%N)
for _ in $(seq 1 300); do grep -q '"event":"setkey"' "$work/serve.log" && break; sleep 0.1; done
sleep 2
# CPU time in ns (schedstat, exact), else from the clock ticks of stat.
cpu_ns() {
  if [ -r "/proc/$pid/schedstat" ]; then awk '{print $1}' "/proc/$pid/schedstat"
  else awk -v hz="$(getconf CLK_TCK)" '{printf "%.0f\n", ($14 + $15) * 1e9 / hz}' "/proc/$pid/stat"; fi
}
switches() { awk '/^voluntary_ctxt_switches/ {print $2}' "/proc/$pid/status"; }
now() { date +%s.%N; }
# Wake-ups per second over 10 s windows until one falls by less than 1 % from the one before.
previous=0 rate=0 waited=0
while [ "$waited" -lt "$settle" ]; do
  s0=$(switches); t0=$(now); sleep 10; s1=$(switches); t1=$(now)
  waited=$((waited + 10))
  rate=$(awk -v a="$s0" -v b="$s1" -v t0="$t0" -v t1="$t1" 'BEGIN {printf "%.0f", (b - a) / (t1 - t0)}')
  if [ "$previous" != 0 ] && awk -v p="$previous" -v r="$rate" 'BEGIN {exit !(r > p * 0.99)}'; then break; fi
  previous=$rate
done
since=$(awk -v a="$started" -v b="$(now)" 'BEGIN {printf "%.0f", b - a}')
if [ "$settle" = 0 ]; then
  echo "pause control: not waited for (${since} s after the start)"
elif [ "$previous" != 0 ] && awk -v p="$previous" -v r="$rate" 'BEGIN {exit !(r > p * 0.99)}'; then
  echo "pause control: settled ${since} s after the start (${rate} wake-ups/s, ${previous} in the 10 s before)"
else
  echo "pause control: still falling ${since} s after the start: ${previous} -> ${rate} wake-ups/s in the last 10 s"
fi
c0=$(cpu_ns); s0=$(switches); start=$(now)
sleep "$idle"
c1=$(cpu_ns); s1=$(switches); end=$(now)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
read -r cpu wakeups < <(awk -v c0="$c0" -v c1="$c1" -v s0="$s0" -v s1="$s1" -v a="$start" -v b="$end" \
  'BEGIN {w = b - a; printf "%.3f %.0f\n", (c1 - c0) / 1e7 / w, (s1 - s0) / w}')
echo "idle connected for ${idle} s: CPU ${cpu} % of one core, ${wakeups} wake-ups/s (voluntary context switches)," \
  "resident memory $(awk -v k="$rss" 'BEGIN {printf "%.1f", k / 1024}') MB"
# The floor at the same wake-up rate, with the controller held still meanwhile.
kill -STOP "$pid"
bare=$("$build/bench/bench_idle" --bare-loop "$wakeups" "$(( idle < 20 ? idle : 20 ))")
kill -CONT "$pid"
bare_cpu=$(awk '{print $4}' <<<"$bare")
echo "$bare; the controller at $(awk -v c="$cpu" -v b="$bare_cpu" 'BEGIN {printf "%.2f", (b > 0 ? c / b : 0)}')x"
kill "$serve"; wait "$serve" 2>/dev/null || true
for call in "WLOG GetOverviewData:$trips" "Services list:$segmented"; do
  method=${call%:*}
  # shellcheck disable=SC2086
  out=$("$ctl" call --listen 127.0.0.1:8080 --keys "$work/keys" --timeout 120 --repeat "${call##*:}" $method)
  echo "$method: $out"
done
printf q >&8
wait "$pid" 2>/dev/null || true
