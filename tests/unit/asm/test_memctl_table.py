"""The image's real processor-table dispatch and section-map builder, run in unicorn, and
the layout of the table and of the MMU commit block (the routines the slots lead to:
test_memctl_routines.py).

test_memctl_table.py --elf IMAGE.elf [unittest options]
"""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import arm_image  # noqa: E402

ELF = arm_image.elf_from_argv(sys.argv)

RET = None
V4MMU = ("memctl_v4mmu_enable", "memctl_v4mmu_disable")
# Row number, match value, mask, enable, disable and clean routine (RET: returns at once).
CPU_ROWS = [
    (1, 0x41000000, 0xff00f000, RET, RET, RET),
    (2, 0x41007000, 0xfff8fe00, RET, RET, RET),
    (3, 0x41807200, 0xffffff00, *V4MMU, RET),
    (4, 0x41007400, 0xff00ff00, "memctl_v3mpu_enable", "memctl_v3mpu_disable", "memctl_v3_clean"),
    (5, 0x41009400, 0xff00ff00, "memctl_v4mpu_enable", "memctl_v4mpu_disable", "memctl_v4mpu_clean"),
    (6, 0x41069260, 0xff0ffff0, *V4MMU, "memctl_v5tej_clean"),
    (7, 0x00007000, 0x0000f000, RET, RET, RET),
    (8, 0x4401a100, 0xffffffe0, *V4MMU, "memctl_v4_clean"),
    (9, 0x6901b110, 0xfffffff0, *V4MMU, "memctl_v4_clean"),
    (10, 0x56056900, 0xffffff00, *V4MMU, "memctl_v4_clean"),
    (11, 0x56158000, 0xfffff000, *V4MMU, "memctl_v5tej_clean"),
    (12, 0x56050000, 0xff0f0000, *V4MMU, "memctl_v5tej_clean"),
    (13, 0x66015261, 0xff01fff1, "memctl_fa526_enable", "memctl_v4mmu_disable", "memctl_fa526_clean"),
    (14, 0x00020000, 0x000f0000, *V4MMU, "memctl_v4_clean"),
    (15, 0x00050000, 0x000f0000, *V4MMU, "memctl_v4_clean"),
    (16, 0x00060000, 0x000f0000, *V4MMU, "memctl_v5tej_clean"),
    (17, 0x0007b000, 0x000ff000, "memctl_v6_enable", "memctl_v4mmu_disable", "memctl_v6_clean"),
    (18, 0x000f0000, 0x000f0000, "memctl_v7_enable", "memctl_v7_disable", "memctl_v7_clean"),
    (19, 0x00000000, 0x00000000, RET, RET, RET),
]
ROW_SIZE = 20
MOV_PC_LR = 0xe1a0f00e
# Operation entry, and the column of its slot in a row.
# r0, r1 (the clean's range) and r4 (the kernel address, caches_deferred set) at the call.
PASSED = (0x80008000, 0x80300000, 0x80008001)
OPERATIONS = [("memctl_enable", 3, 8), ("memctl_disable", 4, 12), ("memctl_clean", 5, 16)]


def expected_row(midr):
    return next(row for row in CPU_ROWS if (midr ^ row[1]) & row[2] == 0)


class Dispatch(unittest.TestCase):
    """memctl_enable/disable/clean walk the real table: the slot executed and where it leads."""

    @classmethod
    def setUpClass(cls):
        cls.image = arm_image.LinkedImage(ELF)
        # Twice: low in RAM and in the topmost section, since the table is found PC-relatively.
        cls.machines = []
        for base in (0x40010000, 0xfff00000):
            m = arm_image.Machine(cls.image, base)
            m.return_to = base - arm_image.PAGE
            m.map(m.return_to, arm_image.PAGE)
            m.table = m.addr("memctl_cpu_table")
            m.on_step = cls._stop_after_slot(m)
            cls.machines.append(m)

    @staticmethod
    def _stop_after_slot(m):
        def step(pc):
            if m.slot is not None:
                m.target = pc
                m.passed = (m.r(0), m.r(1), m.r(4))
                m.uc.emu_stop()
            elif m.table <= pc < m.table + ROW_SIZE * len(CPU_ROWS):
                m.slot = pc
        return step

    def run_operation(self, m, op, midr):
        m.midr, m.slot, m.target = midr, None, None
        m.call(m.addr(op), dict(zip((0, 1, 4), PASSED)), m.return_to, step_limit=1000)
        self.assertIsNotNone(m.slot, f"{op} with MIDR {midr:#010x} executed no slot")
        if m.target is None and m.pc() == m.return_to:
            m.target, m.passed = m.return_to, (m.r(0), m.r(1), m.r(4))
        self.assertEqual(m.passed, PASSED, "the range and the kernel address reach the routine")
        offset = m.slot - m.table
        return offset // ROW_SIZE + 1, offset % ROW_SIZE, m.target

    def check(self, midr, row=None):
        want = expected_row(midr)
        if row is not None:
            self.assertEqual(want[0], row, f"test table: MIDR {midr:#010x}")
        for m in self.machines:
            for op, column, slot_offset in OPERATIONS:
                with self.subTest(base=hex(m.base), op=op, midr=hex(midr)):
                    got_row, got_offset, target = self.run_operation(m, op, midr)
                    self.assertEqual((got_row, got_offset), (want[0], slot_offset))
                    routine = want[column]
                    if routine is RET:
                        self.assertEqual(target, m.return_to, "slot should return at once")
                    else:
                        self.assertEqual(self.image.names_at.get(target - m.base), routine)

    def test_table_words(self):
        table = self.image.sym("memctl_cpu_table")
        words = [(self.image.word(table + 20 * i), self.image.word(table + 20 * i + 4)) for i in range(len(CPU_ROWS))]
        self.assertEqual(words, [(r[1], r[2]) for r in CPU_ROWS])

    def test_table_follows_the_dispatch_loop(self):
        distance = self.image.sym("memctl_cpu_table") - self.image.sym("memctl_dispatch")
        self.assertTrue(0 < distance <= 0x40, f"memctl_cpu_table lies {distance:#x} from memctl_dispatch")

    def test_slot_words(self):
        """Each slot is mov pc, lr or a plain branch to its routine."""
        table = self.image.sym("memctl_cpu_table")
        for row in CPU_ROWS:
            for column, slot_offset in ((3, 8), (4, 12), (5, 16)):
                here = table + ROW_SIZE * (row[0] - 1) + slot_offset
                word = self.image.word(here)
                with self.subTest(row=row[0], slot=slot_offset):
                    if row[column] is RET:
                        self.assertEqual(word, MOV_PC_LR)
                    else:
                        offset = (word & 0xffffff) - (1 << 24 if word & 0x800000 else 0)
                        self.assertEqual(word >> 24, 0xea, "not an unconditional branch")
                        self.assertEqual(here + 8 + 4 * offset, self.image.sym(row[column]))

    def test_identified_processors(self):
        cases = [
            (0x41069265, 6),   # ARM926: row 6, not row 16
            (0x413fc090, 18),  # Cortex-A9
            (0x69057000, 7),   # bits 15:12 = 7 stop at row 7 before row 15
            (0, 19),
            (0x41007100, 2), (0x41807400, 4), (0x41059461, 5), (0x4401a11b, 8), (0x6901b119, 9),
            (0x56056930, 10), (0x56158120, 11), (0x56251310, 12), (0x54029252, 14), (0x69054117, 15),
            (0x4106a262, 16), (0x4117b363, 17), (0x410fb767, 18), (0x410fc075, 18), (0x411fc153, 18),
        ]
        for midr, row in cases:
            self.check(midr, row)

    def test_each_row_matches_its_value(self):
        for row in CPU_ROWS:
            self.check(row[1], row[0])

    def test_one_masked_bit_off_misses_the_row(self):
        for row in CPU_ROWS:
            for bit in range(32):
                if row[2] >> bit & 1:
                    midr = row[1] ^ (1 << bit)
                    self.assertNotEqual(expected_row(midr)[0], row[0])
                    self.check(midr)


SECT_WINDOW, SECT_CODE, SECT_NONCACHED = 0xc02, 0xc04, 0xc12
V4_ATTR, V7_ATTR = 0x1e, 0x0e


class SectionMap(unittest.TestCase):
    """memctl_build_section_map at chosen load addresses: the table it returns and writes."""

    @classmethod
    def setUpClass(cls):
        cls.image = arm_image.LinkedImage(ELF)
        cls.routine = cls.image.sym("memctl_build_section_map")
        cls.text_end = cls.image.sym("text_code_end")

    def build(self, base, kernel, attr):
        m = arm_image.Machine(self.image, base)
        table = ((kernel - 0x4000) & 0xffffffff) & ~0x3fff
        # The table with a guard page on each side: a stray store is seen, not lost.
        m.map(table - arm_image.PAGE, 0x4000 + 2 * arm_image.PAGE)
        return_to = (base - arm_image.PAGE) & 0xffffffff
        m.map(return_to, arm_image.PAGE)
        writes = m.watch_writes()
        kept = {4: kernel, 7: 0x7777, 8: 0x8888, 9: 0x9999, 10: 0xaaaa, 13: 0x5555}
        m.call(m.addr("memctl_build_section_map"), {0: attr, **kept}, return_to)
        self.assertEqual({n: m.r(n) for n in kept}, kept, "registers the contract keeps")
        self.assertEqual(m.r(0), table, "returned table address")
        self.assertEqual([w for w in writes if not (table <= w[0] and w[0] + w[1] <= table + 0x4000)], [],
                         "stores outside the table")
        return m.read_words(table, 4096)

    def code_sections(self, base):
        """Sections that hold the image's code at this base, and the running code's two."""
        first, last = base >> 20, (base + self.text_end - 1) >> 20
        running = (base + self.routine) >> 20
        return set(range(first, last + 1)) | {s for s in (running, running + 1) if s < 4096}

    def expected(self, base, kernel, attr):
        t = ((kernel - 0x4000) & 0xffffffff) & ~0x3fff
        w = t & ~0x3ffff
        e = (w + 0x10000000) & 0xffffffff
        entries = [(i << 20) | (SECT_WINDOW | attr if w <= i << 20 < e else SECT_NONCACHED) for i in range(4096)]
        for s in self.code_sections(base):
            entries[s] = (s << 20) | SECT_CODE | attr
        return entries

    def assert_entries(self, got, want):
        """Compares two maps by entry; a plain list comparison would diff 4096 words."""
        wrong = [f"entry {i:#x}: {g:#010x}, want {w:#010x}" for i, (g, w) in enumerate(zip(got, want)) if g != w]
        self.assertEqual(wrong[:8], [], f"{len(wrong)} entries differ")

    def test_examples(self):
        # Load base, kernel address, and the sections (by base) that make up the window.
        cases = [
            (0x40010000, 0x80008000, range(0x800, 0x900)),
            (0x40010000, 0x80048000, range(0x801, 0x901)),
            (0x40010000, 0xf0008000, range(0)),
            # The low bits of the kernel address are ignored.
            (0x40010000, 0x8000a001, range(0x800, 0x900)),
        ]
        for base, kernel, window in cases:
            for attr in (V4_ATTR, V7_ATTR):
                with self.subTest(base=hex(base), kernel=hex(kernel), attr=hex(attr)):
                    got = self.build(base, kernel, attr)
                    self.assertEqual(got[0], 0x00000c12)
                    code = self.code_sections(base)
                    self.assertEqual(code, {0x400, 0x401})
                    cached = {i for i, v in enumerate(got) if v & 0xc == 0xc}
                    self.assertEqual(cached, set(window) | code)
                    for s in code:
                        self.assertEqual(got[s], (s << 20) | 0xc04 | attr)
                    self.assert_entries(got, self.expected(base, kernel, attr))
                    if kernel == 0x80008000 and attr == V7_ATTR:
                        # A window on a 256 MB boundary, spelled out.
                        self.assertEqual([got[i] for i in (0x800, 0x8ff, 0x900)],
                                         [0x80000c0e, 0x8ff00c0e, 0x90000c12])

    def test_running_code_in_topmost_section(self):
        for attr in (V4_ATTR, V7_ATTR):
            with self.subTest(attr=hex(attr)):
                got = self.build(0xfff00000, 0x80008000, attr)
                self.assertEqual(got[0xfff], 0xfff00000 | 0xc04 | attr)
                self.assertEqual(got[0], 0xc12)
                self.assert_entries(got, self.expected(0xfff00000, 0x80008000, attr))

    def test_image_code_executable_with_v7_attribute(self):
        # The window lies far from the image, and the image straddles a section boundary:
        # its start (boot_main's section too) lies in the section below the running code's.
        for routine_at, kernel in ((0x60000100, 0x40008000), (0x60000100, 0xf0008000), (0x44100010, 0x50008000)):
            base = routine_at - self.routine
            self.assertLess((base + self.image.sym("boot_main")) >> 20, routine_at >> 20,
                            "boot_main is not below the section boundary")
            with self.subTest(routine_at=hex(routine_at), kernel=hex(kernel)):
                got = self.build(base, kernel, V7_ATTR)
                for s in range(base >> 20, ((base + self.text_end - 1) >> 20) + 1):
                    self.assertEqual(got[s] & 0x1f, 0x0e, f"section {s << 20:#x} is not executable and cacheable")
                    self.assertEqual(got[s] & ~0x1f, (s << 20) | 0xc00)
                self.assert_entries(got, self.expected(base, kernel, V7_ATTR))


class CommitBlock(unittest.TestCase):
    """memctl_mmu_commit: the SCTLR write, its read-back and the return lie in one 32-byte
    block, reached by a branch over no-operation fill."""

    def test_layout(self):
        image = arm_image.LinkedImage(ELF)
        start = image.sym("memctl_mmu_commit")
        words = list(struct.unpack_from(f"<{image.sizes['memctl_mmu_commit'] // 4}I", image.bytes, start))
        self.assertIn(0xee010f10, words, "no SCTLR write from r0")  # mcr p15, 0, r0, c1, c0, 0
        k = words.index(0xee010f10)
        at = start + 4 * k
        self.assertTrue(at % 32 == 0 and at // 32 == (at + 8) // 32, "the block does not start on 32 bytes")
        # write, read-back, sub pc, lr, r0, lsr #32
        self.assertEqual(words[k + 1:k + 3], [0xee110f10, 0xe04ef020])
        branch = next(i for i, w in enumerate(words) if w >> 24 == 0xea)
        self.assertEqual(set(words[branch + 1:k]) - {0xe1a00000}, set(), "the fill is not no-operations")


if __name__ == "__main__":
    unittest.main()
