#!/usr/bin/env bash
# UDP data links between two controllers in two network namespaces made here and joined
# by a veth pair: each runs an application with a UDPDataLink and the dIde network block
# on top, once by broadcast and once by multicast (239.1.2.3). The network layers' own
# identifier dialogue crosses the link: each controller logs the other's device id.
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"
if [ "${KIVO_IN_TEST_NS:-}" != 1 ]; then
  require_root
  exec env KIVO_IN_TEST_NS=1 unshare -n -p -f --mount-proc --kill-child bash "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-udp-ns-XXXXXX")
# Namespace names are files in the host's /run/netns: make them this run's own.
nsA=kivoA$$ nsB=kivoB$$
trap 'pkill -x KivoController 2>/dev/null || true; ip netns del $nsA 2>/dev/null || true; ip netns del $nsB 2>/dev/null || true; rm -rf "$work"' EXIT

ip netns add "$nsA"
ip netns add "$nsB"
ip link add a0 type veth peer name b0
ip link set a0 netns "$nsA"
ip link set b0 netns "$nsB"
for side in A:1 B:2; do
  ns=kivo${side%%:*}$$ n=${side##*:}
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "$([ "$n" = 1 ] && echo a0 || echo b0)" name eth0 address "02:00:00:00:00:0$n"
  ip -n "$ns" addr add "10.77.0.$n/24" dev eth0
  ip -n "$ns" link set eth0 up
  # The limited broadcast and the multicast group leave by the link to the other side.
  ip -n "$ns" route add default dev eth0
  ip -n "$ns" route add 224.0.0.0/4 dev eth0
done

app() { # app FILE GROUP
  cat >"$1" <<JSON
{"version": 4, "file": {"uuid": "4d2a7e10-0000-4000-8000-000000000001", "name": "udp link", "block": [
 {"id": 1, "type": 1114, "uuid": "4d2a7e10-0000-4000-8000-000000000011", "constant": {"GroupIP": "$2", "Port": 47241}},
 {"id": 2, "type": 1121, "uuid": "4d2a7e10-0000-4000-8000-000000000012",
  "input": [{"type": "NETWORK_LINE", "name": "Network", "output": "Network", "block": 1}]}]}}
JSON
}

settings=(cloud_host=127.0.0.1 cloud_port=8080 dns=127.0.0.1:53 ntp=127.0.0.1:123
  download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0)

run_pair() { # run_pair NAME GROUP
  local name=$1 group=$2 side
  # A first start makes each controller's configuration and key pair, so the two real
  # starts below come up together: each network layer asks for the peer's identifiers six
  # times a second apart, and the other side must be there to answer within that window.
  for side in A B; do
    local dir="$work/$name-$side"
    mkdir -p "$dir"
    (cd "$dir" && printf q | ip netns exec "kivo$side$$" "$KIVO_BIN" "${settings[@]}" >"$dir/first.log" 2>&1) || true
  done
  for side in A B; do
    local dir="$work/$name-$side"
    mkdir -p "$dir/Logics/apps"
    app "$dir/Logics/apps/4d2a7e10-0000-4000-8000-000000000001.wlogic" "$group"
    mkfifo "$dir/keys"
    ip netns exec "kivo$side$$" bash -c 'cd "$1" && exec "$2" cloud_host=127.0.0.1 cloud_port=8080 \
      dns=127.0.0.1:53 ntp=127.0.0.1:123 download_url=https://127.0.0.1 cert_url=https://127.0.0.1 \
      set_clock=0 <keys' _ "$dir" "$KIVO_BIN" >"$dir/out.log" 2>&1 &
    echo $! >"$dir/pid"
    exec {fd}>"$dir/keys"
    echo "$fd" >"$dir/fd"
  done
  local i
  # Up to a minute: on a loaded machine two sanitizer builds take a while to start.
  for i in $(seq 1 600); do
    grep -q "to: 50469327-0000-0000-0000-020000000002" "$work/$name-A/out.log" &&
      grep -q "to: 50469327-0000-0000-0000-020000000001" "$work/$name-B/out.log" && break
    sleep 0.1
  done
  for side in A B; do
    local dir="$work/$name-$side" fd
    fd=$(cat "$dir/fd")
    printf q >&"$fd"
    eval "exec $fd>&-"
    local pid; pid=$(cat "$dir/pid")
    for i in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  local other
  for side in A:2 B:1; do
    other=${side##*:}
    local log="$work/$name-${side%%:*}/out.log"
    if grep -q "DeviceID changed from: .* to: 50469327-0000-0000-0000-02000000000$other" "$log"; then
      pass "$name: controller ${side%%:*} took the other side's device id over UDP"
    else
      fail "$name: controller ${side%%:*} never heard the other side: $(grep -i 'udp\|dIdeNetwork' "$log" | tail -5)"
    fi
    grep -q "State_Error" "$log" && fail "$name: link error: $(grep State_Error "$log" | head -2)" || true
  done
}

run_pair broadcast ""
run_pair multicast 239.1.2.3
[ "$failures" -eq 0 ]
