#!/usr/bin/python3
"""End-to-end boots of the image's start-up road under QEMU: machines and processors
(every processor-table row, through -cpu NAME,midr=... where QEMU has no model), placements,
entry modes, the UEFI entry's four states and bad payloads.

Every boot checks what the kernel receives: r0 = 0, r1 and r2, the mode, MMU and data cache
off, its checksum, entry at RAM start + 0x8000 and the tree (or tag list) unchanged.

    boot_cases.py --list
    boot_cases.py --build-dir BUILD [--case NAME ...] [--work DIR]
    boot_cases.py --build-dir BUILD --work DIR --prepare

BUILD is the project's build directory (its ARM sub-builds hold the archives, the test
kernels and the test loader); the images are made in DIR with tools/make-image. With
--prepare every image the cases need is made afresh in DIR; a later run with the same DIR
uses them as they are.
"""
import argparse
import dataclasses
import json
import os
import runpy
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import qemu_rig  # noqa: E402
from qemu_rig import ANY, KERNEL_LOAD_OFFSET, VIRT_TREE_256, Boot  # noqa: E402
from loader_block import LoaderBlock  # noqa: E402

UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
VIRT_MEMORY_NODE = "/memory@40000000"
PLACED_TREE = 0x4c000000          # where a crafted tree is put in RAM, passed in r2
HYP_ZERO = {"hsctlr": 0, "hcr": 0, "hcptr": 0, "hstr": 0}


@dataclasses.dataclass
class Case:
    name: str
    arch: str = "armv7-a"
    kernel: str = "small"           # "small", "large" or "tail" (small, non-zero last words)
    machine: str = "virt"
    options: str = ""
    cpu: str | None = None
    memory_mb: int | None = None
    tree: str | None = "stable"     # None: the machine's tag list
    loader: dict | None = None      # LoaderBlock fields; image placed by the rig
    bios: str | None = None
    semihosting: bool = True
    mode: str = "svc"
    r1: object = ANY
    r2: object = ANY
    fields: dict = dataclasses.field(default_factory=dict)
    usable: tuple | None = None     # (base, size): /chosen zalix,usable-memory-range added
    memory: tuple | None = None     # cells of virt's /memory "reg" (None: delete the node)
    ram_start: int | None = None    # the RAM start that the tree must give
    moved: bool | None = None       # whether the image must have moved (seen in memory)
    kind: str = "boot"              # "boot", "halt" (bad payload), "xn" (code across 1 MB)
    payload: str | None = None      # bad payload: "magic", "flip", "truncate"
    timeout: float = 60.0


def ram_base(case):
    return qemu_rig.MACHINES[case.machine].ram_base


def v5(name, cpu, **kw):
    """A versatilepb boot of the ARMv5TE build, tag list in r2."""
    kw.setdefault("r1", 0x183)
    kw.setdefault("r2", 0x100)
    kw.setdefault("fields", {"atags": "ok"})
    kw.setdefault("arch", "armv5te")
    return Case(name, machine="versatilepb", cpu=cpu, tree=None, **kw)


def cases():
    out = []
    # virt, SVC and HYP, both kernels.
    for size in ("small", "large"):
        out += [
            Case(f"virt_a15_svc_{size}", kernel=size, r1=0xffffffff, r2=VIRT_TREE_256,
                 moved=size == "large"),
            Case(f"virt_a7_svc_{size}", kernel=size, cpu="cortex-a7", r1=0xffffffff,
                 r2=VIRT_TREE_256),
            Case(f"virt_hyp_{size}", kernel=size, options="virtualization=on", mode="hyp",
                 r1=0xffffffff, r2=VIRT_TREE_256, fields=dict(HYP_ZERO)),
            Case(f"vexpress_a9_{size}", kernel=size, machine="vexpress-a9", tree=None,
                 r1=0x8e0, r2=0x60000100, fields={"atags": "ok"}),
            Case(f"vexpress_a15_{size}", kernel=size, machine="vexpress-a15", tree=None,
                 r1=0x8e0, r2=0x80000100, fields={"atags": "ok"}),
        ]
    out += [
        Case("virt_hyp_gicv3", options="virtualization=on,gic-version=3", mode="hyp",
             r1=0xffffffff, r2=VIRT_TREE_256, fields=dict(HYP_ZERO)),
        Case("virt_a7_hyp", cpu="cortex-a7", options="virtualization=on", mode="hyp",
             r1=0xffffffff, r2=VIRT_TREE_256, fields=dict(HYP_ZERO)),
        Case("uboot_bootz_virt_small", bios=UBOOT, memory_mb=1024, tree=None, r1=0,
             fields={"dtb_magic": "ok"}),
        Case("uboot_bootz_virt_large", kernel="large", bios=UBOOT, memory_mb=1024, tree=None,
             r1=0, fields={"dtb_magic": "ok"}),
        # MPU-only Cortex-R5: caches on for the decode, no MMU.
        Case("none_cortex_r5", machine="none", cpu="cortex-r5", tree=None, r1=0, r2=0),
        Case("none_cortex_r5_large", kernel="large", machine="none", cpu="cortex-r5",
             tree=None, r1=0, r2=0),
    ]
    # The ARMv5TE build on the ARM926 to ARM11 cores.
    for cpu in ("arm926", "arm946", "arm1026", "arm1136", "arm1176", "arm11mpcore"):
        out.append(v5(f"versatilepb_{cpu}", cpu))
    for cpu in ("arm926", "arm946", "arm1136", "arm1176"):
        out.append(v5(f"versatilepb_{cpu}_large", cpu, kernel="large"))
    # The ARMv4 build (no bx) on the StrongARM and TI925T cores, and on an ARM926.
    for cpu in ("sa1110", "ti925t", "arm926"):
        out.append(v5(f"versatilepb_armv4_{cpu}", cpu, arch="armv4"))
    out.append(v5("versatilepb_armv4_sa1110_large", "sa1110", arch="armv4", kernel="large"))
    # Processor-table rows without a QEMU model of their own: an ARM926 (or ARM946 for
    # the unified-MPU row) that reports the row's MIDR.
    for row, midr, base in ((1, 0x41000000, "arm926"), (2, 0x41007100, "arm926"),
                            (3, 0x41807200, "arm926"), (4, 0x41807400, "arm946"),
                            (7, 0x69057000, "arm926"), (8, 0x4401a11b, "arm926"),
                            (9, 0x6901b119, "arm926"), (10, 0x56056930, "arm926"),
                            (11, 0x56158120, "arm926"), (12, 0x56251310, "arm926"),
                            (13, 0x66015261, "arm926"), (14, 0x54029252, "arm926"),
                            (15, 0x69054117, "arm926"), (19, 0x00000000, "arm926")):
        out.append(v5(f"row{row:02d}_midr_{midr:08x}", f"{base},midr={midr:#x}",
                      fields={"atags": "ok", "midr": midr}))
    # Placements through the test loader, which enters the image where QEMU put it. A tree
    # whose usable range starts at 0x40200000 puts the kernel at 0x40208000.
    vb, kb = 0x40000000, 0x40208000
    usable = (0x40200000, 0x0fe00000)
    out += [
        Case("place_at_kernel_address", kernel="large", usable=usable, loader={"image": kb},
             r1=0xffffffff, r2=VIRT_TREE_256, moved=True),
        Case("place_at_kernel_address_small", usable=usable, loader={"image": kb},
             r1=0xffffffff, r2=VIRT_TREE_256, moved=False),
        Case("place_at_kernel_address_hyp", kernel="large", options="virtualization=on",
             mode="hyp", usable=usable, loader={"image": kb}, r1=0xffffffff,
             r2=VIRT_TREE_256, fields=dict(HYP_ZERO)),
        # The kernel just above the running code: caches deferred, then the move.
        Case("place_below_kernel_deferred", usable=usable, loader={"image": kb - 0x7000},
             r1=0xffffffff, r2=VIRT_TREE_256, moved=True),
        Case("place_below_kernel_deferred_hyp", kernel="large", options="virtualization=on",
             mode="hyp", usable=usable, loader={"image": kb - 0x7000}, r1=0xffffffff,
             r2=VIRT_TREE_256, fields=dict(HYP_ZERO)),
        # The unpacked kernel ends exactly at common_unpack_path (no move), or 4 bytes
        # beyond it (move); its last word is not zero, and the final clean must cover
        # exactly its range.
        Case("place_kernel_end_at_common_unpack_path", kind="edge", kernel="tail",
             usable=usable, loader={}, r1=0xffffffff, r2=VIRT_TREE_256, moved=False),
        Case("place_kernel_end_past_common_unpack_path", kind="edge", kernel="tail",
             usable=usable, loader={}, r1=0xffffffff, r2=VIRT_TREE_256, moved=True),
        Case("place_far_above", kernel="large", loader={"image": vb + 0x6000000},
             r1=0xffffffff, r2=VIRT_TREE_256, moved=False),
        Case("place_far_above_hyp", kernel="large", options="virtualization=on", mode="hyp",
             loader={"image": vb + 0x6000000}, r1=0xffffffff, r2=VIRT_TREE_256,
             fields=dict(HYP_ZERO)),
        v5("place_link_address_0", "arm926", loader={"copy_to": 0, "r2": 0}, r2=0, fields={}),
        v5("place_link_address_0_arm1176", "arm1176", loader={"copy_to": 0, "r2": 0}, r2=0,
           fields={}),
        v5("place_link_address_0_large", "arm926", kernel="large", loader={"copy_to": 0, "r2": 0},
           r2=0, fields={}),
        # Code across a 1 MB boundary, outside the cacheable window (the tree moves RAM start
        # to 0x50000000): every section of the image's code must stay executable.
        Case("place_code_across_1mb_outside_window", kind="xn", memory_mb=512,
             usable=(0x50000000, 0x10000000), loader={}, r1=0xffffffff, r2=VIRT_TREE_256),
        Case("place_code_across_1mb_outside_window_large", kind="xn", kernel="large",
             memory_mb=512, usable=(0x50000000, 0x10000000), loader={}, r1=0xffffffff,
             r2=VIRT_TREE_256),
    ]
    # RAM start from virt's own memory node (two-cell addresses), the image at QEMU's load
    # address 0x40010000 and so the guess 0x40000000: memory starting above the guess is
    # rounded up to 2 MB; an entry above 4 GB is skipped; no memory node leaves the guess.
    placed = dict(loader={"r2": PLACED_TREE}, r1=0xffffffff, r2=PLACED_TREE)
    out += [
        Case("ramstart_memory_above_guess", memory=(0, 0x40300000, 0, 0x0fd00000),
             ram_start=0x40400000, **placed),
        Case("ramstart_skips_entry_above_4g",
             memory=(1, 0, 0, 0x1000000, 0, 0x40100000, 0, 0x0ff00000), ram_start=0x40200000,
             **placed),
        Case("ramstart_guess_inside_memory", memory=(0, 0x3fe00000, 0, 0x10200000),
             ram_start=0x40000000, **placed),
        Case("ramstart_no_memory_node", memory=None, ram_start=0x40000000, **placed),
    ]
    # Entry modes.
    for mode in ("svc", "sys", "irq", "fiq", "abt", "und"):
        out.append(Case(f"enter_{mode}", loader={"mode": mode}, r1=0xffffffff,
                        r2=VIRT_TREE_256))
    out += [
        Case("enter_hyp", options="virtualization=on", loader={"mode": "hyp"}, mode="hyp",
             r1=0xffffffff, r2=VIRT_TREE_256, fields=dict(HYP_ZERO)),
        Case("enter_usr", loader={"mode": "usr"}, semihosting=False, r1=0xffffffff,
             r2=VIRT_TREE_256),
        v5("enter_fiq_arm926", "arm926", loader={"mode": "fiq"}),
    ]
    # The UEFI entry in its four states; the kernel address is RAM start + 0x8000.
    vb = 0x40000000
    for name, options, mode, mmu in (("svc_mmu_off", "", "svc", False),
                                     ("svc_mmu_on", "", "svc", True),
                                     ("hyp_mmu_on", "virtualization=on", "hyp", True),
                                     ("hyp_mmu_off", "virtualization=on", "hyp", False)):
        fields = {"hsctlr": 0} if name == "hyp_mmu_off" else {}
        for size in ("small", "large"):
            out.append(Case(f"uefi_{name}_{size}", kernel=size, options=options, mode=mode,
                            loader={"action": "uefi_unpack", "mode": mode, "mmu_on": mmu,
                                    "r0": vb + KERNEL_LOAD_OFFSET},
                            r1=0xffffffff, r2=VIRT_TREE_256, fields=fields))
    # Bad payloads halt in halt_with_message's loop and write nothing outside the kernel's room.
    for bad in ("magic", "flip", "truncate"):
        out.append(Case(f"bad_payload_{bad}", kind="halt", payload=bad, timeout=20))
    return out


# --- images --------------------------------------------------------------------------

class Images:
    """Images made on demand from the build's archives and test kernels."""

    def __init__(self, build, work):
        self.build, self.work = build, work
        self.made = {}
        self.mi = runpy.run_path(os.path.join(ROOT, "tools", "make-image"))

    def arm(self, arch):
        return os.path.join(self.build, "arm", arch)

    def kernel_file(self, arch, size, suffix):
        name = {"small": "test_kernel", "large": "test_kernel_large", "tail": "test_kernel_tail"}[size]
        return os.path.join(self.arm(arch), "test_kernel", name + suffix)

    def kernel_elf(self, arch, size):
        return self.kernel_file(arch, size, ".elf")

    def raw_kernel(self, arch, size):
        """The kernel's loadable bytes as the build's objcopy laid them: a reference that
        does not go through make-image's own ELF reader."""
        return self.kernel_file(arch, size, ".bin")

    def loader_bin(self, arch):
        return os.path.join(self.arm(arch), "loader", "loader.bin")

    def image(self, arch, size, payload=None):
        key = ("img", arch, size, payload)
        if key in self.made:
            return self.made[key]
        base = f"image-{arch}-{size}" + (f"-{payload}" if payload else "")
        out, elf = os.path.join(self.work, base + ".img"), os.path.join(self.work, base + ".elf")
        if os.path.exists(out) and os.path.exists(elf):
            self.made[key] = (out, elf)
            return self.made[key]
        with open(os.path.join(self.arm(arch), "link.json")) as f:
            link = json.load(f)
        kernel, bss = self.mi["elf_load_image"](self.kernel_elf(arch, size))
        stream = None
        if payload == "truncate":
            good = self.mi["run"](self.mi["XZ_ARGS"], input=kernel)
            stream = good[:len(good) // 2 & ~3]
        self.mi["make_image"](kernel, bss, out, link, elf, stream=stream)
        if payload in ("magic", "flip"):
            syms = qemu_rig.elf_symbols(elf)
            start, _ = syms["payload_start"]
            end, _ = syms["payload_size_word"]
            data = bytearray(qemu_rig.read_bytes(out))
            data[start if payload == "magic" else (start + end) // 2] ^= 0xff
            with open(out, "wb") as f:
                f.write(data)
        self.made[key] = (out, elf)
        return self.made[key]


# --- running -------------------------------------------------------------------------

def edited_tree(images, case):
    """QEMU's own tree for the case's machine, without its random seeds, with
    /chosen zalix,usable-memory-range = case.usable, or virt's memory node's "reg" replaced
    by case.memory (deleted when that is None)."""
    if case.usable:
        tag = "usable-%x-%x" % case.usable
    else:
        tag = "memory-" + ("none" if case.memory is None else "-".join(f"{c:x}" for c in case.memory))
    path = os.path.join(images.work, f"tree-{case.machine}-{case.options or 'plain'}-"
                        f"{case.memory_mb}-{tag}.dtb")
    if not os.path.exists(path):
        # Cases run in parallel and may want the same tree: build it under a name of this
        # process's own and move it into place whole.
        partial = f"{path}.{os.getpid()}"
        probe = Boot(kernel=images.image(case.arch, case.kernel)[0], machine=case.machine,
                     options=case.options, cpu=case.cpu, memory_mb=case.memory_mb)
        qemu_rig.dump_tree(probe, partial, stable=True)
        if case.usable:
            base, size = case.usable
            subprocess.run(["fdtput", "-t", "x", partial, "/chosen", "zalix,usable-memory-range",
                            "0", f"{base:x}", "0", f"{size:x}"], check=True)
        elif case.memory is None:
            subprocess.run(["fdtput", "-r", partial, VIRT_MEMORY_NODE], check=True)
        else:
            subprocess.run(["fdtput", "-t", "x", partial, VIRT_MEMORY_NODE, "reg",
                            *(f"{c:x}" for c in case.memory)], check=True)
        # fdtput leaves whatever its buffer held in the blob's free space: rewritten by dtc,
        # the same edit gives the same bytes in every run.
        subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dtb", "-o", partial, partial], check=True)
        os.replace(partial, path)
    return path


def make_boot(case, images):
    img, elf = images.image(case.arch, case.kernel, case.payload)
    boot = Boot(kernel=img, machine=case.machine, options=case.options, cpu=case.cpu,
                memory_mb=case.memory_mb, tree=case.tree, bios=case.bios,
                semihosting=case.semihosting, timeout=case.timeout,
                append=None if case.semihosting else "ztk.nosemihosting")
    if case.loader is not None:
        fields = dict(case.loader)
        if fields.get("action") == "uefi_unpack":
            fields["entry_offset"] = qemu_rig.elf_symbols(elf)["uefi_unpack_entry"][0]
        boot.loader = LoaderBlock(**fields)
        boot.loader_bin = images.loader_bin(case.arch)
    if case.usable:
        boot.tree = edited_tree(images, case)
    elif case.ram_start is not None:
        # QEMU rewrites the memory node of a tree given with -dtb: this one is placed in
        # RAM as plain bytes and handed over in r2 by the test loader.
        boot.tree = None
        boot.extra_args += ["-device", f"loader,file={edited_tree(images, case)},"
                            f"addr={PLACED_TREE:#x},force-raw=on"]
    syms = qemu_rig.elf_symbols(elf)
    if case.kind == "xn":
        # An image address 32-byte aligned (the HYP vectors keep their alignment) such that a
        # 1 MB boundary lies between boot_main and memctl_build_section_map.
        cut = syms["memctl_build_section_map"][0] & ~31
        boot.loader.image = 0x44100000 - cut
    elif case.kind == "edge":
        kernel = case.usable[0] + KERNEL_LOAD_OFFSET
        size = os.path.getsize(images.raw_kernel(case.arch, case.kernel))
        past = 4 if case.name.endswith("past_common_unpack_path") else 0
        boot.loader.image = kernel + size - past - syms["common_unpack_path"][0]
    return boot, elf


def expected_entry(case):
    if case.ram_start is not None:
        return case.ram_start + KERNEL_LOAD_OFFSET
    if case.usable:
        return case.usable[0] + KERNEL_LOAD_OFFSET
    return ram_base(case) + KERNEL_LOAD_OFFSET


def move_model(case, images, boot, elf):
    """Whether the start-up road moves to run its end, the start of the code it would copy
    and where the copy would go, computed from the image's layout the way the road decides."""
    syms = qemu_rig.elf_symbols(elf)
    image_at = boot.entry_address()
    kernel = expected_entry(case)
    size = os.path.getsize(images.raw_kernel(case.arch, case.kernel))
    stack_top = image_at + syms["bss_end"][0] + 0x1000  # top of boot_stack
    moved = not (kernel >= stack_top + 0x14000 or
                 kernel + size <= image_at + syms["common_unpack_path"][0])
    source = (image_at + syms["resume_after_copy"][0]) & ~31
    return moved, source, (kernel + size + 0x900) & ~0xff


def final_clean_call(elf):
    """Link address of common_unpack_path's call of memctl_clean over the kernel's range."""
    syms = qemu_rig.elf_symbols(elf)
    start, end = syms["common_unpack_path"]
    target = syms["memctl_clean"][0]
    code = qemu_rig.read_bytes(elf.removesuffix(".elf") + ".img")
    calls = []
    for at in range(start, end, 4):
        word = int.from_bytes(code[at:at + 4], "little")
        offset = (word & 0xffffff) - (1 << 24 if word & 0x800000 else 0)
        if word >> 24 == 0xeb and at + 8 + 4 * offset == target:
            calls.append(at)
    if len(calls) != 1:
        raise ValueError(f"common_unpack_path calls memctl_clean {len(calls)} times")
    return calls[0]


def check_boot(case, images, boot, elf):
    moved, source, dest = move_model(case, images, boot, elf)
    # How far the code the road ends in lies from where it was loaded.
    shift = dest - source if moved else 0
    syms = qemu_rig.elf_symbols(elf)
    seen_moved = None
    problems = []
    if case.moved is None:
        run = qemu_rig.run(boot)
    else:
        # Without semihosting the kernel spins after its report, and memory can be read:
        # a copy of the code from the source start lies at the destination after a move.
        boot.semihosting = False
        boot.append = "ztk.nosemihosting"
        with qemu_rig.Session(boot, gdb=case.kind == "edge") as s:
            if case.kind == "edge":
                # The range the final clean is given, seen at its call.
                call = boot.entry_address() + shift + final_clean_call(elf)
                kernel = expected_entry(case)
                # Before a move the address may hold other code of the image, run before
                # the kernel address is known.
                regs = s.break_at(call, boot.timeout, lambda r: r["r4"] & ~1 == kernel)
                size = os.path.getsize(images.raw_kernel(case.arch, case.kernel))
                got = (regs["r0"], regs["r1"]) if regs else None
                if got != (kernel, kernel + size):
                    problems.append(f"final clean over {got and tuple(map(hex, got))}, want the "
                                    f"kernel's range ({kernel:#x}, {kernel + size:#x})")
            outcome = s.wait(boot.timeout, boot.stop_marker)
            if outcome == "marker":
                image = qemu_rig.read_bytes(boot.kernel)
                code = image[source - boot.entry_address():][:256]
                seen_moved = s.read_memory(dest, len(code)) == code
            run = s.result(outcome)
            s.failed = outcome != "marker" or bool(problems)
    fields = dict(case.fields)
    report = run.report
    if case.mode == "hyp" and report:
        fields.setdefault("vpidr", report.get("midr"))
        fields.setdefault("vmpidr", report.get("mpidr"))
        # The hand-off vectors of the copy the road ended in.
        fields.setdefault("hvbar", boot.entry_address() + shift + syms["hyp_handoff_vectors"][0])
    problems += qemu_rig.boot_problems(
        run, r0=0, r1=case.r1, r2=case.r2, mode=case.mode, entry=expected_entry(case),
        kernel=images.raw_kernel(case.arch, case.kernel),
        tree=expected_tree(case, images, boot),
        exit_code=0 if boot.semihosting else ANY, fields=fields)
    if case.moved is not None:
        if moved != case.moved:
            problems.append(f"the case expects moved={case.moved}, the layout gives {moved}")
        elif seen_moved != moved:
            problems.append(f"the image {'did not move' if moved else 'moved'} "
                            f"(expected {'a' if moved else 'no'} copy at {dest:#x})")
    if "gic-version=3" in case.options and report:
        if report.get("icc_hsre", 0) & 0x9 != 0x9:
            problems.append(f"ICC_HSRE SRE and Enable not set: {report.get('icc_hsre')}")
    if case.machine == "none" and report:
        # No VMSA: the caches went on without the MMU; SCTLR.I stays on, M was never set.
        if report.get("sctlr", 0) & 0x1000 == 0:
            problems.append("SCTLR.I is off: the caches were not turned on")
    return problems, run


def expected_tree(case, images, boot):
    if case.ram_start is not None and not case.usable:
        return qemu_rig.read_bytes(edited_tree(images, case))
    return True if boot.tree else ANY


def check_halt(case, images, boot, elf):
    """The image halts in halt_with_message and memory outside the kernel's room, the
    image, its bss, stack, arena and the section map is untouched (QEMU starts RAM zeroed)."""
    problems = []
    base = ram_base(case)
    kernel = base + KERNEL_LOAD_OFFSET
    image_at = boot.entry_address()
    syms = qemu_rig.elf_symbols(elf)
    room = kernel + os.path.getsize(images.raw_kernel(case.arch, case.kernel))
    arena_end = image_at + syms["bss_end"][0] + 0x1000 + 0x10000  # stack, then the arena
    with qemu_rig.Session(boot) as s:
        regs = s.wait_for_halt(boot.timeout)
        if regs is None:
            return ["the image did not settle in a loop"], None
        problem = qemu_rig.pc_problem(regs["r15"], elf, "halt_with_message", image_at)
        if problem:
            problems.append(problem)
        # QEMU's own boot code occupies the first page of RAM.
        for lo, hi in ((base + 0x1000, kernel - 0x4000), (room, image_at),
                       (arena_end, arena_end + 0x100000)):
            data = s.read_memory(lo, hi - lo)
            if any(data):
                first = next(i for i, b in enumerate(data) if b)
                problems.append(f"memory written outside the kernel's room at {lo + first:#x}")
        s.failed = bool(problems)
    return problems, None


def run_case(case, images):
    boot, elf = make_boot(case, images)
    if case.kind == "halt":
        return check_halt(case, images, boot, elf)
    return check_boot(case, images, boot, elf)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.environ.get("ZALIX_BUILD_DIR",
                                                          os.path.join(ROOT, "build")))
    ap.add_argument("--case", action="append", help="run only these cases (repeatable)")
    ap.add_argument("--list", action="store_true", help="print the case names and stop")
    ap.add_argument("--work", help="directory for the images (default: a temporary one)")
    ap.add_argument("--prepare", action="store_true", help="make the images in --work and stop")
    ap.add_argument("-v", "--verbose", action="store_true", help="show every run in full")
    args = ap.parse_args(argv)
    table = {c.name: c for c in cases()}
    if args.list:
        print("\n".join(table))
        return 0
    chosen = args.case or list(table)
    unknown = set(chosen) - set(table)
    if unknown:
        print("unknown cases:", " ".join(sorted(unknown)), file=sys.stderr)
        return 2
    if args.prepare:
        if not args.work:
            ap.error("--prepare needs --work")
        shutil.rmtree(args.work, ignore_errors=True)
    work = args.work or tempfile.mkdtemp(prefix="boot-cases-")
    os.makedirs(work, exist_ok=True)
    images = Images(os.path.abspath(args.build_dir), work)
    if args.prepare:
        for case in table.values():
            images.image(case.arch, case.kernel, case.payload)
        print(f"images for {len(table)} cases in {work}")
        return 0
    try:
        return qemu_rig.run_cases(chosen, lambda name: run_case(table[name], images),
                                  args.verbose)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
