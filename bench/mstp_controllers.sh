#!/usr/bin/env bash
# MS/TP between two whole controller programs: two KivoController processes (each in a
# network namespace of its own, loopback settings) run an application of a serial carrier
# and an MSTPDataLink (addresses 1 and 2) on the shared test line tools/mstp-bus at 115200
# baud; a third port of the line listens. Printed: the token rotation 1 -> 2 -> 1 (median,
# against the standard's bound of one 8-byte token plus the 40-bit turnaround per hop, and
# how many rotations held a maintenance poll of an absent address) and the silence between a token's last byte and the next frame's
# first (a station's answer time plus one character on the line), once as the machine
# runs and once with the processors held out of deep idle states (/dev/cpu_dma_latency;
# see bench_mstp.cpp for why a pseudo-terminal line needs it).
#   bench/mstp_controllers.sh BUILD_DIR [SECONDS per window (10)]
# KIVO_BENCH_SMOKE=1: 2 s per window. Needs root (namespaces); exits 77 without.
set -euo pipefail
build=$(cd "${1:?usage: mstp_controllers.sh BUILD_DIR [SECONDS]}" && pwd)
seconds=${2:-10}
[ "${KIVO_BENCH_SMOKE:-}" = 1 ] && seconds=2
[ "$(id -u)" = 0 ] || { echo "mstp_controllers: needs root for the network namespaces"; exit 77; }
baud=115200
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-mstp-two-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ "${KIVO_BENCH_KEEP:-0}" = 1 ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/mstp-bus" --dir "$work/line" --stations 3 --baud "$baud" >"$work/bus.log" 2>&1 &
pids+=($!)
mkdir -p "$work/line"
for _ in $(seq 1 200); do [ -e "$work/line/2" ] && break; sleep 0.05; done
[ -e "$work/line/2" ] || { echo "mstp_controllers: the line did not come up"; exit 1; }

settings=(cloud_host=127.0.0.1 cloud_port=8080 dns=127.0.0.1:53 ntp=127.0.0.1:123
  download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0)
total=$((2 * seconds + 50))
for i in 0 1; do
  run="$work/c$i"
  mkdir -p "$run/Logics/apps"
  uuid="7d2b4c10-0000-4000-8000-00000000000$i"
  cat >"$run/Logics/apps/$uuid.wlogic" <<EOF
{"version": 4, "file": {"uuid": "$uuid", "name": "MS/TP station $((i + 1))", "block": [
 {"id": 1, "type": 1101, "uuid": "7d2b4c10-0000-4000-8000-0000000001$i$i", "constant": {"Port": "$work/line/$i", "Baud": $baud}},
 {"id": 2, "type": 1111, "uuid": "7d2b4c10-0000-4000-8000-0000000002$i$i", "constant": {"Address": $((i + 1))},
  "input": [{"type": "CARRIER_LINE", "name": "Carrier", "output": "Carrier", "block": 1}]}]}}
EOF
  (sleep "$total"; printf q) | unshare -n bash -c 'ip link set lo up
    ip link add eth0 address 02:00:00:00:00:0'"$((i + 1))"' type veth peer name peer0
    cd "$1"; shift; exec "$@"' run "$run" "$build/KivoController" "${settings[@]}" >"$run/controller.log" 2>&1 &
  pids+=($!)
done

/usr/bin/python3 - "$work/line/2" "$baud" "$seconds" <<'EOF'
import os, statistics, struct, sys, termios, time, tty

port, baud, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
char_us = 10e6 / baud

def window(label, hold):
    held = None
    if hold:
        try:
            held = os.open("/dev/cpu_dma_latency", os.O_WRONLY)
            os.write(held, struct.pack("i", 0))
        except OSError:
            held = None
    termios.tcflush(fd, termios.TCIFLUSH)
    buf, stamps = bytearray(), []          # bytes and the time each read returned
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        chunk = os.read(fd, 512)
        now = time.monotonic()
        buf += chunk
        stamps += [now] * len(chunk)
    if held is not None:
        os.close(held)
    # Frames: 55 FF type dst src lenH lenL crc [data crc crc]; times of first and last byte.
    frames, i = [], 0
    while i + 8 <= len(buf):
        if buf[i] != 0x55 or buf[i + 1] != 0xFF:
            i += 1
            continue
        length = buf[i + 5] << 8 | buf[i + 6]
        size = 8 + (length + 2 if length else 0)
        if i + size > len(buf):
            break
        frames.append((buf[i + 2], buf[i + 3], stamps[i], stamps[i + size - 1]))
        i += size
    tokens_to_1 = [f[3] for f in frames if f[0] == 0 and f[1] == 1]
    rot = [(b - a) * 1e3 for a, b in zip(tokens_to_1, tokens_to_1[1:])]
    gaps = [(b[2] - a[3]) * 1e6 - char_us for a, b in zip(frames, frames[1:]) if a[0] == 0]
    if len(rot) < 10 or len(gaps) < 10:
        print(f"mstp controllers {label}: too few tokens seen ({len(tokens_to_1)})")
        return False
    bound = 2 * (8 * 10 + 40) * 1e3 / baud
    rot.sort(); gaps.sort()
    med = rot[len(rot) // 2]
    polled = sum(1 for r in rot if r > 50)
    state = "held out of deep idle" if held is not None else ("NOT held (no right)" if hold else "as the machine runs")
    print(f"mstp two controller programs at {baud} baud, processors {state}: rotation median {med:.3f} ms "
          f"({med / bound:.3f}x the bound {bound:.3f} ms) over {len(rot)}, {polled} of them with a maintenance poll "
          f"of an absent address (100 ms each); silence after a token median {gaps[len(gaps) // 2]:.0f} us "
          f"(turnaround {40e6 / baud:.0f} us)")
    return True

def formed(limit):
    # Station 2 knows no successor at first and polls upward from 3 at one address per
    # 100 ms until it wraps round to 1: the ring of 1 and 2 forms after some 13 s.
    end = time.monotonic() + limit
    while time.monotonic() < end:
        seen, t1 = bytearray(), time.monotonic() + 1
        while time.monotonic() < t1:
            seen += os.read(fd, 512)
        if seen.count(b"\x55\xff\x00\x01") >= 100:
            return True
    return False

if not formed(40):
    print("mstp controllers: the ring of the two controllers did not form")
    sys.exit(1)
ok = window("as the machine runs", False) and window("held out of deep idle", True)
sys.exit(0 if ok else 1)
EOF
