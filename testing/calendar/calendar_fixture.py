"""The exchange's published calendar of testing/calendar/us_market_2004_2030.txt, day by day."""

import datetime


def load(path):
    """Returns ({date: "T" | "E" | "H"} for every day of the years listed, {date: note} of the
    unscheduled closures, which a calendar computed by rule treats as trading days)."""
    days = {}
    unscheduled = set()
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        fields = line.split()
        year = int(fields[0])
        kind = None
        listed = {}
        for field in fields[1:]:
            if field in ("H", "E"):
                kind = field
                continue
            month, day = field.rstrip("*").split("-")
            date = datetime.date(year, int(month), int(day))
            if field.endswith("*"):
                unscheduled.add(date)
            listed[date] = kind
        day = datetime.date(year, 1, 1)
        while day.year == year:
            if day.weekday() >= 5:
                days[day] = "H"
            else:
                days[day] = listed.get(day, "T")
            day += datetime.timedelta(days=1)
    return days, unscheduled


def expected_by_rule(path):
    """The calendar a rule-based calendar must print: the published one, with the unscheduled
    closures as full trading days."""
    days, unscheduled = load(path)
    for day in unscheduled:
        days[day] = "T"
    return days
