#!/usr/bin/env bash
# UDP broadcast and multicast through the controller's UDP client between two network
# namespaces made here (a veth pair, 10.77.0.1 and 10.77.0.2): a broadcast reaches two
# listeners that share the port, a send to the broadcast address without the broadcast
# option is refused, a multicast datagram reaches the member of the group.
set -u
if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root for the network namespaces"
  exit 77
fi
TOOL="${KIVO_BINARY_DIR:?}/tools/kivo-net"
[ -x "$TOOL" ] || { echo "FAIL: no $TOOL"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

A="kivo-udp-a-$$"
B="kivo-udp-b-$$"
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-udp-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  ip netns del "$A" 2>/dev/null
  ip netns del "$B" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if ! ip netns add "$A" 2>/dev/null || ! ip netns add "$B" 2>/dev/null; then
  echo "skipped: cannot create network namespaces here"
  exit 77
fi
ip link add kua$$ netns "$A" type veth peer name kub$$ netns "$B" || { echo "FAIL: veth"; exit 1; }
ip -n "$A" link set lo up
ip -n "$B" link set lo up
ip -n "$A" addr add 10.77.0.1/24 brd 10.77.0.255 dev kua$$
ip -n "$B" addr add 10.77.0.2/24 brd 10.77.0.255 dev kub$$
ip -n "$A" link set kua$$ up
ip -n "$B" link set kub$$ up

# listen NAME PORT [OPTIONS...]: a listener in B, its output in $work/NAME.log.
listen() {
  local name=$1; shift
  ip netns exec "$B" "$TOOL" udp-listen "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
  eval "pid_$name=$!"
  for _ in $(seq 1 100); do
    grep -q '^listening' "$work/$name.log" && return 0
    sleep 0.05
  done
  return 1
}
ended_ok() { wait "$1"; }

# Broadcast to two listeners on the same port.
listen b1 47241 --count 1 --timeout 5 || fail "listener b1 did not start"
listen b2 47241 --count 1 --timeout 5 || fail "listener b2 did not start"
ip netns exec "$A" "$TOOL" udp-send 10.77.0.255 47241 "hello broadcast" --broadcast --repeat 5 >"$work/send.log" 2>&1 ||
  fail "broadcast send: $(cat "$work/send.log")"
if ended_ok "$pid_b1" && grep -q '^10.77.0.1:[0-9]* hello broadcast$' "$work/b1.log"; then
  pass "broadcast received"
else
  fail "broadcast not received by b1: $(cat "$work/b1.log")"
fi
if ended_ok "$pid_b2" && grep -q '^10.77.0.1:[0-9]* hello broadcast$' "$work/b2.log"; then
  pass "broadcast received by a second listener on the same port (address reuse)"
else
  fail "broadcast not received by b2: $(cat "$work/b2.log")"
fi

# Without the broadcast option the kernel refuses the send.
if ip netns exec "$A" "$TOOL" udp-send 10.77.0.255 47241 "no option" >"$work/nobc.log" 2>&1; then
  fail "broadcast without the option was sent"
else
  grep -q "errno 13" "$work/nobc.log" && pass "broadcast without the option refused" ||
    fail "unexpected failure: $(cat "$work/nobc.log")"
fi

# Multicast: a member of 239.7.7.7 on B's interface gets it.
ip -n "$B" route add 224.0.0.0/4 dev kub$$ 2>/dev/null
listen m1 47242 --group 239.7.7.7 --iface 10.77.0.2 --count 1 --timeout 5 || fail "listener m1 did not start"
ip netns exec "$A" "$TOOL" udp-send 239.7.7.7 47242 "hello group" --iface 10.77.0.1 --repeat 5 >"$work/msend.log" 2>&1 ||
  fail "multicast send: $(cat "$work/msend.log")"
if ended_ok "$pid_m1" && grep -q '^10.77.0.1:[0-9]* hello group$' "$work/m1.log"; then
  pass "multicast received by the group member"
else
  fail "multicast not received: $(cat "$work/m1.log")"
fi

[ "$failures" -eq 0 ] || exit 1
echo "all UDP namespace checks passed"
