#!/usr/bin/python3
"""Instructions the boot image executes from its first byte to the kernel, split into the
decode (run_unpacker) and the rest of the start-up road. Not a timed test: QEMU runs with
-icount shift=0, where the PMU's instructions-retired event (0x08) counts exactly.

The image itself is not changed. Through the gdbstub a five-instruction stub is put in
front of QEMU's boot code that turns on PMU counter 0 for event 0x08; the counter is read
(the gdbstub shows the PMU registers) at breakpoints on the image's entry, on
run_unpacker's entry and return, and on the kernel's entry. When the image moves out of
the kernel's way, the breakpoints go into the moved copy, at the place the road computes.

    boot_icount.py --build-dir BUILD [--kernel large|small] [--cpu cortex-a15] [--far]
"""
import argparse
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import qemu_rig  # noqa: E402

RAM = 0x40000000
KERNEL = RAM + 0x8000
QEMU_IMAGE = RAM + 0x10000      # where QEMU's -kernel puts a raw image on virt
STUB = RAM + 0x0F000000          # the PMU stub, well above everything the boot touches
STUB_SOURCE = """
	.arch	armv7-a
	mov	r0, #0
	mcr	p15, 0, r0, c9, c12, 5		@ PMSELR: counter 0
	mov	r0, #0x08
	mcr	p15, 0, r0, c9, c13, 1		@ PMXEVTYPER: instructions retired
	mov	r0, #0x80000001
	mcr	p15, 0, r0, c9, c12, 1		@ PMCNTENSET: counter 0 and the cycle counter
	mov	r0, #7
	mcr	p15, 0, r0, c9, c12, 0		@ PMCR: enable, reset both
	mov	pc, #{boot:#x}			@ on to QEMU's own boot code
"""


def make_image(build, work, arch, size):
    import boot_cases
    images = boot_cases.Images(build, work)
    return images.image(arch, size) + (images.raw_kernel(arch, size),)


def stub_binary(work, boot_address):
    src, obj, out = (os.path.join(work, n) for n in ("stub.S", "stub.o", "stub.bin"))
    with open(src, "w") as f:
        f.write(STUB_SOURCE.format(boot=boot_address))
    subprocess.run(["arm-none-eabi-as", "-o", obj, src], check=True)
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", obj, out], check=True)
    return out


def return_after_call(image, syms, caller, callee):
    """Link address of the instruction after caller's BL to callee."""
    start, end = syms[caller]
    for at in range(start, end, 4):
        word = struct.unpack_from("<I", image, at)[0]
        if word >> 24 == 0xEB:
            off = word & 0xFFFFFF
            off = off - (1 << 24) if off & 0x800000 else off
            if at + 8 + 4 * off == syms[callee][0]:
                return at + 4
    raise RuntimeError(f"no call of {callee} in {caller}")


def road_end_base(image_at, syms, kernel_size):
    """The load offset of the code the road's end runs in: the image, or its moved copy."""
    stack_top = image_at + syms["bss_end"][0] + 0x1000
    if KERNEL >= stack_top + 0x14000 or KERNEL + kernel_size <= image_at + syms["common_unpack_path"][0]:
        return image_at
    source = (image_at + syms["resume_after_copy"][0]) & ~31
    dest = (KERNEL + kernel_size + 0x900) & ~0xFF
    return image_at + dest - source


def measure(img, elf, kernel_bin, cpu, image_at, work):
    """(the PMU count at each point, whether the road's end runs in a moved copy)."""
    syms = qemu_rig.elf_symbols(elf)
    image = open(img, "rb").read()
    kernel_size = os.path.getsize(kernel_bin)
    base = road_end_base(image_at, syms, kernel_size)
    points = [("entry", image_at),
              ("decode start", base + syms["run_unpacker"][0]),
              ("decode end", base + return_after_call(image, syms, "common_unpack_path", "run_unpacker")),
              ("kernel", KERNEL)]
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    qemu = ["qemu-system-arm", "-M", "virt", "-cpu", cpu, "-m", "256", "-display", "none",
            "-monitor", "none", "-serial", "none", "-nic", "none", "-audiodev", "none,id=a",
            "-icount", "shift=0", "-gdb", f"tcp::{port}", "-S"]
    if image_at == QEMU_IMAGE:
        qemu += ["-kernel", img]
        boot = RAM
    else:
        # Far above: QEMU's loader places the image, the stub enters it with QEMU's tree.
        qemu += ["-device", f"loader,file={img},addr={image_at:#x},force-raw=on"]
        boot = image_at
    stub = stub_binary(work, boot)
    script = ["set pagination off", "set confirm off", f"target remote :{port}",
              f"restore {stub} binary {STUB:#x}", f"set $pc = {STUB:#x}"]
    if boot != RAM:
        script += ["set $r0 = 0", "set $r1 = 0xffffffff", "set $r2 = 0"]
    for _, address in points:
        script += [f"hbreak *{address:#x}"]
    for name, _ in points:
        script += ["continue", f'printf "count {name} %u\\n", $PMEVCNTR0']
    script += ["kill", "quit"]
    gdb_file = os.path.join(work, "bench.gdb")
    with open(gdb_file, "w") as f:
        f.write("\n".join(script) + "\n")
    q = subprocess.Popen(qemu, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        out = subprocess.run(["gdb-multiarch", "-q", "-nx", "-batch", "-x", gdb_file],
                             capture_output=True, text=True, timeout=600).stdout
    finally:
        q.kill()
        q.wait()
    counts = {}
    for line in out.splitlines():
        if line.startswith("count "):
            name, value = line[6:].rsplit(" ", 1)
            counts[name] = int(value)
    if len(counts) != len(points):
        raise RuntimeError("the breakpoints were not all reached:\n" + out)
    return counts, base != image_at


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.environ.get("ZALIX_BUILD_DIR",
                                                          os.path.join(ROOT, "build")))
    ap.add_argument("--kernel", default="large", choices=["large", "small"])
    ap.add_argument("--cpu", default="cortex-a15")
    ap.add_argument("--far", action="store_true",
                    help="place the image far above the kernel (no move) instead of QEMU's place")
    args = ap.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="boot-icount-") as work:
        img, elf, kernel_bin = make_image(os.path.abspath(args.build_dir), work, "armv7-a",
                                          args.kernel)
        image_at = RAM + 0x6000000 if args.far else QEMU_IMAGE
        c, moved = measure(img, elf, kernel_bin, args.cpu, image_at, work)
        size = os.path.getsize(kernel_bin)
    decode = c["decode end"] - c["decode start"]
    total = c["kernel"] - c["entry"]
    print(f"{args.kernel} test kernel, {size} bytes unpacked, virt {args.cpu}, image at "
          f"{image_at:#x}{' (moves)' if moved else ''}")
    print(f"  entry to kernel: {total:>12,} instructions")
    print(f"  decode:          {decode:>12,} instructions ({decode / size:.1f} per output byte)")
    print(f"  rest of the road:{total - decode:>12,} instructions")
    print(json.dumps({"total": total, "decode": decode, "rest": total - decode}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
