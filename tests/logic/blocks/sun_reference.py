#!/usr/bin/python3
"""Sunrise and sunset from an independent ephemeris, for the sun block's tests.

Reads lines "latitude longitude year month day" on standard input and prints per line
"rise_code rise_seconds set_code set_seconds": code 0 with the seconds after 00:00 UTC of
that date, 1 when the sun stays up, 2 when it stays down, 3 when the event falls on
another date. The horizon is the one the block uses: the sun's upper limb 34' below the
geometric horizon (fixed refraction, no pressure model).
"""
import datetime
import sys

import ephem


def event(lat, lon, date, rise):
    obs = ephem.Observer()
    obs.lat = repr(lat)
    obs.lon = repr(lon)
    obs.elevation = 0
    obs.pressure = 0
    obs.horizon = "-0:34"
    start = ephem.Date(date)
    obs.date = start
    sun = ephem.Sun()
    try:
        at = obs.next_rising(sun) if rise else obs.next_setting(sun)
    except ephem.AlwaysUpError:
        return 1, 0.0
    except ephem.NeverUpError:
        return 2, 0.0
    seconds = (at - start) * 86400.0
    if seconds >= 86400.0:
        return 3, seconds
    return 0, seconds


def main():
    for line in sys.stdin:
        parts = line.split()
        if len(parts) != 5:
            continue
        lat, lon = float(parts[0]), float(parts[1])
        y, m, d = int(parts[2]), int(parts[3]), int(parts[4])
        date = datetime.datetime(y, m, d)
        rc, rs = event(lat, lon, date, True)
        sc, ss = event(lat, lon, date, False)
        print("%d %.3f %d %.3f" % (rc, rs, sc, ss))


if __name__ == "__main__":
    main()
