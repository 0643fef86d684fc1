#!/bin/bash
# The HTTP engine at start-up: the controller creates the task "CurlGlobal" right after
# the timer task (and the resolver's task, where there is one), before every other
# service, and ends cleanly on 'q' with the engine disposed.
set -u
source "$(dirname "$0")/controller_common.bash"
enter_test_namespace "$0" "$@"

work=$(new_workdir)
trap 'rm -rf "$work"' EXIT
log="$work/run.log"

# Statistics on from the start list every task as "T<id>: ... <name>".
fifo="$work/keys"
mkfifo "$fifo"
(cd "$work" && exec "$KIVO_BIN" cloud_host=127.0.0.1 cloud_port=8080 dns=127.0.0.1:53 ntp=127.0.0.1:123 \
  download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0 stats=1) <"$fifo" >"$log" 2>&1 &
pid=$!
exec 9>"$fifo"
for _ in $(seq 1 100); do
  grep -q "CurlGlobal" "$log" && grep -q "LogicsNAPP_Initialize: " "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
sleep 1.2  # one statistics second with every task listed
printf q >&9
exec 9>&-
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then
  kill -9 "$pid"
  fail "controller did not end on q"
fi
wait "$pid"
rc=$?
[ "$rc" -eq 0 ] && pass "exit status 0 after q" || fail "exit status $rc"

# The last full task table: ids and names in the order the scheduler holds them.
if $PY - "$log" <<'PYEOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
tables = text.split("---------------- Tasks")
if len(tables) < 2:
    sys.exit("no task table in the output")
tasks = []
for line in tables[-1].splitlines():
    m = re.match(r"T(\d{3}):\t.*\t(\S+)\s*$", line)
    if m:
        tasks.append((int(m.group(1)), m.group(2)))
names = [n for _, n in sorted(tasks)]
if "CurlGlobal" not in names:
    sys.exit("no CurlGlobal task: %s" % names)
first = [n for n in names if n not in ("Kivo_DNSClient",)]
if first[:2] != ["Scheduler", "CurlGlobal"]:
    sys.exit("CurlGlobal is not the first task after Scheduler (and the resolver): %s" % names)
PYEOF
then pass "CurlGlobal follows Scheduler"; else fail "task order"; fi
expect_no_line "$log" "curl_global_init:" "libcurl initialised"
expect_no_line "$log" "curl_multi_init:" "multi handle created"
expect_no_line "$log" "ERROR: AddressSanitizer" "no sanitizer report"
expect_no_line "$log" "LeakSanitizer" "no leak report"
finish
