#!/usr/bin/python3
"""Independent reference values for the comfort blocks' tests.

  dewpoint: lines "T RH" -> "magnus buck": the Magnus dew point (a = 17.625, b = 243.04
            rounded to a single-precision float; 0 for RH <= 0) with 17 significant
            digits, and the dew point from Buck's saturation vapour pressure over water,
            solved by bisection ("-" where RH is not in 0...100).
  moldrisk: lines "connected reset trig hyst" (one pass each, 1 s apart) -> "alarm risk
            cumulative log" where log is ON, OFF or -, from the block's rules with a
            cumulative risk that does not grow.
"""
import math
import struct
import sys


def single(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def buck(t):
    return 6.1121 * math.exp((18.678 - t / 234.5) * (t / (257.14 + t)))


def buck_dewpoint(t, rh):
    if not 0 < rh <= 100:
        return "-"
    e = rh / 100.0 * buck(t)
    lo, hi = -100.0, t
    for _ in range(200):
        mid = (lo + hi) / 2
        if buck(mid) < e:
            lo = mid
        else:
            hi = mid
    return "%.6f" % lo


def dewpoint(lines):
    a, b = 17.625, single(243.04)
    for line in lines:
        t, rh = (float(v) for v in line.split())
        if not rh > 0:
            print("%.17g %s" % (0.0, buck_dewpoint(t, rh)))
            continue
        g = math.log(rh / 100.0) + a * t / (b + t)
        print("%.17g %s" % (b * g / (a - g), buck_dewpoint(t, rh)))


def moldrisk(lines):
    alarm, seen, cumulative, shown = False, False, 0.0, 0.0
    for line in lines:
        connected, reset, trig, hyst = line.split()
        log = "-"
        if connected == "0" or reset == "1":
            alarm, seen, cumulative, shown = False, False, 0.0, 0.0
        elif not seen:
            seen = True
        else:
            trig, hyst = float(trig), float(hyst)
            if cumulative > trig and not alarm:
                alarm, log = True, "ON"
            elif cumulative < trig - hyst and alarm:
                alarm, log = False, "OFF"
            shown = cumulative
        print("%d %.17g %.17g %s" % (alarm, 0.0, shown, log))


if __name__ == "__main__":
    lines = [l for l in sys.stdin.read().splitlines() if l.strip()]
    {"dewpoint": dewpoint, "moldrisk": moldrisk}[sys.argv[1]](lines)
