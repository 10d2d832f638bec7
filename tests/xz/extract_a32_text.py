#!/usr/bin/env python3
"""Writes the executable sections of every ARM object in the given ar archives, one after
another, to OUTPUT: real A32 code, dense in BL instructions, to compress in the tests and the
benchmark. With --min-size the collected code is repeated until it is at least that long;
with --max-size it is cut there. Archives that do not exist are skipped."""
import argparse
import os
import struct
import sys

EM_ARM = 40
SHT_PROGBITS = 1
SHF_EXECINSTR = 4


def members(path):
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"!<arch>\n"):
        return
    pos = 8
    while pos + 60 <= len(data):
        size = int(data[pos + 48:pos + 58].decode().strip())
        name = data[pos:pos + 16].decode(errors="replace").strip()
        body = data[pos + 60:pos + 60 + size]
        if name not in ("/", "//", "/SYM64/"):
            yield body
        pos += 60 + size + (size & 1)


def code_of(obj):
    if len(obj) < 52 or obj[:4] != b"\x7fELF" or obj[4] != 1 or obj[5] != 1:
        return b""
    machine, = struct.unpack_from("<H", obj, 18)
    if machine != EM_ARM:
        return b""
    shoff, = struct.unpack_from("<I", obj, 32)
    shentsize, shnum = struct.unpack_from("<HH", obj, 46)
    out = bytearray()
    for i in range(shnum):
        _, sh_type, flags, _, offset, size = struct.unpack_from("<IIIIII", obj, shoff + i * shentsize)
        if sh_type == SHT_PROGBITS and flags & SHF_EXECINSTR:
            out += obj[offset:offset + size]
            out += b"\0" * (-len(out) % 4)
    return bytes(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("output")
    ap.add_argument("archives", nargs="+")
    ap.add_argument("--min-size", type=int, default=0)
    ap.add_argument("--max-size", type=int, default=0)
    args = ap.parse_args()
    code = bytearray()
    for a in args.archives:
        if os.path.exists(a):
            for m in members(a):
                code += code_of(m)
    if not code:
        print("extract_a32_text: no ARM code found", file=sys.stderr)
    unique = bytes(code)
    while unique and len(code) < args.min_size:
        code += unique
    if args.max_size:
        del code[args.max_size:]
    tmp = args.output + ".tmp"
    with open(tmp, "wb") as f:
        f.write(code)
    os.replace(tmp, args.output)


if __name__ == "__main__":
    main()
