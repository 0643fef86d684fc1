#!/usr/bin/env bash
# A hostile central service against one controller in its own network namespace:
# `kivoctl soak` sends rounds of bad input (an oversized JSON request, frames broken in
# every place, floods, repeated requests, messages signed by unknown key ids, segment
# announcements that hold receivers for 49 days) and a well-behaved command once a second.
# Checked: every well-behaved command is answered within KIVO_SOAK_LIMIT_MS (1000; the
# sanitizer build gets 5000), the controller's resident memory, sampled every second,
# stays under KIVO_SOAK_RSS_KB (32768; not checked for the sanitizer build, whose shadow
# memory alone is larger), and a sanitizer build reports nothing, also at its clean exit.
# KIVO_SOAK_SECONDS sets the length (60; `./kivo soak` runs 600 on the release build),
# KIVO_SOAK_CASES a comma-separated choice of cases (all), KIVO_SOAK_JSON_BYTES the size of
# the oversized JSON request (10 MiB; 4 MiB in runs shorter than 5 minutes, so that the
# transfer, about 2 MB a minute alongside the rest, ends inside the first round).
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"
enter_test_namespace "$0" "$@"

CTL="$KIVO_BINARY_DIR/tools/kivoctl"
[ -x "$CTL" ] || { echo "FAIL: no kivoctl at $CTL"; exit 1; }
SECONDS_WANTED=${KIVO_SOAK_SECONDS:-60}
sanitized=0
grep -qa __asan_init "$KIVO_BIN" && sanitized=1
if [ "$sanitized" = 1 ]; then LIMIT_MS=${KIVO_SOAK_LIMIT_MS:-5000}; else LIMIT_MS=${KIVO_SOAK_LIMIT_MS:-1000}; fi
RSS_LIMIT_KB=${KIVO_SOAK_RSS_KB:-32768}
if [ "$SECONDS_WANTED" -ge 300 ]; then JSON_BYTES=${KIVO_SOAK_JSON_BYTES:-10485760}; else JSON_BYTES=${KIVO_SOAK_JSON_BYTES:-4194304}; fi

work=$(new_workdir)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ "${KIVO_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

PORT=18090
KEYS="$work/keys"
mkdir -p "$work/ctl/certs"
"$CTL" keys --keys "$KEYS" >/dev/null

# The hostile peer's own interface.
"$CTL" help soak | grep -q '^usage: kivoctl soak' && pass "kivoctl help soak" || fail "kivoctl help soak"
rc=0; "$CTL" soak --listen 127.0.0.1:$PORT --keys "$KEYS" --cases json,nosuch >/dev/null 2>"$work/err" || rc=$?
[ "$rc" = 2 ] && grep -q 'unknown case nosuch' "$work/err" && pass "an unknown case is refused" \
  || fail "unknown case: status $rc, $(cat "$work/err")"
rc=0; "$CTL" soak --seconds 0 >/dev/null 2>"$work/err" || rc=$?
[ "$rc" = 2 ] && pass "a length of 0 s is refused" || fail "--seconds 0: status $rc"
cp "$KEYS/53455256-0000-0000-0000-ff2a05746b16.public" "$work/ctl/certs/"

"$CTL" soak --listen 127.0.0.1:$PORT --keys "$KEYS" --seconds "$SECONDS_WANTED" --limit-ms "$LIMIT_MS" \
  --json-bytes "$JSON_BYTES" --timeout 60 ${KIVO_SOAK_VERBOSE:+--verbose} ${KIVO_SOAK_CASES:+--cases "$KIVO_SOAK_CASES"} >"$work/soak.log" 2>&1 &
soak=$!
pids+=($soak)

mkfifo "$work/ctl.fifo"
(cd "$work/ctl" && exec env ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}:log_path=$work/asan" \
  "$KIVO_BIN" cloud_host=127.0.0.1 cloud_port=$PORT dns=127.0.0.1:53 ntp=127.0.0.1:123 \
  download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0) <"$work/ctl.fifo" >"$work/ctl.log" 2>&1 &
ctl=$!
pids+=($ctl)
exec 8>"$work/ctl.fifo"

# Resident memory once a second while the soak runs.
max_kb=0
samples=0
while kill -0 "$soak" 2>/dev/null; do
  kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$ctl/status" 2>/dev/null || echo 0)
  if [ -n "$kb" ] && [ "$kb" -gt 0 ]; then
    echo "$kb" >>"$work/rss.kb"
    samples=$((samples + 1))
    [ "$kb" -gt "$max_kb" ] && max_kb=$kb
  fi
  kill -0 "$ctl" 2>/dev/null || break
  sleep 1
done
status=0
wait "$soak" || status=$?

summary=$(grep '"probes"' "$work/soak.log" | tail -n 1 || true)
echo "soak: ${summary:-no summary}"
grep -E '"case":"json","ended"' "$work/soak.log" | head -n 3 || true
echo "soak: controller max RSS ${max_kb} kB over ${samples} samples; log $(wc -c <"$work/ctl.log") bytes"
if kill -0 "$ctl" 2>/dev/null; then pass "the controller is still running"; else fail "the controller ended"; fi
[ -n "$summary" ] && pass "the soak ran to its end" || fail "no summary from kivoctl soak: $(tail -n 5 "$work/soak.log")"
if [ "$status" = 0 ]; then
  pass "every well-behaved command answered within $LIMIT_MS ms"
else
  fail "well-behaved commands late or lost (status $status): $(grep -E '"late"|"lost"' "$work/soak.log" | head -n 5)"
fi
if [ "$sanitized" = 0 ]; then
  [ "$max_kb" -lt "$RSS_LIMIT_KB" ] && pass "resident memory stayed under $RSS_LIMIT_KB kB" \
    || fail "resident memory reached $max_kb kB (limit $RSS_LIMIT_KB kB)"
fi

# A clean end, so that a sanitizer build also reports what it found at exit.
printf q >&8
exec 8>&-
for i in $(seq 1 150); do kill -0 "$ctl" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$ctl" 2>/dev/null; then
  fail "the controller did not end on 'q'"
  kill -9 "$ctl" 2>/dev/null || true
fi
wait "$ctl" 2>/dev/null || true
if ls "$work"/asan* >/dev/null 2>&1 || grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/ctl.log"; then
  fail "sanitizer report: $(cat "$work"/asan* 2>/dev/null | head -n 20; grep -E -A5 'Sanitizer|runtime error:' "$work/ctl.log" | head -n 20)"
else
  pass "no sanitizer report"
fi
finish
