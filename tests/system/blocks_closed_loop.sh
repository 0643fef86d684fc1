#!/usr/bin/env bash
# The closed-loop example (PIDRegulatorv2 and Damper heating a first-order room built from
# Math blocks, Pulser -> PulseCounter, If -> Timer, an AnalogAlarm on the room): kivo-logic reproduces the checked-in
# trajectory, and an independent re-implementation of the blocks' formulas in Python gives
# the same numbers. The loop settles at the set point and the counter counts seconds.
set -euo pipefail
if [ "$(id -u)" = 0 ] && [ -z "${KIVO_IN_NETNS:-}" ]; then
  exec env KIVO_IN_NETNS=1 unshare -n bash "$0" "$@"
fi
tool="$KIVO_BINARY_DIR/tools/kivo-logic"
app="$KIVO_SOURCE_DIR/tools/examples/closed-loop.wlogic"
expected="$KIVO_SOURCE_DIR/tools/examples/closed-loop.trajectory"
py=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$tool" check "$app" > "$work/check.log" || fail "check: $(cat "$work/check.log")"
grep -q '12 block(s) loaded, 0 problem(s)' "$work/check.log" || fail "check: $(cat "$work/check.log")"

# kivo-logic check knows every control type (it builds them through the factory).
"$py" - "$work/all.wlogic" <<'PY'
import json, sys
types = [310, 501, 504, 601, 602, 603, 604, 606, 607, 610, 611, 612, 613, 614, 706, 709, 712, 713, 1001, 1002, 1003]
blocks = [{"id": i + 1, "type": t, "uuid": "00000000-0000-4000-8000-%012d" % (i + 1)} for i, t in enumerate(types)]
json.dump({"version": 4, "file": {"uuid": "00000000-0000-4000-8000-000000000abc", "name": "all", "block": blocks}},
          open(sys.argv[1], "w"))
PY
"$tool" check "$work/all.wlogic" > "$work/all.log" || fail "check of every type: $(cat "$work/all.log")"
grep -q '21 block(s) loaded, 0 problem(s)' "$work/all.log" || fail "check of every type: $(cat "$work/all.log")"

# The columns of the trajectory, in its order (new blocks add --show words at the end).
show=(--show 24.Output --show 1.Output --show 1.Raw --show 1.IntegralActive --show 2.Output
      --show 30.State --show 31.Output --show 41.Active --show 41.Time --show 50.Status --show 50.TimeToAlarm)
"$tool" run "$app" --passes 1800 --step-ms 100 --quiet-engine "${show[@]}" > "$work/run.txt" \
  || fail "run: $(cat "$work/run.txt")"

"$py" - "$work/run.txt" "$expected" "$app" <<'PY'
import json, math, sys

def parse(path):
    rows = []
    for line in open(path):
        parts = line.split()
        assert parts[0] == "pulse", line
        row = {"pulse": int(parts[1]), "t": float(parts[2][2:])}
        for p in parts[3:]:
            k, v = p.split("=")
            row[k] = float(v)
        rows.append(row)
    return rows

run, want = parse(sys.argv[1]), parse(sys.argv[2])
assert len(run) == len(want) == 180, (len(run), len(want))

def close(a, b, rel=2e-6):
    return abs(a - b) <= rel * max(1.0, abs(b))

# 1. The checked-in trajectory (printed with 6 significant digits).
for r, w in zip(run, want):
    for k, v in w.items():
        assert k in r and close(r[k], v), f"pulse {w['pulse']}: {k} = {r.get(k)}, trajectory {v}"

# 2. The same loop from the blocks' formulas, pass by pass (0.1 s), block by block in
#    document order.
doc = json.load(open(sys.argv[3]))
c = {b["id"]: b.get("constant", {}) for b in doc["file"]["block"]}
order = [b["id"] for b in doc["file"]["block"]]
assert order == [24, 1, 2, 20, 21, 23, 22, 30, 31, 40, 41, 50], order
pid = c[1]
sp, kp, ki, kd, st = pid["SetPoint"], pid["Proportional"], pid["Integral"], pid["Derivative"], pid["SampleTime"]
lo, hi = pid["LowLimit"], pid["HighLimit"]
s = dict(x=0.0, y=0.0, u=0.0, raw=0.0, ia=0, integ=0.0, last_e=0.0, prev_ie=0.0, last_t=0.0, has=False,
         damp=0.0, damp_t=None, o20=0.0, o21=0.0, o23=0.0,
         p_state=0, p_started=False, p_next=None, cnt=0.0, last_in=0,
         if40=0, tm_run=False, tm_t0=0.0, tm_act=0, tm_left=c[41]["Time"],
         al=0, al_pending=0, al_start=0.0, al_tta=0.0)

def pid_compute(now):
    s["ia"] = 0
    e = sp - s["y"]
    j = (hi - lo) / kp
    d = kd * (e - s["last_e"]) / st
    i = s["integ"] + e * st
    m = e * j + i + d + 0
    s["raw"] = m
    if m > hi:
        out, s["raw"], i = hi, hi, i - (m - hi)
    elif m < lo:
        out, s["raw"], i = lo, lo, i + (lo - m)
    elif ki > 0 and abs(e) >= 0 and e != 0:
        s["ia"] = 1
        i = s["integ"] + (s["prev_ie"] + e) * (j / ki) * 0.5
        out = e * j + i + d + 0
        s["prev_ie"] = e
    elif ki > 0:
        s["prev_ie"] = 0.0
        out = m
    else:
        out = m
    s["u"], s["integ"], s["last_e"], s["last_t"], s["has"] = out, i, e, now, True

model = []
next_pulse, pulse = 0.0, 0
for n in range(1800):
    now = n * 100 / 1000.0
    is_pulse = now >= next_pulse
    if is_pulse:
        pulse += 1
        next_pulse = now + 1
    s["y"] = s["x"] + c[24]["Input2"]                                   # 24 Math +
    if not s["has"]:                                                    # 1 PIDRegulatorv2
        pid_compute(now)
    elif s["last_t"] == 0:
        s["last_t"] = now
    elif abs(s["y"] - sp) > 0 and now - s["last_t"] >= st:
        pid_compute(now)
    if s["damp_t"] is None:                                             # 2 Damper
        s["damp_t"] = now
    else:
        step = abs(c[2]["Span"] / c[2]["Time"]) * (now - s["damp_t"])
        if s["u"] > s["damp"]:
            s["damp"] = min(s["damp"] + step, s["u"])
        elif s["u"] < s["damp"]:
            s["damp"] = max(s["damp"] - step, s["u"])
        s["damp_t"] = now
    s["o20"] = s["damp"] * c[20]["Input2"]                              # 20 Math *
    s["o21"] = s["o20"] - s["x"]                                        # 21 Math -
    s["o23"] = s["o21"] * c[23]["Input2"]                               # 23 Math *
    s["x"] = s["x"] + s["o23"]                                          # 22 Math + (itself)
    on, off = c[30]["OnPeriod"], c[30]["OffPeriod"]                     # 30 Pulser
    if not s["p_state"]:
        if s["p_started"] and now < s["p_next"]:
            pass
        else:
            s["p_state"], s["p_started"] = 1, True
            s["p_next"] = (s["p_next"] if s["p_next"] is not None else now) + on
    else:
        if now >= s["p_next"]:
            s["p_state"] = 0
            s["p_next"] += off
    if s["p_state"] and not s["last_in"]:                               # 31 PulseCounter
        s["cnt"] += c[31]["Factor"]
    s["last_in"] = s["p_state"]
    s["if40"] = 1 if s["y"] > c[40]["Input2"] else 0                    # 40 If >
    T = c[41]["Time"]                                                   # 41 Timer, on-delay
    if not s["tm_run"]:
        s["tm_act"], s["tm_left"] = 0, T
        if s["if40"]:
            s["tm_run"], s["tm_t0"] = True, now
    if s["tm_run"]:
        if not s["if40"]:
            s["tm_run"], s["tm_act"], s["tm_left"] = False, 0, 0.0
        elif now > s["tm_t0"] + T:
            s["tm_act"], s["tm_left"] = 1, 0.0
        else:
            s["tm_act"], s["tm_left"] = 0, T - (now - s["tm_t0"])
    a = c[50]                                                           # 50 AnalogAlarm, high
    lim, dif, delay = a["Reference"], a["Differential"], a["DelayTime"]
    if s["al"]:
        if s["y"] <= lim - dif:
            s["al"], s["al_pending"], s["al_tta"] = 0, 0, 0.0
    elif s["y"] < lim:
        s["al_pending"], s["al_tta"] = 0, 0.0
    elif not s["al_pending"]:
        s["al_pending"], s["al_start"], s["al_tta"] = 1, now, delay
    else:
        s["al_tta"] = s["al_start"] + delay - now
        if now >= s["al_start"] + delay:
            s["al"], s["al_pending"], s["al_tta"] = 1, 0, 0.0
    if is_pulse:
        model.append({"#24.Output": s["y"], "#1.Output": s["u"], "#1.Raw": s["raw"], "#1.IntegralActive": s["ia"],
                      "#2.Output": s["damp"], "#30.State": s["p_state"], "#31.Output": s["cnt"],
                      "#41.Active": s["tm_act"], "#41.Time": s["tm_left"], "#50.Status": s["al"],
                      "#50.TimeToAlarm": s["al_tta"], "pulse": pulse, "t": now})

for r, m in zip(run, model):
    for k, v in m.items():
        assert close(r[k], v, 1e-5), f"pulse {m['pulse']}: {k} = {r[k]}, model {v}"

# 3. What the loop does: heats at the full 10 %/s ramp, settles at 21 C with about 60 %,
#    the warm-room timer reports after 10 s above 20.5 C, and the counter counts seconds.
y = [r["#24.Output"] for r in run]
assert y[0] == 15 and max(y) < 21.1 and abs(y[-1] - 21) < 0.01, (y[0], max(y), y[-1])
assert abs(run[-1]["#1.Output"] - 60) < 0.1, run[-1]["#1.Output"]
assert all(b["#2.Output"] - a["#2.Output"] <= 10 + 1e-9 for a, b in zip(run, run[1:]))
first_warm = next(r["t"] for r in run if r["#24.Output"] > 20.5)
first_active = next(r["t"] for r in run if r["#41.Active"] == 1)
assert 10 <= first_active - first_warm <= 11, (first_warm, first_active)
assert [r["#31.Output"] for r in run] == [float(r["pulse"]) for r in run]
# The room alarm (at or above 20.9 C for 5 s) comes on once the room has been that warm
# for the delay, and stays on while the loop holds 21 C.
first_hot = next(r["t"] for r in run if r["#24.Output"] >= 20.9)
first_alarm = next(r["t"] for r in run if r["#50.Status"] == 1)
assert 5 <= first_alarm - first_hot <= 6, (first_hot, first_alarm)
assert run[-1]["#50.Status"] == 1
print(f"closed loop: {len(run)} pulses match the trajectory and the model; final {y[-1]:.4f} C")
PY
echo "blocks_closed_loop: ok"
