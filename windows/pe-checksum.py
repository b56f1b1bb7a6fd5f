#!/usr/bin/env python3
"""Sets or verifies the checksum in a PE image's optional header.

NT verifies it for every driver it loads. The sum is the image's 16-bit
little-endian words, the checksum field itself counted as zero, folded
with end-around carry, plus the file's length.

Usage: pe-checksum.py IMAGE            (writes the checksum)
       pe-checksum.py --verify IMAGE   (exit 1 when it is wrong)
"""
import struct
import sys


def checksum_offset(image: bytes) -> int:
    if len(image) < 0x40 or image[:2] != b"MZ":
        raise ValueError("not an MZ image")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    optional = pe + 4 + 20
    if len(image) < optional + 68:
        raise ValueError("truncated optional header")
    return optional + 64


def compute(image: bytes, field: int) -> int:
    data = bytearray(image)
    data[field:field + 4] = b"\0\0\0\0"
    if len(data) % 2:
        data.append(0)
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def main(argv: list[str]) -> int:
    verify = len(argv) == 3 and argv[1] == "--verify"
    if len(argv) != 2 and not verify:
        print(__doc__, file=sys.stderr)
        return 2
    path = argv[-1]
    with open(path, "rb") as f:
        image = f.read()
    try:
        field = checksum_offset(image)
    except ValueError as e:
        print(f"{path}: {e}", file=sys.stderr)
        return 1
    want = compute(image, field)
    have = struct.unpack_from("<I", image, field)[0]
    if verify:
        if have != want:
            print(f"{path}: checksum 0x{have:08x}, should be 0x{want:08x}", file=sys.stderr)
            return 1
        return 0
    with open(path, "r+b") as f:
        f.seek(field)
        f.write(struct.pack("<I", want))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
