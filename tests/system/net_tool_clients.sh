#!/usr/bin/env bash
# The resolver and the NTP client on the real scheduler and clocks (their tasks, the
# resolver's sleep and wake-up), driven by kivo-net against dnsmasq and chronyd on
# loopback ports: a host record, a CNAME, an unknown name failing, the time of chronyd
# (which never steers this machine's clock: -x) within 2 s of the wall clock, and an
# NTP server name resolved through the resolver first.
set -u
TOOL="${KIVO_BINARY_DIR:?}/tools/kivo-net"
[ -x "$TOOL" ] || { echo "FAIL: no $TOOL"; exit 1; }
for p in /usr/sbin/dnsmasq /usr/sbin/chronyd; do
  [ -x "$p" ] || { echo "skipped: $p is not installed"; exit 77; }
done
[ "$(id -u)" = 0 ] || { echo "skipped: chronyd and dnsmasq are run as root here"; exit 77; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-nettool-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c "import socket,sys; s=socket.socket(socket.AF_INET, getattr(socket, sys.argv[1])); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])" "$1"; }

dport=$(free_port SOCK_DGRAM)
/usr/sbin/dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --no-poll --port="$dport" \
  --listen-address=127.0.0.1 --bind-interfaces --user=root --group=root --pid-file="$work/dnsmasq.pid" \
  --local=/test/ --host-record=host.test,10.3.0.7 --host-record=time.test,127.0.0.1 --cname=alias.test,host.test \
  >"$work/dnsmasq.log" 2>&1 &
pids+=($!)
nport=$(free_port SOCK_DGRAM)
printf 'port %s\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\ncmdport 0\npidfile %s/chronyd.pid\n' \
  "$nport" "$work" >"$work/chrony.conf"
/usr/sbin/chronyd -x -d -u root -f "$work/chrony.conf" >"$work/chronyd.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q "started" "$work/dnsmasq.log" && grep -q "Disabled control of system clock" "$work/chronyd.log" && break
  sleep 0.05
done

out=$("$TOOL" resolve host.test --dns "127.0.0.1:$dport" 2>&1)
echo "$out" | grep -q "^result: host.test 10.3.0.7$" && pass "host record resolved" || fail "host.test: $out"
out=$("$TOOL" resolve alias.test --dns "127.0.0.1:$dport" 2>&1)
if echo "$out" | grep -q "^result: alias.test 10.3.0.7$" && echo "$out" | grep -q "Ignore answer type 5"; then
  pass "CNAME chain resolved"
else
  fail "alias.test: $out"
fi
# An unknown name: NXDOMAIN carries no address, the entry fails after its 10 s.
start=$(date +%s)
out=$("$TOOL" resolve nothing.test --dns "127.0.0.1:$dport" 2>&1)
rc=$?
took=$(( $(date +%s) - start ))
if [ "$rc" -ne 0 ] && ! echo "$out" | grep -q "^result:" && echo "$out" | grep -q "Entry is in state: Error"; then
  pass "unknown name fails (after ${took} s)"
else
  fail "nothing.test: rc $rc: $out"
fi

for server in "127.0.0.1:$nport" "time.test:$nport"; do
  out=$("$TOOL" ntp "$server" --dns "127.0.0.1:$dport" 2>&1)
  ms=$(echo "$out" | sed -n 's/^result: //p')
  now=$(date +%s%3N)
  if [ -n "$ms" ] && [ $(( now > ms ? now - ms : ms - now )) -lt 2000 ]; then
    pass "NTP time of $server within 2 s of the wall clock"
  else
    fail "NTP $server: $out"
  fi
done

[ "$failures" -eq 0 ] || exit 1
echo "all tool client checks passed"
