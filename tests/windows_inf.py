#!/usr/bin/env python3
"""windows/install/korvel.inf read as setupapi reads it: sections, keys,
%strings% and the references between them, and held to what the kit needs
where Wine's setup code cannot show it (Wine writes no service dependency).

Usage: tests/windows_inf.py INF
"""
import re
import sys


def parse(text):
    """Sections in order: {name (lower): [(key or None, [values])]}."""
    sections, current = {}, None
    for number, raw in enumerate(text.splitlines(), 1):
        line = strip_comment(raw)
        if not line:
            continue
        match = re.fullmatch(r"\[([^\]]+)\]", line)
        if match:
            current = sections.setdefault(match.group(1).strip().lower(), [])
            continue
        if current is None:
            raise ValueError("line %d: outside any section" % number)
        key, _, value = line.partition("=") if "=" in line else (None, "", line)
        values = [v.strip().strip('"') for v in value.split(",")]
        current.append((key.strip().lower() if key is not None else None, values))
    return sections


def strip_comment(raw):
    quoted = False
    for i, c in enumerate(raw):
        if c == '"':
            quoted = not quoted
        elif c == ";" and not quoted:
            return raw[:i].strip()
    return raw.strip()


def main():
    text = open(sys.argv[1], encoding="ascii").read()
    sections = parse(text)
    failures = []

    def need(condition, what):
        if not condition:
            failures.append(what)

    def values(section, key):
        return [v for k, v in sections.get(section, []) if k == key]

    strings = {k: v[0] for k, v in sections.get("strings", []) if k is not None}
    # Outside comments, every %name% but a directory number is a string.
    body = "\n".join(strip_comment(line) for line in text.splitlines())
    for name in re.findall(r"%([A-Za-z]\w*)%", body):
        need(name.lower() in strings, "%%%s%% has no [Strings] entry" % name)

    need(values("version", "signature") == [["$Windows NT$"]], "the signature is not $Windows NT$")
    need(not values("version", "class") and not values("version", "classguid"),
         "a device class makes it a Plug and Play INF")

    # What each install section copies or deletes, and where it goes.
    destinations = {k: v for k, v in sections.get("destinationdirs", []) if k is not None}
    disk_files = {k for k, _ in sections.get("sourcedisksfiles", [])}
    copied = {}
    for install, verb in (("defaultinstall", "copyfiles"), ("defaultuninstall", "delfiles")):
        lists = [name.lower() for entry in values(install, verb) for name in entry]
        need(lists, "[%s] has no %s" % (install, verb))
        for name in lists:
            need(name in sections, "[%s] names [%s], which is missing" % (install, name))
            where = destinations.get(name, destinations.get("defaultdestdir"))
            for _, entry in sections.get(name, []):
                need(entry[0].lower() in disk_files, "%s is not in [SourceDisksFiles]" % entry[0])
                copied.setdefault(install, {})[entry[0].lower()] = where and where[0]
    want = {"korvel.sys": "12", "korvelctl.exe": "11", "korvel-boot.cmd": "11"}
    need(copied.get("defaultinstall") == want, "installs %s, not %s" % (copied.get("defaultinstall"), want))
    need(copied.get("defaultuninstall") == want, "removes %s, not %s" % (copied.get("defaultuninstall"), want))

    adds = values("defaultinstall.services", "addservice")
    need(len(adds) == 1 and adds[0][0] == "korvel", "AddService is %s, not one korvel" % adds)
    service = dict((k, v[0]) for k, v in sections.get(adds[0][2].lower() if adds and len(adds[0]) > 2 else "", []))
    # A kernel driver started on demand, at the path the image is copied to,
    # depending on the IP Filter Driver service.
    for key, value in (("servicetype", "1"), ("starttype", "3"), ("errorcontrol", "1"),
                       ("servicebinary", r"%12%\korvel.sys"), ("dependencies", "IpFilterDriver")):
        need(service.get(key) == value, "the service's %s is %r, not %r" % (key, service.get(key), value))
    # The uninstall deletes the same service and stops it first.
    need(values("defaultuninstall.services", "delservice") == [["korvel", "0x200"]],
         "DelService does not stop and delete korvel")

    for failure in failures:
        print("FAIL: %s: %s" % (sys.argv[1], failure), file=sys.stderr)
    if not failures:
        print("%s: %d sections, all references found" % (sys.argv[1], len(sections)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
