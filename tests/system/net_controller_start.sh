#!/bin/bash
# The controller creates its resolver at start-up (the "dns" setting, a UDP socket and the
# task right after the timer service) and the NTP record, and releases both at a 'q' end
# (the sanitizer build reports any leak there as a failed exit).
set -u
source "$(dirname "$0")/controller_common.bash"
require_root

work=$(new_workdir)
trap 'rm -rf "$work"' EXIT

run_controller "$work" "$work/run.log" "LogicsNAPP_Initialize: \|Apps_Initialize" 0.3
rc=$?
[ "$rc" -eq 0 ] && pass "run exits 0 (no leak at teardown)" || fail "exit status $rc: $(tail -20 "$work/run.log")"
grep -q "Kivo_DNSClient_Initialize: 0x" "$work/run.log" && pass "resolver created" ||
  fail "no resolver line in the log"
grep -q "Kivo_DNSClient_Initialize: -" "$work/run.log" && fail "resolver failed to start" || pass "resolver started"
grep -q "NTPClient_InitializeGlobal" "$work/run.log" && fail "NTP record failed" || pass "NTP record created"
grep -q "Invalid setting dns=" "$work/run.log" && fail "dns setting refused" || pass "dns setting taken"
[ "$failures" -eq 0 ] || exit 1
