#!/usr/bin/python3
"""Instructions the UEFI road executes from firmware_entry to the kernel on EDK2 (AAVMF32),
split into the stub's own work, the firmware calls it makes, the decode and the rest of the
decompressor's road; and the image's code and read-only data against their 64 KiB budget.
Not a timed test: QEMU runs with -icount shift=0, where the PMU's instructions-retired
event (0x08) counts exactly.

How it counts. A benchmark-only image is linked from the same archive plus the objects of
benchmarks/boot/arm (libzalix_boot_bench.a), with the linker's --wrap of firmware_entry,
uefi_unpack_entry and run_unpacker; no shipped image contains them.
- The wrapped firmware_entry starts PMU counter 0 on event 0x08 and hands the stub a copy
  of the system table whose boot services, runtime services and console members point at
  thunks. Each thunk reads the counter just before and after the firmware's function and
  sums the difference (the firmware's work); its own cost is calibrated once on a
  one-instruction function and taken out of the stub's share.
- The wrapped uefi_unpack_entry reads the counter when the stub hands over; the wrapped
  run_unpacker reads it around the decode (the boot-loader road's measure of the decode)
  and writes the figures into the benchmark kernel's head.
- The benchmark kernel is the large test kernel with its first bytes replaced by
  bench_kernel_head.S, which reads the counter at its first instruction and prints the
  figures over semihosting.
Calls through other protocol interfaces (file system, LoadFile2) are not wrapped: the run
uses -kernel and -append only, where the stub makes none.

    uefi_icount.py --build-dir BUILD [--append ARGS] [--kernel large|small] [--check]
                   [--sizes-only]

--check (the CTest smoke run, with the small kernel) fails when a count is missing or out of
order; a code + read-only data size above 64 KiB fails every run. The 1 % target is only
reported, never checked.
"""
import argparse
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import boot_cases  # noqa: E402
import qemu_rig  # noqa: E402

EDK2 = "/usr/share/AAVMF/AAVMF32_CODE.fd"
ARCH = "armv7-a"
BUDGET = 64 * 1024
TEXT_START = 0x1000
DEFAULT_APPEND = "console=ttyAMA0 earlycon root=/dev/vda2 rw rootwait loglevel=7"
WRAPPED = ("firmware_entry", "uefi_unpack_entry", "run_unpacker")
FIGURES = ("kernel", "unpack entry", "decode start", "decode end", "firmware", "calls",
           "window cost", "thunk cost")


def relaxed_script(work):
    """The image's link script without its 64 KiB assertion: the benchmark image carries the
    counting objects on top, and the size report states the budget itself."""
    with open(os.path.join(ROOT, "decompressor", "image.ld")) as f:
        text = f.read()
    text = "\n".join(line for line in text.split("\n") if "64 KiB budget" not in line)
    path = os.path.join(work, "image-no-budget.ld")
    with open(path, "w") as f:
        f.write(text)
    return path


def link_info(build, arch, work):
    with open(os.path.join(build, "arm", arch, "link.json")) as f:
        link = json.load(f)
    link["linker_script"] = relaxed_script(work)
    return link


# Archive members of the stub: its sources and the text readers only it uses.
STUB_OBJECTS = {os.path.basename(p) + ".obj" for p in
                glob.glob(os.path.join(ROOT, "uefi_stub", "**", "*.cpp"), recursive=True) +
                [os.path.join(ROOT, "lib", n) for n in ("char_class.cpp", "number_reader.cpp")]}


def section_sizes(map_path, text_end):
    """Bytes of code and read-only data per source group, from the link map."""
    groups = {}
    pattern = re.compile(r"^ (\.(?:text|rodata|glue_7|glue_7t|v4_bx|image_info)\S*)\s*\n?"
                         r"\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)", re.M)
    with open(map_path) as f:
        text = f.read()
    for m in pattern.finditer(text):
        address, size, source = int(m.group(2), 16), int(m.group(3), 16), m.group(4)
        if not TEXT_START <= address < text_end or not size:
            continue
        member = re.sub(r".*\((.*)\)$", r"\1", source)
        if member in STUB_OBJECTS:
            group = "UEFI stub"
        elif "zalix_fdt" in source or "libfdt" in source:
            group = "libfdt"
        else:
            group = "decompressor and shared routines"
        groups[group] = groups.get(group, 0) + size
    return groups


def image_sizes(images, build, arch, work):
    """(code bytes, code + read-only data bytes, {group: bytes}) of the shipped image."""
    link = link_info(build, arch, work)
    out, elf = (os.path.join(work, f"size-{arch}{e}") for e in (".img", ".elf"))
    map_path = os.path.join(work, f"size-{arch}.map")
    images.mi["make_image"](b"\0" * 64, 0, out, link, elf, link_extra=[f"-Wl,-Map={map_path}"])
    syms = qemu_rig.elf_symbols(elf)
    payload = syms["payload_start"][0]
    return (syms["text_code_end"][0] - TEXT_START, payload - TEXT_START,
            section_sizes(map_path, payload))


def bench_kernel(images, work, kernel_size):
    """The test kernel with the benchmark head in its first bytes, and its bss size."""
    src = os.path.join(HERE, "bench_kernel_head.S")
    obj, head = os.path.join(work, "head.o"), os.path.join(work, "head.bin")
    subprocess.run(["arm-none-eabi-as", "-o", obj, src], check=True)
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", obj, head], check=True)
    with open(head, "rb") as f:
        code = f.read()
    kernel, bss = images.mi["elf_load_image"](images.kernel_elf(ARCH, kernel_size))
    return code + kernel[len(code):], bss


def bench_image(images, build, work, kernel_size):
    link = link_info(build, ARCH, work)
    archive = os.path.join(build, "arm", ARCH, "boot_bench", "libzalix_boot_bench.a")
    if not os.path.exists(archive):
        raise RuntimeError(f"{archive} missing: build the ARM sub-build (scripts/build.sh)")
    kernel, bss = bench_kernel(images, work, kernel_size)
    out, elf = os.path.join(work, "bench.img"), os.path.join(work, "bench.elf")
    images.mi["make_image"](kernel, bss, out, link, elf,
                            link_extra=[archive, *(f"-Wl,--wrap={n}" for n in WRAPPED)])
    return out, len(kernel)


def run_edk2(img, append, work):
    semi, console = os.path.join(work, "semihosting.log"), os.path.join(work, "console.log")
    qemu = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "1024",
            "-display", "none", "-monitor", "none", "-nic", "none", "-audiodev", "none,id=a",
            "-bios", EDK2, "-kernel", img, "-append", append, "-icount", "shift=0",
            "-serial", f"file:{console}", "-chardev", f"file,id=semi,path={semi}",
            "-semihosting-config", "enable=on,target=native,chardev=semi"]
    try:
        subprocess.run(qemu, stdin=subprocess.DEVNULL, capture_output=True, timeout=900)
    except subprocess.TimeoutExpired:
        pass
    text = qemu_rig.read_text(semi)
    for line in text.splitlines():
        if line.startswith("zalix-bench "):
            words = [int(w, 16) for w in line.split()[1:]]
            if len(words) == len(FIGURES):
                return dict(zip(FIGURES, words))
    tail = qemu_rig.read_text(console)[-3000:]
    raise RuntimeError("the benchmark kernel did not report; console ends:\n" + tail)


def split(f):
    """The road's parts from the raw figures; the thunks' cost is taken out of the stub."""
    calls = f["calls"]
    # A window around a one-instruction function holds that instruction plus the thunk's.
    firmware = f["firmware"] - calls * (f["window cost"] - 1)
    # The calibration's advance holds its first counter read, the call instruction (the
    # stub makes its own anyway) and the one instruction of the function: the rest is the
    # thunk's, the same on every call.
    thunks = calls * (f["thunk cost"] - 3)
    stub = f["unpack entry"] - firmware - thunks
    decode = f["decode end"] - f["decode start"]
    rest = f["kernel"] - f["unpack entry"] - decode
    total = stub + firmware + decode + rest
    return {"total": total, "stub": stub, "firmware": firmware, "calls": calls,
            "decode": decode, "decompressor rest": rest, "stub share %": 100.0 * stub / total}


def check(f, r):
    """What a sound count shows: every door passed in order, firmware calls seen, no
    part negative."""
    faults = []
    order = ("unpack entry", "decode start", "decode end", "kernel")
    if not 0 < f["unpack entry"] <= f["decode start"] < f["decode end"] <= f["kernel"]:
        faults.append("the doors were not passed in order: " +
                      ", ".join(f"{n} {f[n]}" for n in order))
    if not 1 < f["window cost"] < f["thunk cost"] - 1:
        faults.append(f"an unsound calibration: window {f['window cost']}, "
                      f"thunk {f['thunk cost']}")
    if f["calls"] == 0 or r["firmware"] <= 0:
        faults.append(f"no firmware work seen ({f['calls']} calls, {r['firmware']} instructions)")
    if r["stub"] <= 0 or r["decompressor rest"] < 0:
        faults.append(f"a negative part: stub {r['stub']}, rest {r['decompressor rest']}")
    return faults


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.environ.get("ZALIX_BUILD_DIR",
                                                          os.path.join(ROOT, "build")))
    ap.add_argument("--append", default=DEFAULT_APPEND, help="the kernel command line")
    ap.add_argument("--kernel", default="large", choices=["large", "small"])
    ap.add_argument("--check", action="store_true",
                    help="fail when a count is missing or the counts are out of order")
    ap.add_argument("--sizes-only", action="store_true", help="report the sizes, boot nothing")
    args = ap.parse_args(argv)
    build = os.path.abspath(args.build_dir)
    over = []
    with tempfile.TemporaryDirectory(prefix="uefi-icount-") as work:
        images = boot_cases.Images(build, work)
        print("code + read-only data of the image (both roads), budget 64 KiB:")
        for arch in sorted(os.listdir(os.path.join(build, "arm"))):
            if not os.path.exists(os.path.join(build, "arm", arch, "link.json")):
                continue
            code, both, groups = image_sizes(images, build, arch, work)
            parts = ", ".join(f"{g} {n:,}" for g, n in sorted(groups.items()))
            state = "within" if both <= BUDGET else "OVER"
            print(f"  {arch:8} {both:>7,} bytes ({both / 1024:.1f} KiB; code {code:,}) "
                  f"{state} budget  [{parts}]")
            if both > BUDGET:
                over.append(arch)
        result = {}
        if not args.sizes_only:
            img, size = bench_image(images, build, work, args.kernel)
            figures = run_edk2(img, args.append, work)
            r = split(figures)
            print(f"UEFI road on EDK2 (AAVMF32), virt cortex-a15, 1 GiB, {args.kernel} test kernel "
                  f"({size:,} bytes unpacked), -append {args.append!r}")
            print(f"  firmware_entry to kernel: {r['total']:>12,} instructions")
            print(f"  stub's own work:          {r['stub']:>12,} ({r['stub share %']:.3f} %; "
                  f"target below 1 %)")
            print(f"  firmware calls:           {r['firmware']:>12,} in {r['calls']} calls")
            print(f"  decode:                   {r['decode']:>12,} "
                  f"({r['decode'] / size:.1f} per output byte)")
            print(f"  decompressor's rest:      {r['decompressor rest']:>12,} "
                  f"(entry, cache clean, MMU off, hand-off)")
            result = r
            if args.check:
                faults = check(figures, r)
                for fault in faults:
                    print("check failed: " + fault)
                if faults:
                    return 1
        print(json.dumps({**result, "over budget": over}))
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
