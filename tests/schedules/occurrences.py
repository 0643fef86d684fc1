#!/usr/bin/python3
"""Independent occurrence table for the week-rule test: every occurrence (start, end as
UNIX seconds) of the items below from FROM (local midnight) up to LIMIT, computed with
dateutil's rrule in the zone named by TZ. Prints one "item start end" line each.

usage: TZ=Europe/Stockholm occurrences.py
"""
import os
from datetime import datetime, time, timedelta

from dateutil import tz
from dateutil.rrule import rrule, WEEKLY, MO, TU, WE, TH, FR, SA, SU

ZONE = tz.gettz(os.environ.get("TZ", "UTC"))
FROM = datetime(2026, 3, 1)
LIMIT = datetime(2026, 11, 15)

# Kept in step with kItems in test_occurrences.cpp.
ITEMS = {
    "A": dict(days=(MO, TU, WE, TH, FR, SA, SU), times=[((8, 0), (17, 0)), ((0, 0), (6, 0))], ranges=[], excl=[]),
    "B": dict(days=(SU,), times=[((0, 30), (4, 0))], ranges=[], excl=[]),
    "C": dict(days=(MO, WE, FR), times=[((12, 0), (13, 0))], ranges=[((3, 15), (4, 15)), ((10, 20), (11, 5))],
              excl=[]),
    "D": dict(days=(TU, SA), times=[((22, 0), (23, 30))], ranges=[((12, 1), (9, 1))],
              excl=[(datetime(2026, 7, 1), datetime(2026, 7, 15))]),
}


def stamp(naive):
    return int(naive.replace(tzinfo=ZONE).timestamp())


def in_ranges(day, ranges):
    if not ranges:
        return True
    md = (day.month, day.day)
    for a, b in ranges:
        if a <= b:
            if a <= md < b:
                return True
        elif md >= a or md < b:
            return True
    return False


for name, item in ITEMS.items():
    found = []
    for (sh, sm), (eh, em) in item["times"]:
        for start in rrule(WEEKLY, byweekday=item["days"], byhour=sh, byminute=sm, bysecond=0, dtstart=FROM,
                           until=LIMIT - timedelta(seconds=1)):
            if not in_ranges(start, item["ranges"]):
                continue
            if any(a <= start < b for a, b in item["excl"]):
                continue
            end = datetime.combine(start.date(), time(eh, em))
            found.append((stamp(start), stamp(end)))
    for s, e in sorted(found):
        print(name, s, e)
