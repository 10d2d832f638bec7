"""Every enable, disable and clean routine of the processor table, reached through the
real dispatch for every row, with the CP15 writes and maintenance operations it makes
(values and order) checked against what each routine must do; and the UEFI entry's own
steps before it joins the common path.

test_memctl_routines.py --elf IMAGE.elf [unittest options]
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import arm_image  # noqa: E402
from arm_image import Cp15  # noqa: E402
from unicorn import UC_HOOK_MEM_READ  # noqa: E402
from unicorn.arm_const import UC_ARM_REG_CPSR, UC_ARM_REG_SPSR  # noqa: E402

ELF = arm_image.elf_from_argv(sys.argv)

BASE = 0x40010000
KERNEL = 0x40208000
TABLE = 0x40204000            # (KERNEL - 16 KB) rounded down to 16 KB
START, END = 0x40208000, 0x40208100
# SCTLR before an enable: TRE and A set (to be cleared), nothing on.
SCTLR_OFF = 0x10000002
# SCTLR before a disable: MMU, caches, write buffer, I and bits 4-6 on.
SCTLR_ON = 0x0005107d
TTBCR = 0x80000037            # EAE, PD0, PD1, N = 7
# Registers the memctl contract keeps (memctl_enable may overwrite r10).
KEPT = {7: 0x7777, 8: 0x8888, 9: 0x9999, 10: 0xaaaa, 13: 0x40300000}
LINE = 64


def v4mmu_steps(sctlr):
    return [("CP15DSB", 0), ("TLBIALL", 0), ("TTBR0", TABLE), ("DACR", 0xffffffff),
            ("SCTLR", sctlr | 0x503d), ("READBACK", "SCTLR"), ("TLBIALL", 0)]


def v7_enable_steps(sctlr, vmsa=True, cp15ben=False):
    steps = [] if cp15ben else [("SCTLR", sctlr | 0x20), ("ISB", 0)]
    sctlr |= 0x20
    new = ((sctlr & ~0x10000000) | 0x503c) & ~0x2 | 0x400000 | (1 if vmsa else 0)
    steps += [("CP15DSB", 0)]
    if vmsa:
        steps += [("TLBIALL", 0), ("TTBR0", TABLE), ("DACR", 0xfffffffd), ("TTBCR", TTBCR & ~0x80000017)]
    return steps + [("CP15ISB", 0), ("SCTLR", new), ("READBACK", "SCTLR"), ("CP15ISB", 0)]


def v7_clean_steps(lines, deferred, harvard=False):
    steps = [("SCTLR", SCTLR_OFF | 0x20), ("ISB", 0)]
    if not deferred:
        steps += [("DCCIALL", 0)] if harvard else [("DCCIMVAC", a) for a in lines]
    return steps + [("CP15DSB", 0), ("ICIALLU", 0), ("CP15DSB", 0), ("CP15ISB", 0)]


def v4mpu_clean_steps():
    return [("DCCI_ENTRY", (i << 26) | (s << 5)) for s in range(7, -1, -1) for i in range(63, -1, -1)] + \
        [("ICIALLU", 0), ("CP15DSB", 0)]


ENABLE = {
    "memctl_v4mmu_enable": lambda: v4mmu_steps(SCTLR_OFF),
    "memctl_v6_enable": lambda: [("SCTLR", (SCTLR_OFF & ~2) | 0x400000)] + v4mmu_steps((SCTLR_OFF & ~2) | 0x400000),
    "memctl_fa526_enable": lambda: [("IDINV", 0), ("CP15DSB", 0), ("TLBIALL", 0), ("TTBR0", TABLE),
                                    ("DACR", 0xffffffff), ("SCTLR", SCTLR_OFF | 0x100d), ("READBACK", "SCTLR"),
                                    ("TLBIALL", 0)],
    "memctl_v7_enable": lambda: v7_enable_steps(SCTLR_OFF),
    "memctl_v4mpu_enable": lambda: [("MPU_REGION7", 0x3f), ("MPU_IREGION7", 0x3f), ("TTBR0", 0x80),
                                    ("MPU_ICACHEABLE", 0x80), ("DACR", 0x80), ("MPU_IAP", 0xc000),
                                    ("MPU_DAP", 0xc000), ("CP15DSB", 0), ("ICIALLU", 0), ("DINV", 0),
                                    ("SCTLR", SCTLR_OFF | 0x102d), ("ICIALLU", 0), ("DINV", 0)],
    "memctl_v3mpu_enable": lambda: [("MPU_REGION7", 0x3f), ("TTBR0", 0x80), ("DACR", 0x80), ("MPU_DAP", 0xc000),
                                    ("V3_INV", 0), ("SCTLR", SCTLR_OFF | 0xd), ("V3_INV", 0)],
}
DISABLE = {
    "memctl_v4mmu_disable": [("SCTLR", SCTLR_ON & ~0xd), ("IDINV", 0), ("TLBIALL", 0)],
    "memctl_v7_disable": [("SCTLR", SCTLR_ON & ~0x5), ("TLBIALL", 0), ("BPIALL", 0), ("CP15DSB", 0),
                          ("CP15ISB", 0)],
    "memctl_v4mpu_disable": [("SCTLR", SCTLR_ON & ~0xd), ("CP15DSB", 0), ("DINV", 0), ("ICIALLU", 0)],
    "memctl_v3mpu_disable": [("SCTLR", SCTLR_ON & ~0xd), ("V3_INV", 0)],
}
# The clean routines: (steps with caches_deferred clear, steps with it set).
CLEAN = {
    "memctl_v7_clean": (v7_clean_steps(range(START, END, LINE), False), v7_clean_steps([], True)),
    "memctl_v6_clean": ([("DCCIALL", 0), ("ICIALLU", 0), ("UCCIALL", 0), ("CP15DSB", 0)],
                        [("ICIALLU", 0), ("CP15DSB", 0)]),
    # The test, clean and invalidate loop: the model reports the cache clean at the third read.
    "memctl_v5tej_clean": ([("TCI", 0)] * 3 + [("ICIALLU", 0), ("CP15DSB", 0)], []),
    "memctl_v4_clean": ([("ICIALLU", 0), ("DINV", 0), ("CP15DSB", 0)], []),
    "memctl_fa526_clean": ([("DCCIALL", 0), ("ICIALLU", 0), ("CP15DSB", 0)], []),
    "memctl_v4mpu_clean": (v4mpu_clean_steps(), []),
    "memctl_v3_clean": ([("V3_INV", 0)], []),
}

RET = None
V4MMU = ("memctl_v4mmu_enable", "memctl_v4mmu_disable")
# Row, a MIDR that selects it, and its enable, disable and clean routines.
ROWS = [
    (1, 0x41000000, RET, RET, RET),
    (2, 0x41007100, RET, RET, RET),
    (3, 0x41807200, *V4MMU, RET),
    (4, 0x41807400, "memctl_v3mpu_enable", "memctl_v3mpu_disable", "memctl_v3_clean"),
    (5, 0x41059461, "memctl_v4mpu_enable", "memctl_v4mpu_disable", "memctl_v4mpu_clean"),
    (6, 0x41069265, *V4MMU, "memctl_v5tej_clean"),
    (7, 0x69057000, RET, RET, RET),
    (8, 0x4401a11b, *V4MMU, "memctl_v4_clean"),
    (9, 0x6901b119, *V4MMU, "memctl_v4_clean"),
    (10, 0x56056930, *V4MMU, "memctl_v4_clean"),
    (11, 0x56158120, *V4MMU, "memctl_v5tej_clean"),
    (12, 0x56251310, *V4MMU, "memctl_v5tej_clean"),
    (13, 0x66015261, "memctl_fa526_enable", "memctl_v4mmu_disable", "memctl_fa526_clean"),
    (14, 0x54029252, *V4MMU, "memctl_v4_clean"),
    (15, 0x69054117, *V4MMU, "memctl_v4_clean"),
    (16, 0x4106a262, *V4MMU, "memctl_v5tej_clean"),
    (17, 0x4117b363, "memctl_v6_enable", "memctl_v4mmu_disable", "memctl_v6_clean"),
    (18, 0x413fc090, "memctl_v7_enable", "memctl_v7_disable", "memctl_v7_clean"),
    (19, 0x00000000, RET, RET, RET),
]


class StepsCase(unittest.TestCase):
    def assert_steps(self, got, want, what="steps"):
        """got == want, reported by the first difference (a full diff of long logs is slow)."""
        if got == want:
            return
        i = next((k for k, (g, w) in enumerate(zip(got, want)) if g != w), min(len(got), len(want)))
        self.fail(f"{what} differ at {i} of {len(got)} (want {len(want)}): got {got[i:i + 3]}, want {want[i:i + 3]}"
                  f" after {got[max(0, i - 2):i]}")


class Routines(StepsCase):
    @classmethod
    def setUpClass(cls):
        cls.image = arm_image.LinkedImage(ELF)

    def machine(self, midr, base=BASE, **values):
        m = arm_image.Machine(self.image, base)
        m.return_to = base - arm_image.PAGE
        m.map(m.return_to, arm_image.PAGE)
        m.map(TABLE, 0x4000)
        m.map(KEPT[13] - arm_image.PAGE, arm_image.PAGE)
        model = {"MIDR": midr, "SCTLR": SCTLR_OFF, "TTBCR": TTBCR, "ID_MMFR0": 3, "ID_MMFR1": 0,
                 "CTR": 0x8444c003, "TCI": [0, 0, 0x40000000]}
        model.update(values)
        m.cp15 = Cp15(model, v7=midr & 0xf0000 == 0xf0000)
        return m

    def run_op(self, m, op, deferred=False, start=START, end=END, step_limit=50000):
        regs = {0: start, 1: end, 4: KERNEL | deferred, **KEPT}
        m.call(m.addr(op), regs, m.return_to, step_limit=step_limit)
        kept = dict(KEPT)
        if op == "memctl_enable":
            del kept[10]
        self.assertEqual({n: m.r(n) for n in [4, *kept]}, {4: KERNEL | deferred, **kept}, "registers kept")
        self.assertEqual(m.cp15.unknown, [], "reads of registers the routine has no business with")
        return m.cp15.log

    def test_every_row_and_operation(self):
        for row, midr, enable, disable, clean in ROWS:
            for op, routine, sctlr in (("memctl_enable", enable, SCTLR_OFF), ("memctl_disable", disable, SCTLR_ON),
                                       ("memctl_clean", clean, SCTLR_OFF)):
                for deferred in (False, True) if op == "memctl_clean" else (False,):
                    with self.subTest(row=row, op=op, deferred=deferred):
                        m = self.machine(midr, SCTLR=sctlr)
                        log = self.run_op(m, op, deferred)
                        if routine is RET:
                            want = []
                        elif op == "memctl_enable":
                            want = ENABLE[routine]()
                        elif op == "memctl_disable":
                            want = DISABLE[routine]
                        else:
                            want = CLEAN[routine][deferred]
                        self.assert_steps(log, want)
                        if op == "memctl_enable" and ("TTBR0", TABLE) in want:
                            self.assert_map(m, 0x0e if routine == "memctl_v7_enable" else 0x1e)

    def assert_map(self, m, attr):
        """A few entries of the section map: the running code's, the window's, another."""
        table = m.read_words(TABLE, 4096)
        code = m.addr("memctl_build_section_map") >> 20
        window = TABLE >> 20
        self.assertEqual(table[code], (code << 20) | 0xc04 | attr, "running code's section")
        self.assertEqual(table[window + 1], ((window + 1) << 20) | 0xc02 | attr, "window section")
        self.assertEqual(table[0x900], 0x90000c12, "section outside the window")

    def test_v7_enable_variants(self):
        cases = [
            ("no VMSA: caches on, MMU untouched", {"ID_MMFR0": 0}, v7_enable_steps(SCTLR_OFF, vmsa=False)),
            ("CP15BEN already set", {"SCTLR": SCTLR_OFF | 0x20}, v7_enable_steps(SCTLR_OFF | 0x20, cp15ben=True)),
            # Any non-zero VMSA field counts: 1 (implementation defined) and 5 (with LPAE).
            ("ID_MMFR0 VMSA field 1", {"ID_MMFR0": 1}, v7_enable_steps(SCTLR_OFF)),
            ("ID_MMFR0 VMSA field 5", {"ID_MMFR0": 0x10101105}, v7_enable_steps(SCTLR_OFF)),
        ]
        # The image in the topmost section: the map's last entry is skipped there, the rest
        # as anywhere else.
        cases.append(("image in the topmost section", {"base": 0xfff00000}, v7_enable_steps(SCTLR_OFF)))
        for name, values, want in cases:
            with self.subTest(name):
                m = self.machine(0x413fc090, **values)
                writes = m.watch_writes()
                self.assert_steps(self.run_op(m, "memctl_enable"), want)
                if not values.get("ID_MMFR0", 3):
                    self.assertEqual(writes, [], "no section map without a VMSA")

    def test_v7_clean_ranges(self):
        cases = [
            ("Harvard whole-cache operations", {"ID_MMFR1": 0x10000}, START, END, v7_clean_steps([], False, True)),
            ("0x80008000-0x80e00000", {}, 0x80008000, 0x80e00000, v7_clean_steps(range(0x80008000, 0x80e00000, LINE), False)),
            ("across 0x80000000", {}, 0x7ff00000, 0x80100000, v7_clean_steps(range(0x7ff00000, 0x80100000, LINE), False)),
            ("unaligned ends", {}, 0x7fffff81, 0x80000041, v7_clean_steps(range(0x7fffff80, 0x80000080, LINE), False)),
            ("32-byte lines (DminLine 3)", {"CTR": 0x83338003}, 0x80000010, 0x80000101,
             v7_clean_steps(range(0x80000000, 0x80000120, 32), False)),
            ("start = end = 0x1001", {}, 0x1001, 0x1001, v7_clean_steps([0x1000], False)),
            ("start = end = 0x1000", {}, 0x1000, 0x1000, v7_clean_steps([], False)),
            # The last lines of the address space: the walk stops there instead of wrapping;
            # an end of 0 is the end of the address space, so the range is cleaned exactly.
            ("up to 0xffffffff", {}, 0xffffff80, 0xffffffff, v7_clean_steps([0xffffff80, 0xffffffc0], False)),
            ("range ending at 4 GiB (end 0)", {}, 0xffffff00, 0, v7_clean_steps(range(0xffffff00, 1 << 32, LINE), False)),
        ]
        for name, values, start, end, want in cases:
            with self.subTest(name):
                m = self.machine(0x413fc090, **values)
                self.assert_steps(self.run_op(m, "memctl_clean", start=start, end=end, step_limit=2000000), want)

    def test_v7_barriers_in_hyp_mode(self):
        # HYP mode with HSCTLR.CP15BEN clear (the firmware's HYP tables on): the barriers of
        # the clean and disable must not be undefined there.
        for hsctlr in (0x30c51878 & ~0x20, 0x30c51878):
            with self.subTest(hsctlr=hex(hsctlr)):
                m = self.machine(0x413fc090, HSCTLR=hsctlr, SCTLR=SCTLR_OFF)
                m.cp15.mode = arm_image.MODE_HYP
                clean = self.run_op(m, "memctl_clean")
                disable = self.run_op(m, "memctl_disable")
                self.assertNotIn("UNDEFINED", [name for name, _ in clean + disable])
                if not hsctlr & 0x20:
                    self.assertEqual(clean[:2], [("HSCTLR", hsctlr | 0x20), ("ISB", 0)])

    def test_v4_clean_by_reading(self):
        # Reads from the routine's own 64-byte boundary: 64 KB by 32 bytes when CTR reads as
        # MIDR; with CTR size bits 20:18 = 5, M set and line bits 13:12 = 2: 0xc000 by 32.
        routine = self.image.sym("memctl_v4_clean") + BASE
        for name, ctr, size, line in (("no cache type register", None, 0x10000, 32),
                                      ("size 5, M set", (5 << 18) | 0x4000 | (2 << 12), 0xc000, 32),
                                      ("size 3, line 1", (3 << 18) | (1 << 12), 0x2000, 16)):
            with self.subTest(name):
                m = self.machine(0x4401a11b, CTR=0x4401a11b if ctr is None else ctr)
                reads = []
                m.uc.hook_add(UC_HOOK_MEM_READ, lambda uc, access, a, n, v, _: reads.append(a))

                def step(pc, m=m):
                    if pc == m.addr("memctl_v4_clean"):
                        del reads[:]
                m.on_step = step
                m.map(routine & ~0x3f, size)
                self.run_op(m, "memctl_clean")
                first = routine & ~0x3f
                self.assert_steps(reads, list(range(first, first + size, line)), "addresses read")


UEFI_TREE, UEFI_TREE_SIZE = 0x48000000, 0x1234


class UefiEntry(StepsCase):
    """uefi_unpack_entry on an ARMv7 core, up to common_unpack_path: the clean of the end of
    the road, the tree clean, the mode's controls and what it hands to the common path."""

    @classmethod
    def setUpClass(cls):
        cls.image = arm_image.LinkedImage(ELF)

    def enter(self, mode, mmu_on):
        m = arm_image.Machine(self.image, BASE)
        m.map(BASE, self.image.sym("boot_stack_top") + 0x10000)
        model = {"MIDR": 0x413fc0f0, "SCTLR": 0x00c50058 | (1 if mmu_on and mode != 0x1a else 0),
                 "HSCTLR": 0x70c51878 & ~0x20 | (1 if mmu_on else 0), "ID_MMFR0": 3, "ID_MMFR1": 0,
                 "CTR": 0x8444c003, "HDCR": 0xffffffe6, "MPIDR": 0x80000000, "ID_PFR1": 0x00011001}
        m.cp15 = Cp15(model, mode=mode)
        m.uc.reg_write(UC_ARM_REG_CPSR, 0x0d3)  # A clear: the drop from HYP must set it
        end = m.addr("common_unpack_path")
        m.stops[end] = "common_unpack_path"
        m.call(m.addr("uefi_unpack_entry"), {0: KERNEL, 1: UEFI_TREE, 2: UEFI_TREE_SIZE}, end,
               step_limit=400000)
        self.assertEqual(m.pc(), end)
        self.assertEqual(m.cp15.unknown, [])
        return m

    def lines(self, start, end):
        return [("DCCIMVAC", a) for a in range(start & ~63, end, 64)]

    def test_hyp_with_the_hyp_mmu_off(self):
        # The HYP service installed, HYP left for SVC with I, F and A masked, then SPSR = the
        # HYP mode field alone, caches_deferred set: the tree clean does no data-cache work.
        m = self.enter(0x1a, False)
        log = m.cp15.log
        names = [n for n, _ in log]
        self.assertNotIn("UNDEFINED", names)
        k = names.index("ERET")
        setup = [n for n in names[:k] if n in ("HVBAR", "HCR", "HCPTR", "HSTR", "HSCTLR", "HDCR", "VPIDR", "VMPIDR")]
        self.assertEqual(setup[-8:], ["HVBAR", "HCR", "HCPTR", "HSTR", "HSCTLR", "HDCR", "VPIDR", "VMPIDR"])
        self.assertIn(("HVBAR", m.addr("hyp_service_vectors")), log[:k])
        self.assertEqual(log[k][1] & 0x1ff, 0x1d3, "SVC mode with I, F and A masked")
        tail = [("SCTLR", log[k + 1][1]), ("ISB", 0)] if names[k + 1] == "SCTLR" else []
        self.assertEqual(log[k + 1:], tail + [("CP15DSB", 0), ("ICIALLU", 0), ("CP15DSB", 0), ("CP15ISB", 0)])
        self.assertEqual((m.r(4), m.r(7), m.r(8)), (KERNEL | 1, 0xffffffff, UEFI_TREE))
        self.assertEqual(m.uc.reg_read(UC_ARM_REG_SPSR), 0x1a, "SPSR: the HYP mode field alone")

    def test_states(self):
        road = (BASE + self.image.sym("memctl_enable"), BASE + self.image.sym("uefi_unpack_entry_end"))
        tail = [("CP15DSB", 0), ("ICIALLU", 0), ("CP15DSB", 0), ("CP15ISB", 0)]
        tree_end = UEFI_TREE + UEFI_TREE_SIZE
        for name, mode, mmu_on in (("SVC, MMU off", 0x13, False), ("SVC, MMU on", 0x13, True),
                                   ("HYP, HYP MMU on", 0x1a, True)):
            with self.subTest(name):
                m = self.enter(mode, mmu_on)
                log = [e for e in m.cp15.log if e[0] != "UNDEFINED"]
                self.assertNotIn("UNDEFINED", [e[0] for e in m.cp15.log])
                control = "HSCTLR" if mode == 0x1a else "SCTLR"
                first = m.cp15.log[0]
                self.assertEqual(first[0], control, "CP15BEN set first, in the mode's own control register")
                # The end of the road's code, by lines, while caches_deferred is still clear.
                k = log.index(("CP15DSB", 0))
                self.assert_steps(log[2:k], self.lines(*road))
                rest = log[k + 4:]
                deferred = not mmu_on
                if mode == 0x1a:
                    hsctlr = (0x70c51878 | 0x20 | 1) & ~0x40000000
                    self.assertEqual(rest[:3], [("HSCTLR", hsctlr), ("HVBAR", m.addr("hyp_handoff_vectors")),
                                                ("ISB", 0)])
                    rest = rest[3:]
                # The tree clean: no data-cache work while caches_deferred is set.
                self.assert_steps(rest, ([] if deferred else self.lines(UEFI_TREE, tree_end)) + tail)
                self.assertEqual((m.r(4), m.r(7), m.r(8), m.r(13)),
                                 (KERNEL | deferred, 0xffffffff, UEFI_TREE, m.addr("boot_stack_top")))
                self.assertEqual(m.uc.reg_read(UC_ARM_REG_SPSR) & 0x1f, mode, "SPSR = the CPSR at entry")


if __name__ == "__main__":
    unittest.main()
