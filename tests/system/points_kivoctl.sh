#!/usr/bin/env bash
# Shared points of one controller through a running kivoctl serve (its control socket), on
# loopback in a namespace of its own:
#  - two points declared in the Z2UR application's configuration, bound output -> input with
#    "SetBindings", listed by `kivoctl points` with type, direction and bindings;
#  - a signed "write" (kivoctl call --sign, the service key) sets the output, the input takes
#    the value through the local binding; an unsigned one changes nothing;
#  - the input logs its history each second: `kivoctl history` prints the samples that the
#    independent reader finds in the controller's .cdb file, with the same times and values;
#  - binary calls through the control socket ("body_hex": the point service's echo), and one
#    JSON error line for each bad call field, the serve going on.
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"
source "$(dirname "$0")/kivoctl_common.bash"
enter_test_namespace "$0" "$@"

CTL="$KIVO_BINARY_DIR/tools/kivoctl"
READER="${KIVO_SOURCE_DIR:?}/tests/points/history/cdb_reader.py"
[ -x "$CTL" ] || { echo "FAIL: no kivoctl at $CTL"; exit 1; }

work=$(new_workdir)
ctl_pid=""
cleanup() {
  [ -n "$ctl_pid" ] && kill "$ctl_pid" 2>/dev/null || true
  stop_serve
  if [ "${KIVO_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

PORT=18090
LISTEN="127.0.0.1:$PORT"
KEYS="$work/keys"
SOCK="$KEYS/kivoctl.sock"
Z2UR_APP=ff302c25-6989-428a-8e10-e1052796185b
OUT=7a000000-0000-4000-8000-000000000001
IN=7a000000-0000-4000-8000-000000000002
mkdir -p "$work/ctl/certs" "$work/ctl/apps/$Z2UR_APP"
start_serve
wait_for 20 test -S "$SOCK" || { echo "FAIL: no control socket"; exit 1; }
cp "$KEYS/$SERVICE_KEY.public" "$work/ctl/certs/"
cat >"$work/ctl/apps/$Z2UR_APP/config.json" <<JSON
{"version": 1, "enabled": true, "app": {"points": [
 {"id": "$OUT", "dir": "output", "type": "DOUBLE", "path": "demo/outdoor", "unit": "C", "writable": true},
 {"id": "$IN", "dir": "input", "type": "DOUBLE", "path": "demo/heating", "unit": "C"}]}}
JSON

fifo="$work/ctl.fifo"
mkfifo "$fifo"
(cd "$work/ctl" && exec "$KIVO_BIN" cloud_host=127.0.0.1 cloud_port=$PORT dns=127.0.0.1:53 ntp=127.0.0.1:123 \
  download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0) <"$fifo" >>"$work/ctl.log" 2>&1 &
ctl_pid=$!
exec 8>"$fifo"

call() { "$CTL" call --keys "$KEYS" --timeout 60 "$@"; }
# Through the serve a call fails at once until the controller is connected and identified.
wait_for 90 sh -c "'$CTL' list --keys '$KEYS' | grep -q '\"network\":\"'" || fail "the controller never connected"

if call Z2UR SetBindings "{\"list\":[{\"initiator\":\"$OUT\",\"list\":[{\"id\":\"$IN\",\"mode\":1}]}]}" >"$work/bind.json"; then
  pass "SetBindings answered"
else
  fail "SetBindings: $(cat "$work/bind.json")"
fi
if call --sign Z2UR write "{\"id\":\"$OUT\",\"value\":\"DOUBLE(21.5)\"}" >"$work/write.json"; then
  pass "signed write accepted"
else
  fail "signed write: $(cat "$work/write.json")"
fi
call Z2UR write "{\"id\":\"$OUT\",\"value\":\"DOUBLE(99)\"}" --timeout 15 >"$work/unsigned.json" 2>&1 \
  && fail "an unsigned write was answered" || pass "an unsigned write gets no answer"

"$CTL" points --keys "$KEYS" --timeout 60 >"$work/points.json" || fail "kivoctl points: $(cat "$work/points.json")"
"$PY" - "$work/points.json" "$OUT" "$IN" <<'PY' && pass "kivoctl points: values, types, directions, bindings" || fail "points: $(cat "$work/points.json")"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
by = {p["id"]: p for p in lines}
out, inp = by[sys.argv[2]], by[sys.argv[3]]
assert out["dir"] == "output" and out["type"] == "DOUBLE" and float(out["value"]) == 21.5, out
assert out["bindings"] == [{"id": sys.argv[3], "mode": 1, "dynamic": False}], out
assert inp["dir"] == "input" and float(inp["value"]) == 21.5 and inp["unit"] == "C", inp
assert inp["bindings"][0]["id"] == sys.argv[2] and inp["bindings"][0]["dynamic"] is True, inp
PY
"$CTL" points --to not-this-one --keys "$KEYS" --timeout 60 >"$work/other.json" \
  && fail "points --to another name exits 0" || { [ $? = 3 ] && pass "points --to another name: exit 3" || fail "points --to: $(cat "$work/other.json")"; }

call Z2UR SetPoint "{\"id\":\"$IN\",\"log_enabled\":true,\"log_interval\":1000}" >"$work/setpoint.json" \
  && pass "SetPoint switched logging on" || fail "SetPoint: $(cat "$work/setpoint.json")"
sleep 5
"$CTL" history --keys "$KEYS" --timeout 60 "$IN" --from -10m --to now >"$work/history.json" \
  || fail "kivoctl history: $(cat "$work/history.json")"
"$PY" "$READER" dump "$work/ctl/cdb/$IN.cdb" >"$work/dump.json" || fail "the reader cannot read the history file"
"$PY" - "$work/history.json" "$work/dump.json" <<'PY' && pass "history through GetCDB equals the file's samples" || fail "history: $(head -c 600 "$work/history.json")"
import json, struct, sys
got = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
dump = json.load(open(sys.argv[2]))
assert len(got) >= 3, got
file = {s["time"]: struct.unpack(">d", bytes.fromhex(s["value"]))[0] for s in dump["samples"]}
for s in got:
    assert s["value"].startswith("DOUBLE(") and float(s["value"][7:-1]) == 21.5, s
    assert s["time"] in file and file[s["time"]] == 21.5, (s, sorted(file)[:5])
PY

# ---- binary calls and bad call fields on the control socket --------------------------------------
"$PY" - "$SOCK" "$OUT" >"$work/binary.txt" <<'PY'
import json, socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.settimeout(60)
def call(**fields):
    fields.update(verb="call", session="Z2UR", timeout=20)
    return (json.dumps(fields) + "\n").encode()
s.sendall(call(method="Test", body_hex="0102ff00"))
s.sendall(call(method="LoadList", body_hex="01"))
s.sendall(call(method="Test", args={}, body_hex="00"))
s.sendall(call(method="Test", body_hex="abc"))
s.sendall(call(method="Test", body_hex="zz"))
s.sendall(call(method="Test", body_hex=12))
s.sendall(call(method="GetList", sign="yes"))
s.sendall(call(method="Test", body_hex="00" * (256 * 1024 + 1)))
s.sendall(b'{"verb":"list"}\n')
buf = b""
while buf.count(b"\n") < 9:
    chunk = s.recv(65536)
    if not chunk:
        break
    buf += chunk
print(buf.decode())
PY
"$PY" - "$work/binary.txt" "$OUT" <<'PY' && pass "binary calls echo and list; bad call fields get one error line each; list still answers" \
  || fail "binary calls: $(head -c 800 "$work/binary.txt")"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
assert len(lines) == 9, lines
# The serve answers its own lines at once and the controller's when they come: sort them out
# by what they hold.
echo = [l for l in lines if l.get("body_hex") == "0102ff00"]
listed = [l for l in lines if l.get("body_hex", "").startswith("0100")]
assert echo and listed and sys.argv[2].replace("-", "") in listed[0]["body_hex"], lines
errors = [l["error"] for l in lines if "error" in l]
assert errors == ["args and body_hex exclude each other", "body_hex is not hex", "body_hex is not hex",
                  "body_hex is not a string", "sign is not true or false", "body too large"], errors
assert all(l["status"] == 2 for l in lines if "error" in l), lines
assert [l for l in lines if "limit" in l][0]["limit"] == 256 * 1024, lines
assert [len(l["controllers"]) for l in lines if "controllers" in l] == [1], lines
PY
kill -0 "$srv_pid" && pass "serve still running" || fail "serve ended"

printf q >&8 || true
exec 8>&-
for i in $(seq 1 150); do kill -0 "$ctl_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$ctl_pid" 2>/dev/null && { fail "the controller did not end on q"; kill -9 "$ctl_pid"; }
ctl_pid=""
"$PY" -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["value"]=="DOUBLE(21.5000)", d' \
  "$work/ctl/Z2UR/$IN.json" && pass "the input's value saved at the stop" || fail "data file: $(cat "$work/ctl/Z2UR/$IN.json")"
finish
