#!/usr/bin/env python3
"""Writes the seed corpus of the stub's event-log fuzz target into the directory given.

Each seed is the target's input: flags (bit 0 crypto-agile, bit 1 final-events table, bit 2
empty log, bit 3 failing allocation), u16 offsets of the last entry, the final-events table, an
event and a header, then the memory holding the log from its first byte.
"""
import pathlib
import struct
import sys

SHA1, SHA256 = 0x0004, 0x000b
BANKS = [(SHA1, 20), (SHA256, 32)]


def algorithm_header(banks):
    data = b"Spec ID Event03\0" + struct.pack("<IBBBBI", 0, 0, 2, 2, 1, len(banks))
    data += b"".join(struct.pack("<HH", a, n) for a, n in banks) + b"\0"
    return struct.pack("<II", 0, 3) + bytes(20) + struct.pack("<I", len(data)) + data


def agile_event(pcr, kind, banks, data):
    digests = b"".join(struct.pack("<H", a) + bytes([a + i for i in range(n)]) for a, n in banks)
    return struct.pack("<III", pcr, kind, len(banks)) + digests + struct.pack("<I", len(data)) + data


def pcr_event(pcr, kind, data):
    return struct.pack("<II", pcr, kind) + bytes(range(20)) + struct.pack("<I", len(data)) + data


def final_table(count, events):
    return struct.pack("<QQ", 1, count) + b"".join(events)


def seed(flags, last, final, event, header, memory):
    return struct.pack("<BHHHH", flags, last, final, event, header) + memory


def agile_log(events):
    parts = [algorithm_header(BANKS)] + events
    offsets = [sum(len(p) for p in parts[:i]) for i in range(len(parts))]
    return b"".join(parts), offsets


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    events = [agile_event(i, 0x80000000 + i, BANKS, bytes(5 + i)) for i in range(3)]
    log, at = agile_log(events)
    finals = [agile_event(9, 6, BANKS, b"final%d" % i) for i in range(2)]
    legacy = pcr_event(0, 8, b"abcd") + pcr_event(7, 5, bytes(10))
    short_bank = agile_event(9, 6, BANKS[1:], b"x")
    seeds = {
        "agile": seed(3, at[-1], len(log), at[1], 0, log + final_table(2, finals)),
        "agile_final_count_high": seed(3, at[-1], len(log), at[2], 0,
                                       log + final_table(5, finals) + bytes(64)),
        "agile_last_short": seed(1, len(log), 0, len(log), 0, log + short_bank),
        "legacy": seed(0, len(pcr_event(0, 8, b"abcd")), 0, 0, 0, legacy),
        "empty": seed(5, 0, 0, 0, 0, log),
        "no_memory": seed(11, at[-1], len(log), at[1], 0, log + final_table(1, finals)),
    }
    for name, data in seeds.items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
