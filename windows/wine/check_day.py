"""Checks the day file the Wine tier leaves: its markers, the layout and
numbering of every line, the messages of the control road in order, and
that the storm's log lines and skip counts add up to its packets.
Usage: check_day.py DAY_FILE STORM_PACKETS"""
import re
import sys

LINE = re.compile(rb"^(\d{10}) (\d{4})\.(\d\d)\.(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})\t(.*)$")
STORM = "100 Deny TCP 10.0.0.1:1024 10.0.0.2:23 in via if1"
BEFORE_STORM = [
    "Accounting cleared.", "Accounting cleared.", "Accounting cleared.", "Entry 200 cleared.",
    "Entry 100 cleared.", "Accounting cleared.",
    STORM,
    "200 Count UDP 10.0.0.1:53 10.0.0.2:53 in via if1",
    STORM,
    "200 Count UDP 10.0.0.1:? 10.0.0.2:? in via if1",
    "Accounting cleared.",
]


def main():
    data = open(sys.argv[1], "rb").read()
    storm_packets = int(sys.argv[2])
    problems = []
    if not data.endswith(b"\r\n"):
        problems.append("the file does not end with CR LF")
    lines = data.split(b"\r\n")[:-1]
    if not lines or lines[0] != b"--- begin ---" or lines[-1] != b"--- end ---":
        problems.append("not framed by the begin and end markers")
    number = 0
    stamps = []
    messages = []
    skipped = 0
    seen = set()
    for line in lines[1:-1]:
        if line.startswith(b"SKIP\t"):
            skipped += int(line[5:])
            continue
        match = LINE.match(line)
        if not match:
            problems.append(f"a line out of layout: {line!r}")
            continue
        # Numbers are taken before the queue is tried: under a storm from
        # several threads two lines may land in either order, and the
        # dropped ones' numbers are missing. Each number appears once.
        if int(match.group(1)) in seen:
            problems.append(f"line number {int(match.group(1))} twice")
        seen.add(int(match.group(1)))
        number = max(number, int(match.group(1)))
        stamps.append(tuple(int(g) for g in match.groups()[1:8]))
        messages.append(match.group(9).decode("latin-1"))
    if len(messages) + skipped != number:
        problems.append(f"{len(messages)} lines and {skipped} skipped do not account for {number} numbers")
    head = messages[:len(BEFORE_STORM)]
    if head != BEFORE_STORM:
        problems.append(f"the messages before the storm: {head}")
    storm = messages[len(BEFORE_STORM):]
    if any(m != STORM for m in storm):
        problems.append(f"a storm line other than the deny: {[m for m in storm if m != STORM][:3]}")
    if len(storm) + skipped != storm_packets:
        problems.append(f"{len(storm)} storm lines and {skipped} skipped make no {storm_packets}")
    for problem in problems[:10]:
        print(f"day file: {problem}")
    if not problems:
        print(f"day file: {number} numbered lines, {len(storm)} storm lines, {skipped} skipped")
    return 1 if problems else 0


sys.exit(main())
