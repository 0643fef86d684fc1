#!/usr/bin/env bash
# The demo's central service: kivoctl serve on 127.0.0.1:8080 beside the controller (same
# network namespace). It shows the cloud link coming up and the first heartbeat, then asks
# the controller, through the running serve, for its "Services" list and, through
# "WLOG"/"HNDL", for the overview of its logic applications, and keeps serving until it is
# killed. Lines start with "cloud-demo:"; kivoctl's own log is WORK/kivoctl.log.
#   tools/demo/cloud-demo.sh KIVOCTL WORK
set -u
ctl=$1
work=$2
keys="$work/kivoctl-keys"
log="$work/kivoctl.log"
say() { printf 'cloud-demo: %s\r\n' "$*"; }
first() { grep -m1 -F "\"event\":\"$1\"" "$log" 2>/dev/null; }

"$ctl" serve --listen 127.0.0.1:8080 --keys "$keys" --no-message-log >>"$log" 2>&1 &
serve=$!
trap 'kill $serve 2>/dev/null' EXIT
for _ in $(seq 1 300); do first heartbeat >/dev/null && break; sleep 0.1; done
say "cloud link up: $(first connected)"
say "controller identifiers: $(first identifiers)"
say "heartbeat: $(first heartbeat)"
for _ in $(seq 1 100); do "$ctl" list --keys "$keys" 2>/dev/null | grep -q '"name":"[^"]' && break; sleep 0.1; done
say "controllers: $("$ctl" list --keys "$keys")"
say "Services list:"
say "$("$ctl" call --keys "$keys" --timeout 30 Services list)"
say "WLOG GetOverviewData:"
say "$("$ctl" call --keys "$keys" --timeout 30 WLOG GetOverviewData)"
wait $serve
