#!/usr/bin/python3
"""Builds the large test kernel's filler: the A32 code of ARM-mode objects from the
toolchain's own libraries, concatenated, with the B/BL branches between them linked, so
the blob is as dense in real BL instructions as a kernel's text.

Usage: arm_text_blob.py --output FILE --min-size BYTES ARCHIVE...
Thumb objects (any "$t" mapping symbol) and non-code sections are left out.
"""
import argparse
import struct
import sys

SHT_SYMTAB, SHT_PROGBITS, SHT_REL = 2, 1, 9
SHF_ALLOC, SHF_EXECINSTR = 0x2, 0x4
# Branch relocations whose 24-bit word offset we resolve: PC24, CALL, JUMP24.
BRANCH_RELOCS = {1, 28, 29}
STB_LOCAL = 0


def archive_members(data):
    """Yields the object files of a System V / GNU archive."""
    if data[:8] != b"!<arch>\n":
        raise ValueError("not an archive")
    pos, long_names = 8, b""
    while pos + 60 <= len(data):
        header = data[pos:pos + 60]
        name = header[:16].rstrip()
        size = int(header[48:58])
        body = data[pos + 60:pos + 60 + size]
        pos += 60 + size + (size & 1)
        if name == b"//":
            long_names = body
        elif name in (b"/", b"/SYM64/"):
            continue
        else:
            if name.startswith(b"/") and long_names:
                start = int(name[1:])
                name = long_names[start:long_names.index(b"/\n", start)]
            yield name.decode(errors="replace"), body


class Elf32:
    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
            raise ValueError("not a little-endian ELF32 file")
        self.data = data
        (self.e_machine,) = struct.unpack_from("<H", data, 18)
        shoff, = struct.unpack_from("<I", data, 32)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 46)
        self.sections = [struct.unpack_from("<10I", data, shoff + i * shentsize)
                         for i in range(shnum)]
        strtab = self.sections[shstrndx]
        self.names = [self.cstr(strtab[4] + s[0]) for s in self.sections]

    def cstr(self, offset):
        return self.data[offset:self.data.index(b"\0", offset)].decode(errors="replace")

    def body(self, index):
        s = self.sections[index]
        return self.data[s[4]:s[4] + s[5]]

    def symbols(self):
        for s in self.sections:
            if s[1] == SHT_SYMTAB:
                strtab_off = self.sections[s[6]][4]
                for i in range(s[5] // 16):
                    name, value, size, info, other, shndx = struct.unpack_from(
                        "<IIIBBH", self.data, s[4] + i * 16)
                    yield self.cstr(strtab_off + name), value, info, shndx
                return


def code_sections(elf):
    """Indices of the executable sections of an object that hold no Thumb code."""
    thumb = set()
    for name, _, _, shndx in elf.symbols():
        if name == "$t" or name.startswith("$t."):
            thumb.add(shndx)
    return [i for i, s in enumerate(elf.sections)
            if s[1] == SHT_PROGBITS and s[2] & SHF_ALLOC and s[2] & SHF_EXECINSTR
            and s[5] and i not in thumb]


def build(archives):
    blob = bytearray()
    objects = []          # (elf, {section index: blob offset})
    global_defs = {}
    for path in archives:
        with open(path, "rb") as f:
            data = f.read()
        for _, member in archive_members(data):
            try:
                elf = Elf32(member)
            except ValueError:
                continue
            if elf.e_machine != 40:       # EM_ARM
                continue
            placed = {}
            for index in code_sections(elf):
                while len(blob) % 4:
                    blob.append(0)
                placed[index] = len(blob)
                blob += elf.body(index)
            if not placed:
                continue
            for name, value, info, shndx in elf.symbols():
                if info >> 4 != STB_LOCAL and shndx in placed and name not in global_defs:
                    global_defs[name] = placed[shndx] + value
            objects.append((elf, placed))
    linked = 0
    for elf, placed in objects:
        symbols = list(elf.symbols())
        for s in elf.sections:
            if s[1] != SHT_REL or s[7] not in placed:
                continue
            base = placed[s[7]]
            for i in range(s[5] // 8):
                r_offset, r_info = struct.unpack_from("<II", elf.data, s[4] + i * 8)
                if r_info & 0xff not in BRANCH_RELOCS:
                    continue
                name, value, _, shndx = symbols[r_info >> 8]
                if shndx in placed:
                    target = placed[shndx] + value
                elif shndx == 0 and name in global_defs:
                    target = global_defs[name]
                else:
                    continue
                place = base + r_offset
                insn, = struct.unpack_from("<I", blob, place)
                if (insn >> 25) & 7 != 5 or insn >> 28 == 0xf or target & 1:
                    continue
                addend = ((insn & 0xffffff) ^ 0x800000) - 0x800000
                delta = (target + (addend << 2) - place) >> 2
                if -(1 << 23) <= delta < (1 << 23):
                    struct.pack_into("<I", blob, place, (insn & 0xff000000) | (delta & 0xffffff))
                    linked += 1
    return bytes(blob), linked


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", required=True)
    parser.add_argument("--min-size", type=lambda v: int(v, 0), default=0)
    parser.add_argument("archives", nargs="+")
    args = parser.parse_args()
    blob, linked = build(args.archives)
    if len(blob) < args.min_size:
        sys.exit(f"arm_text_blob: only {len(blob)} bytes of ARM code, {args.min_size} wanted")
    with open(args.output, "wb") as f:
        f.write(blob)
    print(f"arm_text_blob: {len(blob)} bytes, {linked} branches linked")


if __name__ == "__main__":
    main()
