#!/usr/bin/python3
"""End-to-end boot cases under QEMU, one table row per case; CTest runs each row as its
own test (e2e.<name>).

    run_case.py --arm-out BUILD/arm CASE...     run cases (exit 1 when one fails)
    run_case.py --list                          the case names

A row is case(...): the raw kernel to boot (kernel=; a name from FILES or a path under
<arm-out>/<arch>), the Boot fields (machine, options, cpu, tree, append, semihosting,
loader, ...) and what the report must show beyond the defaults (expect=, keywords of
qemu_rig.boot_problems). Defaults: r0 = 0, MMU and data cache off, report exit 0 (and
QEMU's exit code 0 with semihosting), the kernel's size and CRC-32 equal to its file, the
entry address equal to where the kernel was put, and with a tree given to QEMU the
received tree unchanged. Images are booted by boot_cases.py.
halt=(elf, symbol) expects, instead of a report, an endless loop in that symbol of the
ELF, linked at 0 and running at the booted file's entry address (for the loader's ELF:
at its moved copy).
"""
import argparse
import dataclasses
import os
import sys

sys.dont_write_bytecode = True

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_rig  # noqa: E402
from qemu_rig import KERNEL_LOAD_OFFSET, PRESENT, VIRT_TREE_256, Bits, LoaderBlock  # noqa: E402

FILES = {
    "small": "test_kernel/test_kernel.bin",
    "large": "test_kernel/test_kernel_large.bin",
    "loader": "loader/loader.bin",
}
VIRT_RAM = 0x40000000
UEFI_KERNEL = VIRT_RAM + 0x208000
M_C_I = 0x1005                # SCTLR / HSCTLR: MMU, data cache, instruction cache
PB_TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "versatilepb.dts")


@dataclasses.dataclass
class Case:
    kernel: str
    arch: str
    boot: dict
    expect: dict
    halt: tuple | None


def case(kernel="small", arch="armv7-a", expect=None, halt=None, **boot):
    return Case(kernel, arch, boot, expect or {}, halt)


def tree_size(run):
    return len(run.tree) if run.tree else None


CASES = {
    # The test kernel on its own, loaded raw by -kernel as QEMU loads any image.
    "kernel.virt.svc": case(tree="stable", expect=dict(mode="svc", r1=0xffffffff)),
    "kernel.virt.hyp": case(tree="stable", options="virtualization=on", expect=dict(mode="hyp")),
    "kernel.virt.hyp_gicv3": case(tree="stable", options="virtualization=on,gic-version=3",
                                  expect=dict(mode="hyp", fields={"icc_hsre": PRESENT})),
    "kernel.virt.large": case(kernel="large", tree="stable", expect=dict(mode="svc")),
    "kernel.versatilepb.arm926": case(arch="armv5te", machine="versatilepb", cpu="arm926",
                                      expect=dict(mode="svc", r1=0x183, r2=0x100, tree=None,
                                                  fields={"atags": "ok"})),
    "kernel.versatilepb.sa1100": case(arch="armv5te", machine="versatilepb", cpu="sa1100",
                                      expect=dict(mode="svc", r2=0x100, fields={"atags": "ok"})),
    "kernel.vexpress_a9": case(machine="vexpress-a9",
                               expect=dict(mode="svc", r2=0x60000100, fields={"atags": "ok"})),
    "kernel.none.cortex_r5": case(machine="none", expect=dict(mode="svc", r2=0, tree=None)),
    # The test loader's own proofs: the modes, registers, copies and MMU states it produces.
    "loader.virt.sys": case(tree="stable", loader=LoaderBlock(mode="sys", r1=0x12345678,
                                                              r2=0x4c000000),
                            expect=dict(mode="sys", r1=0x12345678, r2=0x4c000000, tree=None)),
    "loader.virt.usr": case(tree="stable", semihosting=False,
                            append="ztk.nosemihosting ztk.svc17", loader=LoaderBlock(mode="usr"),
                            expect=dict(mode="usr", fields={"svc17_mode": "svc"})),
    "loader.virt.copy_over_loader": case(tree="stable", loader=LoaderBlock(
        copy_to=VIRT_RAM + KERNEL_LOAD_OFFSET), expect=dict(mode="svc")),
    "loader.virt.hyp_to_fiq": case(tree="stable", options="virtualization=on",
                                   loader=LoaderBlock(mode="fiq"), expect=dict(mode="fiq")),
    "loader.versatilepb.arm926_copy": case(arch="armv5te", machine="versatilepb", tree=PB_TREE,
                                           loader=LoaderBlock(copy_to=KERNEL_LOAD_OFFSET),
                                           expect=dict(mode="svc", fields={"uart": 0x101f1000})),
    "loader.versatilepb.arm926_usr": case(arch="armv5te", machine="versatilepb", tree=PB_TREE,
                                          semihosting=False, append="ztk.nosemihosting ztk.svc17",
                                          loader=LoaderBlock(mode="usr"),
                                          expect=dict(mode="usr", fields={"svc17_mode": "svc"})),
    "loader.virt.hyp_from_svc_refused": case(loader=LoaderBlock(mode="hyp"),
                                             halt=("loader/loader.elf", "loader_bad_block")),
}

# The four states in which the loader enters uefi_unpack_entry: mode, machine options, MMU.
UEFI_STATES = {
    "svc_mmu_on": ("svc", "", True),
    "svc_mmu_off": ("svc", "", False),
    "hyp_mmu_on": ("hyp", "virtualization=on", True),
    "hyp_mmu_off": ("hyp", "virtualization=on", False),
}
# The loader's side of each state, shown by the test kernel entered in its place.
for state, (mode, options, mmu) in UEFI_STATES.items():
    control = "hsctlr" if mode == "hyp" else "sctlr"
    CASES[f"loader.virt.uefi_{state}"] = case(
        tree="stable", options=options,
        loader=LoaderBlock(action="uefi_unpack", mode=mode, r0=UEFI_KERNEL, mmu_on=mmu),
        expect=dict(mode=mode, r0=UEFI_KERNEL, r1=VIRT_TREE_256, r2=tree_size, tree=None,
                    mmu_off=not mmu,
                    fields={control: Bits(set=M_C_I) if mmu else Bits(clear=M_C_I)}))


def resolve(arm_out, arch, name):
    path = os.path.join(arm_out, arch, FILES.get(name, name))
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path} is missing: build the arm-{arch} target first")
    return path


def run_case(name, arm_out):
    """Returns the list of problems of one case (empty: passed) and the run."""
    c = CASES[name]
    booted = resolve(arm_out, c.arch, c.kernel)
    fields = dict(c.boot)
    if "loader" in fields:
        fields["loader_bin"] = resolve(arm_out, c.arch, "loader")
    boot = qemu_rig.Boot(kernel=booted, **fields)
    if c.halt:
        run = qemu_rig.run(boot, halt=True)
        elf_name, symbol = c.halt
        elf = resolve(arm_out, c.arch, elf_name)
        if not run.halted:
            return ["the guest did not settle in an endless loop"], run
        pc = run.registers["r15"]
        # The loader runs from its moved copy at the top of RAM; an image from its entry.
        base = boot.loader_copy_address() if elf_name == "loader/loader.elf" \
            else boot.entry_address()
        problem = qemu_rig.pc_problem(pc, elf, symbol, base)
        return [problem] if problem else [], run

    run = qemu_rig.run(boot)
    expect = dict(c.expect)
    expect.setdefault("kernel", booted)
    expect.setdefault("entry", boot.entry_address())
    if boot.tree:
        expect.setdefault("tree", True)
    return qemu_rig.boot_problems(run, **expect), run


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--arm-out", default=os.environ.get("ZALIX_ARM_OUT"),
                   help="<build>/arm (default: $ZALIX_ARM_OUT)")
    p.add_argument("--list", action="store_true")
    p.add_argument("-v", "--verbose", action="store_true", help="show every run's output")
    p.add_argument("cases", nargs="*")
    args = p.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0
    if not args.arm_out:
        p.error("--arm-out or ZALIX_ARM_OUT is needed")
    unknown = [c for c in args.cases if c not in CASES]
    if unknown or not args.cases:
        p.error(f"unknown cases {unknown}; --list shows them" if unknown else "no case given")
    return qemu_rig.run_cases(args.cases, lambda name: run_case(name, args.arm_out),
                              args.verbose)


if __name__ == "__main__":
    sys.exit(main())
