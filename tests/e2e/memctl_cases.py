#!/usr/bin/python3
"""Checks of the start-up assembly that QEMU cannot show: the processor table and its
dispatch, the section map, the ARMv7 clean's line walk, the HYP service's register writes
and answers, and the code layout the self-move and the UEFI entry rely on. The routines
run unchanged from the image on an emulated core (unicorn); a core's MIDR, CTR or
ID_MMFR1 read is replaced by the value a case asks for, and for the HYP service every
CP15 access is carried out symbolically (recorded, reads answered by the case).

Usage: memctl_cases.py --image IMAGE --elf IMAGE.elf   (exit status 0 when every case passes)
"""
import argparse
import struct
import subprocess
import sys

from unicorn import Uc, UcError, UC_ARCH_ARM, UC_MODE_ARM, UC_HOOK_CODE
from unicorn import arm_const as A

RETURN_SENTINEL = 0x0FFFF000  # lr of every call: emulation stops when it is reached
SECT_NONCACHED = 0xC12

# The table's rows: match value, mask, enable, disable, clean (None: an immediate return).
V4MMU_EN, V4MMU_DIS = "memctl_v4mmu_enable", "memctl_v4mmu_disable"
EXPECTED_ROWS = [
    (0x41000000, 0xFF00F000, None, None, None),
    (0x41007000, 0xFFF8FE00, None, None, None),
    (0x41807200, 0xFFFFFF00, V4MMU_EN, V4MMU_DIS, None),
    (0x41007400, 0xFF00FF00, "memctl_v3mpu_enable", "memctl_v3mpu_disable", "memctl_v3_clean"),
    (0x41009400, 0xFF00FF00, "memctl_v4mpu_enable", "memctl_v4mpu_disable", "memctl_v4mpu_clean"),
    (0x41069260, 0xFF0FFFF0, V4MMU_EN, V4MMU_DIS, "memctl_v5tej_clean"),
    (0x00007000, 0x0000F000, None, None, None),
    (0x4401A100, 0xFFFFFFE0, V4MMU_EN, V4MMU_DIS, "memctl_v4_clean"),
    (0x6901B110, 0xFFFFFFF0, V4MMU_EN, V4MMU_DIS, "memctl_v4_clean"),
    (0x56056900, 0xFFFFFF00, V4MMU_EN, V4MMU_DIS, "memctl_v4_clean"),
    (0x56158000, 0xFFFFF000, V4MMU_EN, V4MMU_DIS, "memctl_v5tej_clean"),
    (0x56050000, 0xFF0F0000, V4MMU_EN, V4MMU_DIS, "memctl_v5tej_clean"),
    (0x66015261, 0xFF01FFF1, "memctl_fa526_enable", V4MMU_DIS, "memctl_fa526_clean"),
    (0x00020000, 0x000F0000, V4MMU_EN, V4MMU_DIS, "memctl_v4_clean"),
    (0x00050000, 0x000F0000, V4MMU_EN, V4MMU_DIS, "memctl_v4_clean"),
    (0x00060000, 0x000F0000, V4MMU_EN, V4MMU_DIS, "memctl_v5tej_clean"),
    (0x0007B000, 0x000FF000, "memctl_v6_enable", V4MMU_DIS, "memctl_v6_clean"),
    (0x000F0000, 0x000F0000, "memctl_v7_enable", "memctl_v7_disable", "memctl_v7_clean"),
    (0x00000000, 0x00000000, None, None, None),
]

# MIDR -> the row (1-based) whose slots the dispatch must take.
DISPATCH_CASES = [
    (0x41069265, 6),   # ARM926: row 6, not row 16
    (0x413FC090, 18),  # Cortex-A9
    (0x69057000, 7),   # bits 15:12 = 7 stop at row 7 before row 15
    (0x00000000, 19),
    (0x41000000, 1), (0x41007100, 2), (0x41807200, 3), (0x41807400, 4), (0x41059461, 5),
    (0x4401A11B, 8), (0x6901B119, 9), (0x56056930, 10), (0x56158120, 11), (0x56251310, 12),
    (0x66015261, 13), (0x54029252, 14), (0x69054117, 15), (0x4106A262, 16), (0x4117B363, 17),
    (0x410FB767, 18), (0x410FC075, 18), (0x411FC153, 18),
]

MRC_MIDR = 0xEE100F10   # mrc p15, 0, Rt, c0, c0, 0 (Rt in bits 15:12)
MRC_CTR = 0xEE100F30    # mrc p15, 0, Rt, c0, c0, 1
MRC_MMFR1 = 0xEE100FB1  # mrc p15, 0, Rt, c0, c1, 5
MCR_DCCIMVAC = 0xEE070F3E  # mcr p15, 0, Rt, c7, c14, 1
MCR_ICIALLU = 0xEE070F15   # mcr p15, 0, Rt, c7, c5, 0
RT_MASK = 0x0000F000


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", "-S", elf], check=True, capture_output=True,
                         text=True).stdout
    syms, sizes = {}, {}
    for line in out.splitlines():
        p = line.split()
        if len(p) == 4:
            syms[p[3]] = int(p[0], 16)
            sizes[p[3]] = int(p[1], 16)
        elif len(p) == 3:
            syms[p[2]] = int(p[0], 16)
    return syms, sizes


class Core:
    """The image at a base address on an emulated core, with CP15 reads replaceable."""

    def __init__(self, image, syms, sizes, base, cpu=A.UC_CPU_ARM_CORTEX_A15, extra=()):
        self.syms, self.sizes, self.base, self.image = syms, sizes, base, image
        self.mu = Uc(UC_ARCH_ARM, UC_MODE_ARM)
        self.mu.ctl_set_cpu_model(cpu)
        lo = base & ~0xFFF
        hi = min((base + len(image) + 0x20000 + 0xFFF) & ~0xFFF, 1 << 32)
        self.mu.mem_map(lo, hi - lo)
        self.mu.mem_write(base, image)
        self.mu.mem_map(RETURN_SENTINEL, 0x1000)
        for start, size in extra:
            self.mu.mem_map(start, size)
        self.overrides = {}  # address of an mrc -> value
        self.watch = {}      # address -> list of the Rt values seen
        self.stops = {}      # address -> name: emulation ends there
        self.stopped_at = None
        self.mu.hook_add(UC_HOOK_CODE, self._hook)

    def addr(self, name):
        return self.base + self.syms[name]

    def find(self, name, pattern, mask=~RT_MASK & 0xFFFFFFFF):
        """Addresses of the instructions inside routine name that match pattern."""
        start, size = self.syms[name], self.sizes.get(name, 0x400)
        words = struct.unpack_from(f"<{size // 4}I", self.image, start)
        return [self.base + start + 4 * i for i, w in enumerate(words) if w & mask == pattern & mask]

    def override(self, name, pattern, value):
        for a in self.find(name, pattern):
            self.overrides[a] = value

    def _hook(self, mu, address, size, _):
        if address in self.stops:
            self.stopped_at = self.stops[address]
            mu.emu_stop()
            return
        if address in self.overrides or address in self.watch:
            word = struct.unpack("<I", mu.mem_read(address, 4))[0]
            rt = getattr(A, f"UC_ARM_REG_R{(word >> 12) & 15}")
            if address in self.overrides:
                mu.reg_write(rt, self.overrides[address])
                mu.reg_write(A.UC_ARM_REG_PC, address + 4)
            else:
                self.watch[address].append(mu.reg_read(rt))

    def call(self, name, regs):
        for r, v in regs.items():
            self.mu.reg_write(getattr(A, f"UC_ARM_REG_{r.upper()}"), v & 0xFFFFFFFF)
        self.mu.reg_write(A.UC_ARM_REG_LR, RETURN_SENTINEL)
        self.stopped_at = None
        self.mu.emu_start(self.addr(name), RETURN_SENTINEL, count=20_000_000)
        return self.stopped_at

    def reg(self, r):
        return self.mu.reg_read(getattr(A, f"UC_ARM_REG_{r.upper()}"))

    def words(self, address, count):
        return list(struct.unpack(f"<{count}I", self.mu.mem_read(address, 4 * count)))


def check_table(image, syms):
    problems = []
    t = syms["memctl_cpu_table"]
    if syms["memctl_dispatch"] >= t or t - syms["memctl_dispatch"] > 0x40:
        problems.append("memctl_cpu_table does not follow the dispatch loop")
    for i, (match, mask, *slots) in enumerate(EXPECTED_ROWS):
        w = struct.unpack_from("<5I", image, t + 20 * i)
        if w[0] != match or w[1] != mask:
            problems.append(f"row {i + 1}: match/mask {w[0]:#x}/{w[1]:#x}")
        for k, want in enumerate(slots):
            word, here = w[2 + k], t + 20 * i + 8 + 4 * k
            if want is None:
                if word != 0xE1A0F00E:
                    problems.append(f"row {i + 1} slot {k}: {word:#010x} is not mov pc, lr")
            else:
                off = word & 0xFFFFFF
                target = (here + 8 + ((off - (1 << 24) if off & 0x800000 else off) << 2)) & 0xFFFFFFFF
                if word >> 24 != 0xEA or target != syms[want]:
                    problems.append(f"row {i + 1} slot {k}: does not branch to {want}")
    return problems


def check_layout(syms):
    problems = []
    for name in ("hyp_service_vectors", "hyp_handoff_vectors"):
        if syms[name] & 31:
            problems.append(f"{name} is not 32-byte aligned")
    # A self-move's destination starts more than 0x801 bytes above common_unpack_path:
    # everything the source runs after its copy (clean dispatch and routines) lies below.
    if syms["memctl_maint_end"] - syms["common_unpack_path"] > 0x801:
        problems.append("the clean routines lie too far above common_unpack_path for a self-move")
    if not (syms["resume_after_copy"] < syms["layout_words"] < syms["common_unpack_path"]):
        problems.append("layout_words is not between resume_after_copy and common_unpack_path")
    order = ["memctl_enable", "memctl_dispatch", "memctl_cpu_table", "memctl_v4mmu_disable",
             "memctl_v7_clean", "hyp_handoff_vectors", "jump_to_kernel", "hyp_mmu_off_and_jump",
             "uefi_unpack_entry", "uefi_unpack_entry_end"]
    if [syms[n] for n in order] != sorted(syms[n] for n in order):
        problems.append("the end of the road is not laid out in the UEFI entry's clean order")
    if syms["uefi_unpack_entry_end"] > syms["hyp_service_vectors"]:
        problems.append("uefi_unpack_entry_end does not close the road's range")
    return problems


def check_commit(image, syms, sizes):
    """The SCTLR write, read-back and return lie in one 32-byte block reached by a branch
    over no-operation fill."""
    start, size = syms["memctl_mmu_commit"], sizes["memctl_mmu_commit"]
    words = struct.unpack_from(f"<{size // 4}I", image, start)
    addrs = [start + 4 * i for i in range(len(words))]
    try:
        k = words.index(0xEE010F10)  # mcr p15, 0, r0, c1, c0, 0
    except ValueError:
        return ["memctl_mmu_commit has no SCTLR write from r0"]
    problems = []
    if addrs[k] & 31 or addrs[k] // 32 != (addrs[k] + 8) // 32:
        problems.append("the commit block does not start on a 32-byte boundary")
    if words[k + 1] != 0xEE110F10 or words[k + 2] != 0xE04EF020:
        problems.append("the commit block is not write, read-back, sub pc, lr, r0, lsr #32")
    fill = words[words.index(next(w for w in words if w >> 24 == 0xEA)) + 1:k]
    if any(w != 0xE1A00000 for w in fill):
        problems.append("the fill before the commit block is not no-operation instructions")
    return problems


def section_map(core, kernel, attr=0x0E):
    core.call("memctl_build_section_map", {"r0": attr, "r4": kernel})
    table = ((kernel - 0x4000) & ~0x3FFF) & 0xFFFFFFFF
    return table, core.reg("r0"), core.words(table, 4096)


def expected_map(kernel, attr, code_sections):
    table = (kernel - 0x4000) & ~0x3FFF & 0xFFFFFFFF
    w = table & ~0x3FFFF
    e = (w + 0x10000000) & 0xFFFFFFFF
    out = []
    for i in range(4096):
        base = i << 20
        out.append(base | 0xC02 | attr if w <= base < e else base | SECT_NONCACHED)
    for i in code_sections:
        out[i] = (i << 20) | 0xC04 | attr
    return out


def check_section_map(image, syms, sizes):
    problems = []
    text_end = syms["text_code_end"]
    cases = [
        # (name, image base, kernel address)
        ("kernel 0x80008000, image far below", 0x40010000, 0x80008000),
        ("kernel 0x80048000: window from 0x80100000", 0x40010000, 0x80048000),
        ("kernel 0xF0008000: empty window", 0x40010000, 0xF0008000),
        # The 1 MB boundary between boot_main and memctl_build_section_map: both sections
        # must stay executable, since boot_main's section lies outside the window.
        ("code across a 1 MB boundary", 0x44100000 - (syms["memctl_build_section_map"] - 0x10),
         0x50008000),
        # The running code in the topmost section: nothing may be written past the table.
        ("running code in the topmost section", 0xFFF00000, 0x80008000),
    ]
    for name, base, kernel in cases:
        table = (kernel - 0x4000) & ~0x3FFF
        core = Core(image, syms, sizes, base, extra=[(table & ~0xFFFF, 0x20000)])
        canary = [0xA5A5A5A5] * 8
        core.mu.mem_write(table + 0x4000, struct.pack("<8I", *canary))
        t, ret, got = section_map(core, kernel)
        first, last = base >> 20, (base + text_end - 1) >> 20
        running = (base + syms["memctl_build_section_map"]) >> 20
        code = set(range(first, last + 1)) | {running} | ({running + 1} if running < 0xFFF else set())
        want = expected_map(kernel, 0x0E, code)
        if ret != t:
            problems.append(f"{name}: returned {ret:#x}, table at {t:#x}")
        bad = [i for i in range(4096) if got[i] != want[i]]
        if bad:
            i = bad[0]
            problems.append(f"{name}: {len(bad)} wrong entries, first {i:#x}: {got[i]:#x} != {want[i]:#x}")
        if core.words(t + 0x4000, 8) != canary:
            problems.append(f"{name}: written past the end of the table")
    # Entry values of a window that starts on a 256 MB boundary, spelled out.
    core = Core(image, syms, sizes, 0x40010000, extra=[(0x80000000, 0x20000)])
    _, _, got = section_map(core, 0x80008000)
    if got[0] != 0xC12 or got[0x800] != 0x80000C0E or got[0x8FF] != 0x8FF00C0E or got[0x900] != 0x90000C12:
        problems.append("kernel 0x80008000: window entries are not 0x800-0x8ff cacheable")
    return problems


def midr_of_row_dispatch(core, midr, op):
    core.overrides.clear()
    core.override("memctl_dispatch", MRC_MIDR, midr)
    return core.call(op, {"r0": 0x1000, "r1": 0x1000, "r4": 0x40008000})


def check_dispatch(image, syms, sizes):
    problems = []
    core = Core(image, syms, sizes, 0x40010000)
    names = {r[k] for r in EXPECTED_ROWS for k in (2, 3, 4) if r[k]}
    for n in names:
        core.stops[core.addr(n)] = n
    for op, k in (("memctl_enable", 2), ("memctl_disable", 3), ("memctl_clean", 4)):
        for midr, row in DISPATCH_CASES:
            want = EXPECTED_ROWS[row - 1][k]
            got = midr_of_row_dispatch(core, midr, op)
            if got != want:
                problems.append(f"{op} with MIDR {midr:#010x}: reached {got}, want {want} (row {row})")
            for r, v in (("r4", 0x40008000), ("r0", 0x1000), ("r1", 0x1000)):
                if core.reg(r) != v:
                    problems.append(f"{op} with MIDR {midr:#010x}: {r} changed by the dispatch")
    return problems


def v7_clean(core, start, end, deferred=False, mmfr1=0):
    core.overrides.clear()
    core.override("memctl_v7_clean", MRC_MMFR1, mmfr1)
    core.override("memctl_v7_clean", MRC_CTR, 0x8444C004)  # DminLine 4: 64-byte lines
    dcc = core.find("memctl_v7_clean", MCR_DCCIMVAC)
    ici = core.find("memctl_v7_clean", MCR_ICIALLU)
    whole = core.find("memctl_v7_clean", 0xEE070F1E)  # c7, c14, 0
    for a in dcc + ici + whole:
        core.watch[a] = []
    core.call("memctl_v7_clean", {"r0": start, "r1": end, "r4": 0x40008000 | deferred})
    lines = [v for a in dcc for v in core.watch[a]]
    return lines, sum(len(core.watch[a]) for a in ici), sum(len(core.watch[a]) for a in whole)


def check_v7_clean(image, syms, sizes):
    problems = []
    core = Core(image, syms, sizes, 0x40010000)
    cases = [
        ("0x80008000-0x80e00000", 0x80008000, 0x80E00000,
         list(range(0x80008000, 0x80E00000, 64))),
        ("across 0x80000000", 0x7FF00000, 0x80100000, list(range(0x7FF00000, 0x80100000, 64))),
        ("start = end = 0x1001", 0x1001, 0x1001, [0x1000]),
        ("start = end = 0x1000", 0x1000, 0x1000, []),
        # The last line of the address space: the walk must stop there, not wrap to 0.
        ("up to 0xffffffff", 0xFFFFFF80, 0xFFFFFFFF, [0xFFFFFF80, 0xFFFFFFC0]),
    ]
    for name, start, end, want in cases:
        lines, ici, _ = v7_clean(core, start, end)
        if lines != want:
            problems.append(f"v7 clean {name}: {len(lines)} lines, want {len(want)}")
        if ici != 1:
            problems.append(f"v7 clean {name}: ICIALLU ran {ici} times")
    lines, ici, whole = v7_clean(core, 0x80008000, 0x80E00000, deferred=True)
    if lines or whole or ici != 1:
        problems.append("v7 clean with caches_deferred: data-cache work done or ICIALLU missing")
    lines, ici, whole = v7_clean(core, 0x80008000, 0x80E00000, mmfr1=0x00010000)
    if lines or whole != 1:
        problems.append("v7 clean with Harvard whole-cache operations: not one whole clean")
    return problems


class SymbolicCp15:
    """Runs a routine with its CP15 accesses (and ISB, ERET) taken out of the core's hands:
    writes are recorded as (opc1, CRn, CRm, opc2, value), reads take the case's values,
    conditions are honoured."""

    COND = {0x0: lambda f: f & 0x4, 0x1: lambda f: not f & 0x4, 0xE: lambda f: True}

    def __init__(self, core, reads):
        self.core, self.reads = core, dict(reads)
        self.writes, self.read_log, self.eret_at = [], [], None
        core.mu.hook_add(UC_HOOK_CODE, self._hook)

    def _hook(self, mu, address, size, _):
        word = struct.unpack("<I", mu.mem_read(address, 4))[0]
        flags = mu.reg_read(A.UC_ARM_REG_CPSR) >> 28
        cond = word >> 28
        if word == 0xF57FF06F:  # isb
            mu.reg_write(A.UC_ARM_REG_PC, address + 4)
        elif word & 0x0FFFFFFF == 0x0160006E:  # eret
            self.eret_at = address
            mu.emu_stop()
        elif word & 0x0F000F10 == 0x0E000F10 and cond in self.COND:
            if self.COND[cond](flags):
                op = ((word >> 21) & 7, (word >> 16) & 15, word & 15, (word >> 5) & 7)
                rt = getattr(A, f"UC_ARM_REG_R{(word >> 12) & 15}")
                if word & 0x00100000:  # mrc
                    values = self.reads.get(op, [0])
                    value = values.pop(0) if len(values) > 1 else values[0]
                    self.read_log.append(op)
                    mu.reg_write(rt, value)
                else:
                    self.writes.append(op + (mu.reg_read(rt),))
            mu.reg_write(A.UC_ARM_REG_PC, address + 4)


def mrs_cpsr_override(core, name, value):
    """The routine's mrs rX, cpsr answers value."""
    for a in core.find(name, 0xE10F0000, mask=0xFFFF0FFF):
        core.overrides[a] = value


HVBAR, HCR, HCPTR, HSTR, HSCTLR, HDCR = (4, 12, 0, 0), (4, 1, 1, 0), (4, 1, 1, 2), (4, 1, 1, 3), \
    (4, 1, 0, 0), (4, 1, 1, 1)
SCTLR, MIDR, MPIDR, ID_PFR1 = (0, 1, 0, 0), (0, 0, 0, 0), (0, 0, 0, 5), (0, 0, 1, 1)
VPIDR, VMPIDR, ICC_HSRE, ICH_HCR = (4, 0, 0, 0), (4, 0, 0, 5), (4, 12, 9, 5), (4, 12, 11, 0)


def check_hyp_service(image, syms, sizes):
    problems = []
    base = 0x40010000
    old_sctlr, old_hdcr, midr, mpidr = 0x00C5187A, 0xFFFFFFE6, 0x414FC0F0, 0x80000001
    new_sctlr = (old_sctlr | 0x20) & ~0x180180
    plain = [(HVBAR, base + syms["hyp_service_vectors"]), (HCR, 0), (HCPTR, 0), (HSTR, 0),
             (HSCTLR, 0), (HDCR, old_hdcr & 0x1F), (SCTLR, new_sctlr), (VPIDR, midr),
             (VMPIDR, mpidr)]
    cases = [
        ("no GIC system registers", 0x00011001, [0], plain),
        ("GICv3, SRE sticks", 0x10011001, [0x0, 0x9], plain + [(ICC_HSRE, 0x9), (ICH_HCR, 0)]),
        ("GICv3, SRE reads back 0", 0x10011001, [0x2, 0xA], plain + [(ICC_HSRE, 0xB)]),
    ]
    for name, pfr1, hsre, want in cases:
        core = Core(image, syms, sizes, base)
        mrs_cpsr_override(core, "hyp_service_setup", 0x600001DA)
        sym = SymbolicCp15(core, {SCTLR: [old_sctlr], HDCR: [old_hdcr], MIDR: [midr],
                                  MPIDR: [mpidr], ID_PFR1: [pfr1], ICC_HSRE: hsre})
        keep = {f"r{i}": 0x1000 + i for i in range(12)}
        core.call("hyp_service_setup", keep)
        got = [((w[0], w[1], w[2], w[3]), w[4]) for w in sym.writes]
        if got != want:
            problems.append(f"hyp_service_setup, {name}: writes {got}, want {want}")
        if any(core.reg(r) != v for r, v in keep.items()):
            problems.append(f"hyp_service_setup, {name}: changed a register other than r12")
    core = Core(image, syms, sizes, base)
    mrs_cpsr_override(core, "hyp_service_setup", 0x600001D3)
    sym = SymbolicCp15(core, {})
    core.call("hyp_service_setup", {})
    if sym.writes or sym.read_log:
        problems.append("hyp_service_setup outside HYP mode touched a system register")
    # The handler's answers, stopped at its exception return.
    for request, want_r0, want_writes in ((0, 0, [(HVBAR, 0x40123440)]),
                                          (2, 0x0BADCA11, []), (0x1234, 0x0BADCA11, [])):
        core = Core(image, syms, sizes, base)
        sym = SymbolicCp15(core, {})
        core.mu.reg_write(A.UC_ARM_REG_R0, request)
        core.mu.reg_write(A.UC_ARM_REG_R1, 0x40123440)
        core.mu.emu_start(core.addr("hyp_service_handler"), RETURN_SENTINEL, count=100)
        got = [((w[0], w[1], w[2], w[3]), w[4]) for w in sym.writes]
        if sym.eret_at is None or core.reg("r0") != want_r0 or got != want_writes:
            problems.append(f"hyp_service_handler request {request:#x}: r0 {core.reg('r0'):#x}, "
                            f"writes {got}, eret {sym.eret_at is not None}")
    core = Core(image, syms, sizes, base)
    target = base + syms["jump_to_kernel"]
    core.stops[target] = "target"
    core.mu.reg_write(A.UC_ARM_REG_R0, 1)
    core.mu.reg_write(A.UC_ARM_REG_R1, target)
    core.mu.emu_start(core.addr("hyp_service_handler"), RETURN_SENTINEL, count=100)
    if core.stopped_at != "target":
        problems.append("hyp_service_handler request 1 does not branch to r1")
    return problems


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--image", required=True)
    ap.add_argument("--elf", required=True)
    args = ap.parse_args(argv)
    image = open(args.image, "rb").read()
    syms, sizes = symbols(args.elf)
    failed = 0
    for check in (lambda: check_table(image, syms), lambda: check_layout(syms),
                  lambda: check_commit(image, syms, sizes),
                  lambda: check_section_map(image, syms, sizes),
                  lambda: check_dispatch(image, syms, sizes),
                  lambda: check_v7_clean(image, syms, sizes),
                  lambda: check_hyp_service(image, syms, sizes)):
        try:
            problems = check()
        except UcError as e:
            problems = [f"emulation failed: {e}"]
        for p in problems:
            print("FAIL:", p)
        failed += len(problems)
    print("memctl cases:", "all passed" if not failed else f"{failed} problems")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
