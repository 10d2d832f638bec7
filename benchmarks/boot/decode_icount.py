#!/usr/bin/python3
"""Instructions per output byte of this project's XZ decoder and of liblzma's single-call
decoder (5.4, from Debian's xz-utils sources) on 32-bit ARM, in one run: the harness
(harness/) decodes every payload with each decoder under QEMU (virt, cortex-a15,
-icount shift=0, where PMU event 0x08 counts instructions exactly), checks each output's
CRC-32 against the original's and reports the count of each decode. Not a timed test.

liblzma is built twice with the image's flags: "same flags" exactly, "usual" without
-ffreestanding, as it is usually built (the C library's small copies inlined).

    decode_icount.py --build-dir BUILD [--smoke] [--json]
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PAYLOADS = ("kernel", "uboot", "text")
DECODERS = ("ours", "liblzma-same-flags", "liblzma-usual")
# Shared with harness/decode_harness.cpp.
TABLE_ADDRESS = 0x41000000
STREAMS_ADDRESS = 0x42000000
STREAMS_END = 0x4C000000
TABLE_MAGIC = 0x5458425A


def payload_table(inputs, names, work):
    """The harness's payload table and the loader arguments that place every stream."""
    table = struct.pack("<II", TABLE_MAGIC, len(names))
    loaders, at = [], STREAMS_ADDRESS
    for name in names:
        original = open(os.path.join(inputs, name + ".bin"), "rb").read()
        stream_path = os.path.join(inputs, name + ".xz")
        size = os.path.getsize(stream_path)
        if at + size > STREAMS_END:
            raise RuntimeError("the payload streams do not fit the harness's input area")
        table += struct.pack("<16sIIII", name.encode()[:15], at, size, len(original), zlib.crc32(original))
        loaders += ["-device", f"loader,file={stream_path},addr={at:#x},force-raw=on"]
        at = (at + size + 0xFFF) & ~0xFFF
    path = os.path.join(work, "table.bin")
    with open(path, "wb") as f:
        f.write(table)
    return ["-device", f"loader,file={path},addr={TABLE_ADDRESS:#x},force-raw=on"] + loaders


def run_harness(build, names, cpu):
    elf = os.path.join(build, "arm", "armv7-a", "harness", "decode_icount.elf")
    inputs = os.path.join(build, "arm", "armv7-a", "harness", "decode_inputs")
    for path in (elf, os.path.join(inputs, names[0] + ".xz")):
        if not os.path.exists(path):
            raise RuntimeError(f"{path} is missing: build the benchmark-decode target "
                               "(the harness needs xz-utils' sources from scripts/setup.sh)")
    with tempfile.TemporaryDirectory(prefix="decode-icount-") as work:
        qemu = ["qemu-system-arm", "-M", "virt", "-cpu", cpu, "-m", "1024", "-display", "none",
                "-monitor", "none", "-serial", "none", "-nic", "none", "-audiodev", "none,id=a",
                "-icount", "shift=0", "-semihosting-config", "enable=on,target=native",
                "-kernel", elf] + payload_table(inputs, names, work)
        r = subprocess.run(qemu, capture_output=True, text=True, timeout=900)
    rows = {}
    for line in (r.stdout + r.stderr).splitlines():
        f = line.split()
        if f[:1] == ["row"] and len(f) == 6:
            rows[(f[1], f[2])] = (int(f[3]), int(f[4]), f[5] == "ok")
    missing = [(n, d) for n in names for d in DECODERS if (n, d) not in rows]
    if missing or r.returncode not in (0, 1):
        raise RuntimeError(f"the harness did not report every decode (exit {r.returncode}):\n"
                           + r.stdout + r.stderr)
    return rows


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.environ.get("ZALIX_BUILD_DIR", os.path.join(ROOT, "build")))
    ap.add_argument("--cpu", default="cortex-a15")
    ap.add_argument("--smoke", action="store_true", help="the small prefixes of the payloads only")
    ap.add_argument("--json", action="store_true", help="also print the counts as one JSON line")
    args = ap.parse_args(argv)
    names = [("smoke-" if args.smoke else "") + n for n in PAYLOADS]
    try:
        rows = run_harness(os.path.abspath(args.build_dir), names, args.cpu)
    except RuntimeError as e:
        print(f"decode_icount: {e}", file=sys.stderr)
        return 2
    print(f"XZ decode, instructions per output byte (virt {args.cpu}, -icount shift=0, PMU event 0x08)")
    print(f"{'payload':<14}{'bytes':>10}{'ours':>9}{'liblzma':>9}{'usual':>9}{'ours/same':>11}{'ours/usual':>11}")
    failed = False
    for n in names:
        counts = [rows[(n, d)][0] for d in DECODERS]
        size = rows[(n, DECODERS[0])][1]
        per = [c / size for c in counts]
        bad = [d for d in DECODERS if not rows[(n, d)][2]]
        failed |= bool(bad)
        print(f"{n:<14}{size:>10}{per[0]:>9.1f}{per[1]:>9.1f}{per[2]:>9.1f}"
              f"{per[0] / per[1]:>10.3f}x{per[0] / per[2]:>10.3f}x"
              + (f"  CRC-32 MISMATCH: {', '.join(bad)}" if bad else ""))
    print("liblzma: same flags as the image; usual: the same without -ffreestanding")
    if args.json:
        print(json.dumps({f"{n}/{d}": {"instructions": rows[(n, d)][0], "bytes": rows[(n, d)][1],
                                       "ok": rows[(n, d)][2]} for n in names for d in DECODERS}))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
