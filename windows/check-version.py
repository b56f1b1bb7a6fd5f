#!/usr/bin/env python3
"""Checks the version resource of one of the kit's images.

Usage: windows/check-version.py IMAGE VERSION

The fixed part (its signature 0xFEEF04BD, the file and product versions as
four 16-bit numbers) and the FileVersion and ProductVersion strings must all
say VERSION (X.Y.Z, the fourth number 0). Exits 1 naming what differs.
"""
import struct
import sys


def utf16_value(data, key):
    """The value after a String block's key: the key, its NUL, padding to
    32 bits from the block's start (6 bytes before the key), then UTF-16."""
    tag = (key + "\0").encode("utf-16-le")
    at = data.find(tag)
    if at < 0:
        return None
    start = at - 6
    value = at + len(tag)
    value += (4 - (value - start) % 4) % 4
    end = value
    while end + 1 < len(data) and data[end:end + 2] != b"\0\0":
        end += 2
    return data[value:end].decode("utf-16-le")


def main():
    image, version = sys.argv[1], sys.argv[2]
    data = open(image, "rb").read()
    wanted = [int(part) for part in version.split(".")] + [0]
    problems = []
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        problems.append("no VS_FIXEDFILEINFO")
    else:
        ms, ls, pms, pls = struct.unpack_from("<4I", data, at + 8)
        for what, high, low in (("file", ms, ls), ("product", pms, pls)):
            got = [high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF]
            if got != wanted:
                problems.append("%s version %s" % (what, ".".join(map(str, got))))
    for key in ("FileVersion", "ProductVersion"):
        got = utf16_value(data, key)
        if got != version:
            problems.append("%s %r" % (key, got))
    if problems:
        print("%s: version resource is not %s: %s" % (image, version, "; ".join(problems)),
              file=sys.stderr)
        return 1
    print("%s: version %s" % (image, version))
    return 0


if __name__ == "__main__":
    sys.exit(main())
