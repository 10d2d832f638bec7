#!/usr/bin/python3
"""The decoder's test tables on the target: every stream that the differential and
mutation tables decode on the host (written by xz_tests with ZALIX_TARGET_CASES set) is
decoded again by the ARM image's build of the decoder, in the decode benchmark's harness
under QEMU (virt, cortex-a15), with the same output room. The result, the end positions,
the CRC-32 of the output written and the arena's live count must equal the host's: the
image's own inner loops (inline A32 assembly, word copies, the word-wise CRC-32 and filter)
meet every row that the host tables hold. The harness runs with alignment checking on, so
an unaligned access, which would fault where the image runs with the MMU off, ends the run.

    target_cases.py --build-dir BUILD --cases DIR
"""
import argparse
import glob
import os
import struct
import subprocess
import sys
import tempfile

TABLE_ADDRESS = 0x41000000
STREAMS_ADDRESS = 0x42000000
STREAMS_END = 0x4C000000
OUTPUT_ROOM = 0x04000000
CASES_MAGIC = 0x5658425A
MIN_CASES = 150
RESULT_NAMES = ["decode_ok", "decode_stream_end", "decode_unsupported_check", "decode_out_of_memory",
                "decode_memory_limit", "decode_format_error", "decode_options_error", "decode_data_error",
                "decode_buffer_error"]


def load_cases(directory):
    cases = []
    for txt in sorted(glob.glob(os.path.join(directory, "*.txt"))):
        room, ret, in_pos, out_pos, crc = (int(v) for v in open(txt).read().split())
        stream = txt[:-4] + ".xz"
        cases.append({"name": os.path.basename(stream), "stream": stream, "room": room,
                      "want": (ret, in_pos, out_pos, crc, 0)})
    return cases


def batches(cases):
    """Groups of cases whose streams fit the harness's input area together."""
    group, used = [], 0
    for c in cases:
        size = (os.path.getsize(c["stream"]) + 0xFFF) & ~0xFFF
        if group and used + size > STREAMS_END - STREAMS_ADDRESS:
            yield group
            group, used = [], 0
        group.append(c)
        used += size
    if group:
        yield group


def run_batch(elf, group, work):
    table = struct.pack("<II", CASES_MAGIC, len(group))
    loaders, at = [], STREAMS_ADDRESS
    for c in group:
        size = os.path.getsize(c["stream"])
        table += struct.pack("<16sIIII", c["name"].encode()[:15], at, size, c["room"], 0)
        if size:
            loaders += ["-device", f"loader,file={c['stream']},addr={at:#x},force-raw=on"]
        at += (size + 0xFFF) & ~0xFFF
    path = os.path.join(work, "cases.bin")
    with open(path, "wb") as f:
        f.write(table)
    qemu = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "1024", "-display", "none",
            "-monitor", "none", "-serial", "none", "-nic", "none", "-audiodev", "none,id=a",
            "-semihosting-config", "enable=on,target=native", "-kernel", elf,
            "-device", f"loader,file={path},addr={TABLE_ADDRESS:#x},force-raw=on"] + loaders
    r = subprocess.run(qemu, capture_output=True, text=True, timeout=600)
    got = {}
    for line in (r.stdout + r.stderr).splitlines():
        f = line.split()
        if f[:1] == ["case"] and len(f) == 7:
            got[int(f[1])] = tuple(int(v) for v in f[2:])
    return got, r


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--cases", required=True)
    args = ap.parse_args(argv)
    elf = os.path.join(args.build_dir, "arm", "armv7-a", "harness", "decode_icount.elf")
    if not os.path.exists(elf):
        print(f"target_cases: {elf} is missing (the harness needs xz-utils' sources from scripts/setup.sh)")
        return 1
    cases = load_cases(args.cases)
    if len(cases) < MIN_CASES:
        print(f"target_cases: only {len(cases)} cases in {args.cases}; the export run wrote too few")
        return 1
    too_large = [c["name"] for c in cases if c["room"] > OUTPUT_ROOM]
    if too_large:
        print(f"target_cases: output room above the harness's {OUTPUT_ROOM:#x} bytes: {too_large}")
        return 1
    failures = 0
    with tempfile.TemporaryDirectory(prefix="target-cases-") as work:
        for group in batches(cases):
            got, r = run_batch(elf, group, work)
            for i, c in enumerate(group):
                if i not in got:
                    errors = [l for l in (r.stdout + r.stderr).splitlines() if l.startswith("error")]
                    print(f"{c['name']}: no answer from the target (exit {r.returncode}) {' '.join(errors)}")
                    failures += 1
                    continue
                want, have = c["want"], got[i]
                if want != have:
                    failures += 1
                    print(f"{c['name']}: host {RESULT_NAMES[want[0]]} in {want[1]} out {want[2]} "
                          f"crc {want[3]:#010x}; target {RESULT_NAMES[have[0]] if have[0] < 9 else have[0]} "
                          f"in {have[1]} out {have[2]} crc {have[3]:#010x} live blocks {have[4]}")
    print(f"{len(cases) - failures} of {len(cases)} cases decode on the target as on the host")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
