#!/usr/bin/env bash
# The meter example on this machine: a socat pty pair stands for the RS-485 line, the
# simulated meter (meter_sim.py, a pymodbus RTU slave) sits on one end, and the controller
# runs meter.wlogic on the other: it reads the meter's power every second and switches the
# meter's relay on while the power is above 2000 W.
#
# usage: run.sh BUILD_DIR [seconds]   (default: until Ctrl-C or 'q')
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [seconds]}
seconds=${2:-0}
bin=$(cd "$build" && pwd)/KivoController
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$bin" ] || { echo "run.sh: no controller at $bin" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-meter-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ "${KIVO_DEMO_KEEP:-0}" = 1 ] && echo "run.sh: kept $work" || rm -rf "$work"
}
trap cleanup EXIT

socat pty,raw,echo=0,link="$work/meter" pty,raw,echo=0,link="$work/controller" &
pids+=($!)
for _ in $(seq 1 100); do [ -e "$work/meter" ] && [ -e "$work/controller" ] && break; sleep 0.05; done
/usr/bin/python3 "$here/meter_sim.py" --port "$work/meter" --period "${KIVO_METER_PERIOD:-20}" \
  >"$work/meter.log" 2>&1 &
pids+=($!)

mkdir -p "$work/run/Logics/apps"
sed "s#@PORT@#$work/controller#" "$here/meter.wlogic.in" \
  >"$work/run/Logics/apps/3f6c2a10-8d4e-4b7a-9c21-5e0d7a4b6c01.wlogic"
settings=(cloud_host=127.0.0.1 cloud_port=8080 dns=127.0.0.1:53 ntp=127.0.0.1:123
  download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0)
run_controller() {
  if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
    unshare -n bash -c 'ip link set lo up; ip link add eth0 address 02:00:00:00:00:01 type veth peer name peer0
      cd "$1"; shift; exec "$@"' run "$work/run" "$bin" "${settings[@]}"
  else
    (cd "$work/run" && exec "$bin" interface=lo "${settings[@]}")
  fi
}
echo "run.sh: meter on $work/meter, controller on $work/controller; the meter's log follows"
tail -n +1 -f "$work/meter.log" &
pids+=($!)
if [ "$seconds" -gt 0 ]; then
  (sleep "$seconds"; printf q) | run_controller >"$work/controller.log" 2>&1 || true
  echo "run.sh: controller stopped after $seconds s"
  grep -q '^relay=1' "$work/meter.log" && echo "run.sh: the relay was switched on" || echo "run.sh: the relay never switched on"
else
  run_controller
fi
