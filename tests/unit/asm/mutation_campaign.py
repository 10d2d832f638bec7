#!/usr/bin/python3
"""Fault injection over the decompressor's assembly: one change at a time, each built into
the demo image and run against the emulator suites and the format checks of this
directory (and, for what they let through, chosen QEMU boot cases). Not part of CTest: it
takes minutes.

    mutation_campaign.py --work DIR [--jobs N] [--limit N] [--boot-cases a,b,...]

DIR receives one copy of the source tree and its build per job (made once), and the
report (report.txt: every mutation and what caught it). The changes made:
  nop      the instruction replaced by mov r0, r0 (the layout stays as it is)
  cond     its condition inverted (eq/ne, lo/hs, hi/ls, mi/pl, lt/ge, gt/le)
  imm      its first immediate changed (0 -> 1, else its lowest set bit cleared)
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
FILES = ["decompressor/startup.S", "decompressor/memctl_table.S", "decompressor/memctl_maint.S",
         "decompressor/hyp_service.S", "decompressor/uefi_unpack_entry.S", "decompressor/cp15.inc"]
SUITES = ["memctl_table", "memctl_routines", "boot_placement", "ram_start_arm", "hyp_service", "halt_arm"]
INVERSE = {"eq": "ne", "ne": "eq", "lo": "hs", "hs": "lo", "hi": "ls", "ls": "hi", "mi": "pl", "pl": "mi",
           "lt": "ge", "ge": "lt", "gt": "le", "le": "gt", "cc": "cs", "cs": "cc"}
MNEMONIC = re.compile(r"^(\t+)([a-z][a-z0-9_]*(?:\\cond)?)(\s+)(.*)$")
PYTHON = "/usr/bin/python3"


def instructions(path):
    """(line number, indent, mnemonic, operands) of each instruction or macro use."""
    with open(path) as f:
        for n, line in enumerate(f.read().split("\n")):
            m = MNEMONIC.match(line)
            if m and m.group(2) not in ("macro", "endm", "ifc", "else", "endif") and \
                    not m.group(2).startswith("arch_"):
                yield n, m.group(1), m.group(2), m.group(4)


def base_mnemonic(mnemonic):
    for cond in INVERSE:
        if mnemonic.endswith(cond) and len(mnemonic) > len(cond) + 1 and mnemonic[:-2] in (
                "b", "bl", "mov", "mvn", "add", "sub", "orr", "bic", "and", "eor", "ldr", "str", "cmp", "tst",
                "teq", "ldm", "stm", "subs", "adds", "movs", "mcr", "mrc", "cmn", "rsb", "ldrb", "strb"):
            return mnemonic[:-2], cond
    return mnemonic, None


def mutations():
    out = []
    for rel in FILES:
        path = os.path.join(ROOT, rel)
        for n, indent, mnemonic, operands in instructions(path):
            base, cond = base_mnemonic(mnemonic)
            out.append((rel, n, "nop", f"{indent}mov\tr0, r0"))
            if cond:
                out.append((rel, n, "cond", f"{indent}{base}{INVERSE[cond]}\t{operands}"))
            macro_cond = re.search(r",\s*(eq|ne|lo|hs|hi|ls)\s*(@.*)?$", operands)
            if macro_cond:
                flipped = operands[:macro_cond.start(1)] + INVERSE[macro_cond.group(1)] + operands[macro_cond.end(1):]
                out.append((rel, n, "cond", f"{indent}{mnemonic}\t{flipped}"))
            imm = re.search(r"#(0x[0-9a-fA-F]+|\d+)\b", operands)
            if imm:
                v = int(imm.group(1), 0)
                w = 1 if v == 0 else v & (v - 1)
                out.append((rel, n, "imm", f"{indent}{mnemonic}\t{operands[:imm.start()]}#{w:#x}{operands[imm.end():]}"))
    return out


def setup_copy(work, k):
    src, build = os.path.join(work, f"src{k}"), os.path.join(work, f"build{k}")
    if not os.path.exists(os.path.join(build, "build.ninja")):
        shutil.rmtree(src, ignore_errors=True)
        shutil.copytree(ROOT, src, ignore=shutil.ignore_patterns("build", ".git"))
        subprocess.run(["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                       check=True, capture_output=True)
    # The sources and tests as they are now, over a copy made earlier (which a stopped run
    # may have left mutated).
    for tree in ("decompressor", "tests"):
        shutil.copytree(os.path.join(ROOT, tree), os.path.join(src, tree), dirs_exist_ok=True,
                        copy_function=shutil.copy)  # new times: the build must see every file
    subprocess.run(["cmake", "--build", build, "--target", "demo-image-armv7-a"], check=True, capture_output=True)
    return src, build


def run_tests(src, build):
    """The name of the first suite that fails, or None."""
    elf = os.path.join(build, "arm", "armv7-a", "demo.img.elf")
    logs = {s: open(os.path.join(build, f"suite-{s}.log"), "w") for s in SUITES}
    procs = {s: subprocess.Popen([PYTHON, os.path.join(src, "tests/unit/asm", f"test_{s}.py"), "--elf", elf, "-f"],
                                 stdout=logs[s], stderr=subprocess.STDOUT) for s in SUITES}
    procs["format"] = subprocess.Popen([PYTHON, os.path.join(src, "tests/format/image_format.py"),
                                        elf[:-4], "--elf", elf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    failed = [s for s, p in procs.items() if finished(p, 300) != 0]
    for log in logs.values():
        log.close()
    return failed[0] if failed else None


def finished(process, timeout):
    """The exit status, or "timeout" (the process is then killed): a mutation that makes a
    suite run on without end is caught by it."""
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return "timeout"


def run_boots(src, build, cases):
    if not cases:
        return None
    # Images made afresh for each mutation: boot_cases.py reuses what its work directory holds.
    work = os.path.join(build, "mutation-boots")
    shutil.rmtree(work, ignore_errors=True)
    subprocess.run(["cmake", "--build", build, "--target", "arm-armv7-a"], capture_output=True)
    script = os.path.join(src, "tests/e2e/boot_cases.py")
    procs = [subprocess.Popen([PYTHON, script, "--build-dir", build, "--work", os.path.join(work, c), "--case", c],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for c in cases]
    failed = [c for c, p in zip(cases, procs) if finished(p, 900) != 0]
    return f"boot.{failed[0]}" if failed else None


def try_one(slot, mutation, boot_cases):
    rel, n, kind, new = mutation
    src, build = slot
    path = os.path.join(src, rel)
    with open(path) as f:
        original = f.read()
    lines = original.split("\n")
    lines[n] = new
    try:
        with open(path, "w") as f:
            f.write("\n".join(lines))
        r = subprocess.run(["cmake", "--build", build, "--target", "demo-image-armv7-a"], capture_output=True)
        if r.returncode != 0:
            return "build"
        return run_tests(src, build) or run_boots(src, build, boot_cases)
    finally:
        with open(path, "w") as f:
            f.write(original)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--work", required=True)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--limit", type=int, help="every k-th mutation, so that about this many are tried")
    ap.add_argument("--boot-cases", default="", help="boot cases run for what the suites let through")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--retry", help="a report.txt: try again only the mutations it lists as survivors")
    args = ap.parse_args(argv)
    todo = mutations()
    if args.limit and len(todo) > args.limit:
        step = len(todo) / args.limit
        todo = [todo[int(i * step)] for i in range(args.limit)]
    if args.retry:
        with open(args.retry) as f:
            again = {tuple(line.rstrip("\n").split("\t", 3)[1:]) for line in f if line.startswith("SURVIVED")}
        todo = [m for m in todo if (f"{m[0]}:{m[1] + 1}", m[2], m[3].strip()) in again]
    if args.list:
        for m in todo:
            print(f"{m[0]}:{m[1] + 1} {m[2]}: {m[3].strip()}")
        return 0
    os.makedirs(args.work, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        slots = list(pool.map(lambda k: setup_copy(args.work, k), range(args.jobs)))
    boot_cases = [c for c in args.boot_cases.split(",") if c]
    free = list(slots)
    results = []

    def work(mutation):
        slot = free.pop()
        try:
            return mutation, try_one(slot, mutation, boot_cases)
        finally:
            free.append(slot)

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for mutation, caught in pool.map(work, todo):
            results.append((mutation, caught))
            print(f"{'caught by ' + caught if caught else 'SURVIVED'}: {mutation[0]}:{mutation[1] + 1} "
                  f"{mutation[2]}: {mutation[3].strip()}", flush=True)
    survivors = [m for m, c in results if not c]
    summary = f"{len(results)} mutations, {len(results) - len(survivors)} caught, {len(survivors)} survived"
    with open(os.path.join(args.work, "retry.txt" if args.retry else "report.txt"), "w") as f:
        for (rel, n, kind, new), caught in results:
            f.write(f"{caught or 'SURVIVED'}\t{rel}:{n + 1}\t{kind}\t{new.strip()}\n")
        f.write(summary + "\n")
    print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
