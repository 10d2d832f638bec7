#!/usr/bin/python3
"""Reads a boot image the way its consumers do and reports every field that is wrong.

As a PE32 file (pefile), as a boot-loader image (header words, the KLSZ record), as the
nine entry instructions (executed in an emulator), as an .xz stream (xz-utils), and, with
the image's ELF, the global offset table and the fill. check_image() returns a list of
problems; an empty list means the image is well formed.
"""
import os
import struct
import subprocess
import sys

import pefile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import arm_elf  # noqa: E402

IMAGE_MAGIC = 0x016F2818
KLSZ_TAG = 0x5A534C4B
GOT_TARGETS = ("payload_start", "payload_end", "halt_with_message", "crc32_table",
               "arena_start", "arena_end", "arena_cursor", "arena_live_count")

# name -> value of the ELF's symbols, the one reader every test shares.
elf_symbols = arm_elf.addresses


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def u32(data, off):
    return struct.unpack_from("<I", data, off)[0]


def check_entry_instructions(data):
    """The first nine words, run from offset 0 with arbitrary registers: no register may
    change and the ninth must branch to offset 0x1000."""
    from unicorn import Uc, UC_ARCH_ARM, UC_MODE_ARM
    from unicorn import arm_const as A
    problems = []
    mu = Uc(UC_ARCH_ARM, UC_MODE_ARM)
    mu.mem_map(0, 0x2000)
    mu.mem_write(0, bytes(data[:0x24]) + b"\0" * (0x2000 - 0x24))
    regs = [getattr(A, f"UC_ARM_REG_R{i}") for i in range(13)] + [A.UC_ARM_REG_SP, A.UC_ARM_REG_LR]
    for i, r in enumerate(regs):
        mu.reg_write(r, 0x9E3779B9 * (i + 1) & 0xFFFFFFFF)
    before = [mu.reg_read(r) for r in regs]
    cpsr = mu.reg_read(A.UC_ARM_REG_CPSR)
    try:
        mu.emu_start(0, 0x1000, count=9)
    except Exception as e:  # an undefined instruction or a bad fetch
        return [f"entry instructions do not execute: {e}"]
    if [mu.reg_read(r) for r in regs] != before:
        problems.append("entry instructions change a register")
    if mu.reg_read(A.UC_ARM_REG_CPSR) & 0xF00000FF != cpsr & 0xF00000FF:
        problems.append("entry instructions change the flags or the mode")
    if mu.reg_read(A.UC_ARM_REG_PC) != 0x1000:
        problems.append(f"entry instructions end at {mu.reg_read(A.UC_ARM_REG_PC):#x}, not 0x1000")
    return problems


def xz_list(stream_path):
    out = subprocess.run(["xz", "--robot", "-lvv", stream_path], check=True,
                         capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.splitlines()]


def check_payload(data, payload_off, size_word_off, kernel, tmpdir):
    problems = []
    stream = bytes(data[payload_off:size_word_off])
    path = os.path.join(tmpdir, "payload.xz")
    with open(path, "wb") as f:
        f.write(stream)
    try:
        rows = xz_list(path)
    except subprocess.CalledProcessError:
        return ["payload is not an .xz stream that xz-utils can list"]
    streams = [r for r in rows if r[0] == "stream"]
    blocks = [r for r in rows if r[0] == "block"]
    if len(streams) != 1 or len(blocks) != 1:
        problems.append(f"payload holds {len(streams)} streams and {len(blocks)} blocks, not 1 and 1")
    if blocks:
        b = blocks[0]
        # block columns: ..., check, check value, header size, size flags, ..., filter chain
        if b[9] != "CRC32":
            problems.append(f"payload check is {b[9]}, not CRC32")
        if b[11] != "12":
            problems.append(f"block header is {b[11]} bytes, not 12")
        if b[12] != "--":
            problems.append("block header carries sizes")
        if b[15] != "--arm --lzma2=dict=128MiB":
            problems.append(f"filter chain is {b[15]!r}")
    if stream[6:8] != b"\x00\x01":
        problems.append("stream flags are not 00 01 (CRC32)")
    if len(stream) % 4:
        problems.append("payload length is not a multiple of 4")
    r = subprocess.run(["xz", "-dc", path], capture_output=True)
    if r.returncode != 0:
        problems.append("xz-utils cannot decode the payload")
    elif kernel is not None and r.stdout != kernel:
        problems.append("the payload does not decode to the kernel")
    return problems


def check_image(image_path, elf_path=None, kernel=None, bss=None, tmpdir="/tmp"):
    data = read_bytes(image_path)
    size = len(data)
    problems = []

    def expect(cond, text):
        if not cond:
            problems.append(text)

    expect(size >= 0x1000, "image shorter than its 4 KB header")
    if problems:
        return problems
    # Boot-loader header words.
    expect(u32(data, 0x24) == IMAGE_MAGIC, "wrong image magic at 0x24")
    expect(u32(data, 0x28) == 0, "start word is not 0")
    expect(u32(data, 0x2C) == size, "end word is not the file size")
    expect(data[0x30:0x34] == b"\x01\x02\x03\x04", "byte-order word is not 0x04030201")
    expect(u32(data, 0x34) == 0x45454545, "table magic 0x45454545 missing")
    expect(u32(data, 0x3C) == 0x40, "PE header offset is not 0x40")
    expect(data[:2] == b"MZ", "image does not begin with MZ")
    problems += check_entry_instructions(data)
    expect(data[0x138:0x140] == b"\x00\xf0\x20\xe3" * 2, "two no-ops missing after the PE header")
    expect(data[0x140:0x1000] == bytes(0x1000 - 0x140), "fill up to 0x1000 is not zero")

    # The image information table and its KLSZ record.
    table = u32(data, 0x38)
    size_word_off = None
    if table + 28 > size or table % 4:
        problems.append(f"image information table offset {table:#x} is out of the image")
    else:
        rec = struct.unpack_from("<7I", data, table)
        expect(rec[0] == 6 and rec[1] == KLSZ_TAG, "first table record is not a 6-word KLSZ record")
        expect(rec[4] == 0x8000, "KLSZ kernel load offset is not 0x8000")
        expect(rec[5] == 0x10000, "KLSZ arena size is not 0x10000")
        expect(rec[6] == 0, "image information table is not terminated after KLSZ")
        if bss is not None:
            expect(rec[3] == bss, f"KLSZ bss size is {rec[3]:#x}, not {bss:#x}")
        size_word_off = rec[2]
        if size_word_off + 4 > size:
            problems.append("KLSZ size-word offset is out of the image")
            size_word_off = None
        elif kernel is not None:
            expect(u32(data, size_word_off) == len(kernel), "payload_size_word is not the kernel size")

    # PE/COFF, as firmware reads it.
    try:
        pe = pefile.PE(data=data)
    except pefile.PEFormatError as e:
        return problems + [f"not a PE file: {e}"]
    fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    if oh.Magic != 0x10B:
        return problems + ["not PE32"]
    expect(fh.Machine == 0x01C2, "PE machine is not 0x01c2")
    expect(fh.NumberOfSections == 2, "PE file does not have two sections")
    expect(fh.SizeOfOptionalHeader == 0x90, "PE optional header size is not 0x90")
    expect(fh.Characteristics == 0x0306, "PE characteristics are not 0x0306")
    expect(oh.Magic == 0x10B, "not PE32")
    expect(oh.Subsystem == 10, "PE subsystem is not 10 (EFI application)")
    expect(oh.ImageBase == 0, "PE image base is not 0")
    expect(oh.SectionAlignment == 0x1000 and oh.FileAlignment == 0x200, "PE alignments are not 0x1000/0x200")
    expect(oh.SizeOfHeaders == 0x1000 and oh.BaseOfCode == 0x1000, "PE header size or code base is not 0x1000")
    expect(oh.NumberOfRvaAndSizes == 6, "PE does not have six data directories")
    expect(all(d.VirtualAddress == 0 and d.Size == 0 for d in oh.DATA_DIRECTORY), "a PE data directory is not empty")
    expect((oh.MajorLinkerVersion, oh.MinorLinkerVersion) == (2, 0x14), "PE linker version is not 2.20")
    expect((oh.MajorImageVersion, oh.MinorImageVersion) == (3, 0), "PE image version is not 3.0")
    data_off = None
    expect(len(pe.sections) == 2 and pe.sections[0].Name.rstrip(b"\0") == b".text", "PE sections are not .text, .data")
    sections = {s.Name.rstrip(b"\0"): s for s in pe.sections}
    if fh.NumberOfSections == 2 and set(sections) == {b".text", b".data"}:
        text, dsec = sections[b".text"], sections[b".data"]
        data_off = dsec.PointerToRawData
        expect(pe.sections[0] is text, ".text is not the first section")
        expect(text.VirtualAddress == text.PointerToRawData == 0x1000, ".text does not start at 0x1000")
        expect(text.Misc_VirtualSize == text.SizeOfRawData == data_off - 0x1000 == oh.SizeOfCode,
               ".text sizes do not reach the writable data")
        expect(text.Characteristics == 0x60000020, ".text characteristics are not 0x60000020")
        expect(dsec.VirtualAddress == data_off == oh.BaseOfData, ".data address is not BaseOfData")
        expect(data_off % 0x1000 == 0, ".data does not start at a multiple of 4 KB")
        expect(dsec.SizeOfRawData == 0x200 and data_off + 0x200 == size, ".data is not the last 512 file bytes")
        expect(dsec.Characteristics == 0xC0000040, ".data characteristics are not 0xc0000040")
        expect(dsec.Misc_VirtualSize % 0x200 == 0 and dsec.Misc_VirtualSize == oh.SizeOfInitializedData,
               ".data virtual size is not SizeOfInitializedData, a multiple of 0x200")
        expect(oh.SizeOfImage == data_off + dsec.Misc_VirtualSize, "SizeOfImage is not BaseOfData + .data size")

    if size_word_off is not None:
        # The payload sits between the read-only data and the size word: with the ELF we know
        # where it starts; without it, the table says where the stream must end.
        payload_off = None
        if elf_path:
            syms = elf_symbols(elf_path)
            payload_off = syms.get("payload_start")
            expect(syms.get("payload_size_word") == size_word_off, "KLSZ does not point at payload_size_word")
            expect(syms.get("payload_end") == size_word_off + 4, "payload_size_word is not the payload's last word")
            expect(oh.AddressOfEntryPoint == syms.get("firmware_entry"), "PE entry point is not firmware_entry")
            if data_off is not None and data_off < size_word_off + 4:
                problems.append("the writable data overlap the payload")
            elif data_off is not None:
                expect(data[size_word_off + 4:data_off] == bytes(data_off - size_word_off - 4),
                       "fill between the size word and the writable data is not zero")
                got_start, got_end = syms.get("got_start"), syms.get("got_end")
                expect(got_start == data_off, "the global offset table is not first in the writable data")
                if got_start is not None and got_end is not None:
                    got = sorted(struct.unpack_from(f"<{(got_end - got_start) // 4}I", data, got_start))
                    want = sorted(syms.get(t, -1) for t in GOT_TARGETS)
                    expect(got == want, "the global offset table does not hold exactly its targets")
        if payload_off is not None:
            problems += check_payload(data, payload_off, size_word_off, kernel, tmpdir)
    return problems


def main(argv):
    import argparse
    import tempfile
    ap = argparse.ArgumentParser(description="check a boot image's format")
    ap.add_argument("image")
    ap.add_argument("--elf")
    ap.add_argument("--kernel")
    ap.add_argument("--bss", type=lambda s: int(s, 0))
    a = ap.parse_args(argv)
    kernel = read_bytes(a.kernel) if a.kernel else None
    with tempfile.TemporaryDirectory() as tmp:
        problems = check_image(a.image, a.elf, kernel, a.bss, tmp)
    for p in problems:
        print(p)
    print("image format: " + ("ok" if not problems else f"{len(problems)} problems"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
