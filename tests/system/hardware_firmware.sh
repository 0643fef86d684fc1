#!/usr/bin/env bash
# The controller updates its I/O module's firmware, end to end, in a private network
# namespace: iomodule-sim on a pseudo-terminal running version 2, an HTTPS download
# server of the test's own (tests/update/update_server.py, a test CA) that lists versions
# 2 and 3. The first file offered for 3 has a wrong MD5 (refused, the module untouched);
# once the right file is there, the module is erased, programmed, verified and rebooted,
# reports 3, and its flash is the file's image byte for byte (read back from the file's
# program lines by an independent parser). The controller keeps running throughout.
set -u
. "${KIVO_SOURCE_DIR:?}/tests/system/controller_common.bash"
SIM="${KIVO_BINARY_DIR:?}/tools/iomodule-sim"
[ -x "$SIM" ] || { echo "FAIL: no $SIM"; exit 1; }
enter_test_namespace "$0" "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-fw-XXXXXX")
pids=()
cleanup() {
  exec 7>&- 8>&- 2>/dev/null
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ -n "${KIVO_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
wait_for() { # FILE PATTERN SECONDS
  local i
  for i in $(seq 1 $(( $3 * 10 ))); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# The download server and its files.
sh "$KIVO_SOURCE_DIR/tests/update/make_certs.sh" "$work" || { fail "certificates"; finish; }
dir="$work/www/KivoController/firmware2/KivoIO/v3/production/stable"
mkdir -p "$dir"
"$SIM" --make-firmware "$dir/2.ofw" --version 2 --payload-size 4000 >/dev/null || fail "make 2.ofw"
"$SIM" --make-firmware "$work/3.ofw" --version 3 --payload-size 30000 --image-out "$work/3.img" >/dev/null \
  || fail "make 3.ofw"
# First a copy whose hash does not match.
$PY -c "import sys; d=bytearray(open(sys.argv[1],'rb').read()); d[3]^=0x5a; open(sys.argv[2],'wb').write(d)" \
  "$work/3.ofw" "$dir/3.ofw"
$PY "$KIVO_SOURCE_DIR/tests/update/update_server.py" --root "$work/www" --port 0 --port-file "$work/port" \
  --cert "$work/server.crt" --key "$work/server.key" >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port" 2>/dev/null)
[ -n "$port" ] || { fail "no download server"; finish; }

# The module on version 2, nothing wanted (follow the latest).
mkfifo "$work/sim.in"
"$SIM" --peripherals DI,DO --state "$work/sim.json" --flash "$work/flash.bin" --fw-version 2 --heartbeat-ms 1000 \
  --link "$work/line" <"$work/sim.in" >"$work/sim.log" 2>&1 &
pids+=($!)
exec 7>"$work/sim.in"
wait_for "$work/sim.log" '"event":"ready".*"mode":"firmware","version":2' 5 || fail "module not on version 2"

mkdir -p "$work/c"
mkfifo "$work/ctl.in"
(cd "$work/c" && exec "$KIVO_BIN" hardware_port="$work/line" cloud_host=127.0.0.1 cloud_port=8080 dns=127.0.0.1:53 \
   ntp=127.0.0.1:9 download_url="https://127.0.0.1:$port" ca_bundle="$work/ca.crt" cert_url=https://127.0.0.1 \
   set_clock=0) <"$work/ctl.in" >"$work/c.log" 2>&1 &
ctl=$!
pids+=($ctl)
exec 8>"$work/ctl.in"

log="$work/c.log"
wait_for "$log" "Latest Firmware: 3" 30 && pass "the server's latest version found" || fail "no list read"
wait_for "$log" "QuasarBootloaderClient: Hash error!" 30 && pass "a file with a wrong MD5 is refused" || fail "bad MD5 taken"
wait_for "$log" "QuasarBootloaderClient_State_Error: 19" 5 && pass "error 19 for a refused download" || fail "no error 19"
grep -q '"event":"erased"' "$work/sim.log" && fail "the module was erased for a bad file" || pass "the module untouched"
[ -e "$work/c/HW/KivoIO_v3_stable_stable_3.ofw" ] && fail "the refused file was kept" || pass "the refused file deleted"

cp "$work/3.ofw" "$dir/3.ofw"
# After the error's 15 s, the next heartbeat starts the next run.
wait_for "$work/sim.log" '"event":"rebooted","mode":"firmware","version":3' 90 \
  && pass "programmed, verified and rebooted into version 3" || fail "module not updated"
wait_for "$log" "Firmware verified" 5 && pass "the controller saw the verify" || fail "no verify line"
grep -q "Updating firmware 100.00%" "$log" && pass "progress reached 100 %" || fail "no 100 % line"
wait_for "$log" "fwVersion: 3" 10 && pass "the module reports version 3" || fail "no heartbeat with version 3"
sleep 1
cmp -s "$work/flash.bin" "$work/3.img" && pass "the flash is the file's image byte for byte" || fail "flash differs from the image"
$PY - "$work/3.ofw" "$work/flash.bin" <<'EOF' && pass "the flash holds exactly the file's program lines" || fail "lines and flash differ"
import hashlib, struct, sys
d = open(sys.argv[1], "rb").read()
flash = open(sys.argv[2], "rb").read()
assert hashlib.md5(d[20:]).digest() == d[:16] and 20 + struct.unpack(">I", d[16:20])[0] == len(d)
p = 24
for _ in range(4):  # release, modelName, swName, then modelID + fwVersion before build
    if _ == 3:
        p += 5
    p = d.index(b"\0", p) + 1
count = struct.unpack(">I", d[p:p + 4])[0]; p += 4
image = {}
for _ in range(count):
    n = d[p]; addr = struct.unpack(">I", d[p + 1:p + 5])[0]
    image[addr] = d[p + 5:p + 1 + n]; p += 1 + n
start, length, crc = struct.unpack(">IIH", d[p:])
data = b"".join(image[a] for a in sorted(image))
sys.exit(0 if len(data) == length and data == flash and min(image) == start else 1)
EOF
kill -0 "$ctl" 2>/dev/null && pass "the controller still runs" || fail "the controller ended"
printf q >&8; exec 8>&-
for _ in $(seq 1 100); do kill -0 "$ctl" 2>/dev/null || break; sleep 0.1; done
finish
