"""The start-up road's placement decisions, run from boot_main in unicorn: the RAM-start
guess, when the caches go on, whether the image moves, and where its copy lands; and the
code layout a self-move and the UEFI entry rely on.

The routines the road calls are answered by stubs that record their inputs: dt_ram_start
hands back the RAM start of each case, the memory-system and HYP calls return at once.
The run ends where the road reaches common_unpack_path.

test_boot_placement.py --elf IMAGE.elf [unittest options]
"""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import arm_image  # noqa: E402
from unicorn import UC_HOOK_MEM_WRITE  # noqa: E402
from unicorn.arm_const import UC_ARM_REG_CPSR, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_SPSR  # noqa: E402

ELF = arm_image.elf_from_argv(sys.argv)

RAM = 0x40000000
RAM_SIZE = 0x4000000
MACHINE_TYPE = 0x183
TREE = 0x48000000
STUBS = ("hyp_service_setup", "dt_ram_start", "memctl_enable", "memctl_clean", "hyp_call_set_vector_base")


class Road:
    """One run of the road from boot_main with the image at base."""

    def __init__(self, image, base, ram_start, unpacked_size, hyp=False):
        self.image = image
        m = self.m = arm_image.Machine(image, base)
        m.map(ram_start, RAM_SIZE)
        m.map(base, image.sym("boot_stack_top") + 0x10000)
        m.uc.mem_write(m.addr("payload_size_word"), struct.pack("<I", unpacked_size))
        self.original = bytes(m.uc.mem_read(base, image.sym("image_end")))
        self.ram_start, self.hyp = ram_start, hyp
        self.copies = [base]  # load addresses the road's code has run at, in order
        self.entering = None  # the copy that the road will jump into next
        self.calls = []       # (routine, copy index, registers, stores made before the call)
        self.stores = 0
        self.stored = []      # addresses of the stores
        self.end = None
        m.on_step = self.step
        m.uc.hook_add(UC_HOOK_MEM_WRITE, self.store)
        m.uc.reg_write(UC_ARM_REG_CPSR, arm_image.CPSR_SVC)
        m.call(m.addr("boot_main"), {1: MACHINE_TYPE, 2: TREE}, 0, step_limit=100000)
        if self.end is None:
            raise AssertionError(f"the road did not reach common_unpack_path (pc {m.pc():#x})")

    def store(self, uc, access, address, size, value, _):
        self.stores += 1
        self.stored.append(address)

    def step(self, pc):
        m = self.m
        if self.entering is not None and pc == self.entering + self.image.sym("resume_after_copy"):
            self.copies.append(self.entering)
            self.entering = None
        n = len(self.copies) - 1
        name = self.image.names_at.get((pc - self.copies[n]) & 0xffffffff)
        if name == "common_unpack_path":
            self.end = (n, pc)
            m.uc.emu_stop()
        elif name in STUBS:
            regs = {r: m.r(r) for r in (0, 1, 4, 7, 8, 9, 10, 13)}
            self.calls.append((name, n, regs, self.stores))
            if name == "hyp_service_setup" and self.hyp:
                # The entry status that boot_main keeps: as if entered in HYP mode.
                m.uc.reg_write(arm_image.reg(6), (m.r(6) & ~0x1f) | 0x1a)
            elif name == "dt_ram_start":
                m.uc.reg_write(arm_image.reg(0), self.ram_start)
            elif name == "memctl_clean":
                self.entering = (self.copies[n] + regs[10]) & 0xffffffff
            m.uc.reg_write(UC_ARM_REG_PC, m.uc.reg_read(UC_ARM_REG_LR))

    def called(self, name):
        return [c[:3] for c in self.calls if c[0] == name]


class Placement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = arm_image.LinkedImage(ELF)
        s = cls.image.sym
        cls.stack_top = s("boot_stack_top")
        cls.bss_end = s("bss_end")
        cls.resume = s("resume_after_copy")
        cls.common = s("common_unpack_path")
        cls.image_end = s("image_end")
        # A kernel address just above this code defers the caches; the test lies in boot_main.
        cls.test_window = (s("boot_main"), cls.resume)

    def expect(self, base, ram_start, size):
        """What the road must decide, from its rules."""
        k = ram_start + 0x8000
        lo, hi = base + self.test_window[0], base + self.test_window[1]
        self.assertFalse(lo <= k <= hi, "case puts the kernel address next to the cache test")
        deferred = k > hi and k < base + self.bss_end + 0x100000 + 0x4000
        no_move = k >= base + self.stack_top + 0x10000 + 0x4000 or k + size <= base + self.common
        dest = None if no_move else (k + size + 0x900) & ~0xff
        return k, deferred, dest

    def run_case(self, base, ram_start, size, hyp=False):
        road = Road(self.image, base, ram_start, size, hyp)
        k, deferred, dest = self.expect(base, ram_start, size)

        (_, _, dt), = road.called("dt_ram_start")
        self.assertEqual((dt[0], dt[1], dt[13]), ((base + 0x1000) & ~0x7ffffff, TREE, base + self.stack_top),
                         "dt_ram_start: guess, tree, stack")
        enables = road.called("memctl_enable")
        self.assertEqual(len(enables), 0 if deferred else 1, "memctl_enable before the move decision")
        for _, _, regs in enables:
            self.assertEqual(regs[4], k)

        copy, pc = road.end
        final = road.m
        self.assertEqual((final.r(4), final.r(7), final.r(8)), (k | deferred, MACHINE_TYPE, TREE))
        cleans = road.called("memctl_clean")
        if dest is None:
            self.assertEqual((copy, pc, cleans), (0, base + self.common, []), "no move")
            self.assertEqual(final.r(13), base + self.stack_top)
            self.assertEqual(road.called("hyp_call_set_vector_base"), [])
            return road

        src = (base + self.resume) & ~31
        distance = dest - src
        self.assertEqual(road.copies, [base, base + distance])
        self.assertEqual((copy, pc), (1, base + distance + self.common), "re-entered in the copy, no second move")
        (_, n, regs), = cleans
        self.assertEqual((n, regs[0], regs[1], regs[4]), (0, dest, base + self.stack_top + distance, k | deferred),
                         "memctl_clean over the copy and its bss and stack")
        self.assertEqual((regs[9], regs[10]), (src, distance), "move values kept for the clean")
        length = self.image_end - (src - base)
        self.assertEqual(bytes(final.uc.mem_read(dest, length)), road.original[src - base:],
                         "the copy holds the image from the source start")
        below = [a for a in road.stored if dest - 0x1000 <= a < dest]
        self.assertEqual(below, [], "stores below the copy's start")
        self.assertEqual(final.r(13), base + distance + self.stack_top)
        vectors = road.called("hyp_call_set_vector_base")
        if hyp:
            (_, n, regs), = vectors
            self.assertEqual((n, regs[0]), (0, base + distance + self.image.sym("hyp_service_vectors")))
            stores_before = next(c[3] for c in road.calls if c[0] == "hyp_call_set_vector_base")
            self.assertEqual(stores_before, 0, "the vector base moves before the copy is made")
        else:
            self.assertEqual(vectors, [])
        return road

    def test_placements(self):
        s = self.stack_top
        cases = [
            # name, load base, RAM start from the tree, unpacked size
            ("image at the kernel address", RAM + 0x8000, RAM, 0x300000),
            # A size word with all four bytes in use: the move goes 0x2345678 + 0x900 up.
            ("image at the kernel address, 37 MB kernel", RAM + 0x8000, RAM, 0x2345678),
            ("image at RAM + 64 KB", RAM + 0x10000, RAM, 0x100000),
            ("image at the RAM start, kernel over it", RAM, RAM, 0x200000),
            ("kernel ends at common_unpack_path", RAM + 0x800000, RAM, 0x800000 + self.common - 0x8000),
            ("kernel ends past common_unpack_path", RAM + 0x800000, RAM, 0x800000 + self.common - 0x8000 + 1),
            ("kernel far above the image", RAM + 0x10000, RAM + 0x200000, 0x400000),
            # Caches deferred (the kernel lies just above the cache test) and the kernel ends
            # exactly at common_unpack_path: no move, caches_deferred does not count.
            ("deferred, kernel ends at common_unpack_path", RAM + 0x108000 - self.common + 0x40,
             RAM + 0x100000, 0x40),
            ("kernel above the arena, caches later", RAM + 0x10000, RAM + 0x100000, 0x400000),
            ("kernel at stack top + 80 KB", RAM + 0x208000 - 0x14000 - s, RAM + 0x200000, 0x400000),
            ("kernel just below stack top + 80 KB", RAM + 0x208000 - 0x14000 - s + 8, RAM + 0x200000, 0x400000),
            ("kernel at bss end + 1 MB + 16 KB", RAM + 0x208000 - 0x104000 - self.bss_end, RAM + 0x200000, 0x400000),
            ("kernel just below bss end + 1 MB + 16 KB", RAM + 0x208000 - 0x104000 - self.bss_end + 8, RAM + 0x200000,
             0x400000),
        ]
        for name, base, ram_start, size in cases:
            with self.subTest(name):
                self.run_case(base, ram_start, size)

    def test_semihosting_call_only_from_user_mode(self):
        # Entry mode -> whether boot_main first makes the call that leaves user mode.
        for mode, call in ((0x10, True), (0x11, False), (0x12, False), (0x13, False), (0x17, False),
                           (0x1b, False), (0x1f, False), (0x1a, False)):
            with self.subTest(mode=hex(mode)):
                m = arm_image.Machine(self.image, RAM + 0x10000)
                m.override("boot_main", 0xe10f6000, 0x600000c0 | mode, mask=0xffffffff)  # mrs r6, cpsr
                m.override("hyp_service_setup", 0xe10fc000, 0x600001d3, mask=0xffffffff)  # mrs r12, cpsr
                svc, = m.find("boot_main", 0xef123456, mask=0xffffffff)  # svc #0x123456
                m.stops[svc] = "svc"
                m.stops[m.addr("dt_ram_start")] = "dt_ram_start"
                m.map(RAM + 0x10000, self.image.sym("boot_stack_top") + 0x1000)
                m.call(m.addr("boot_main"), {1: MACHINE_TYPE, 2: TREE}, 0, step_limit=200)
                self.assertEqual(m.stopped_at, "svc" if call else "dt_ram_start")
                if call:
                    self.assertEqual(m.r(0), 0x17, "semihosting operation: enter SVC mode")

    def test_guess_is_the_running_code_rounded_to_128mb(self):
        # The image starts below a 128 MB boundary and its code runs above it.
        road = self.run_case(RAM + 0x8000000 - 0x800, RAM + 0x8000000, 0x100000)
        self.assertEqual(road.called("dt_ram_start")[0][2][0], RAM + 0x8000000)

    def test_hyp_vector_base_follows_the_copy_before_the_copy(self):
        for base, size in ((RAM + 0x8000, 0x300000), (RAM + 0x800000, 0x800000 + self.common - 0x8000)):
            with self.subTest(base=hex(base)):
                road = self.run_case(base, RAM, size, hyp=True)
                self.assertEqual(road.m.uc.reg_read(UC_ARM_REG_SPSR) & 0x1f, 0x1a, "entry status kept in SPSR")


class Layout(unittest.TestCase):
    """Where the road's code lies: what a self-move and the UEFI entry rely on. The vector
    alignment and the code that runs during a self-move's copy are asserted by the link
    itself (decompressor/image.ld): no image that breaks them exists to be tested here."""

    @classmethod
    def setUpClass(cls):
        cls.sym = arm_image.LinkedImage(ELF).sym

    def test_layout_words_lie_in_the_code_that_no_kernel_or_copy_overwrites(self):
        # Above common_unpack_path: a kernel that ends there without a move leaves them; and
        # less than 0x801 bytes above it: the source still reads them after its copy.
        at, end = self.sym("layout_words"), self.sym("layout_words_end")
        self.assertGreaterEqual(at, self.sym("common_unpack_path"))
        self.assertLessEqual(end - self.sym("common_unpack_path"), 0x801)

    def test_end_of_the_road_in_the_uefi_entrys_clean_order(self):
        order = ["memctl_enable", "memctl_dispatch", "memctl_cpu_table", "memctl_v4mmu_disable",
                 "memctl_v7_clean", "hyp_handoff_vectors", "jump_to_kernel", "hyp_mmu_off_and_jump",
                 "uefi_unpack_entry", "uefi_unpack_entry_end"]
        addresses = [self.sym(n) for n in order]
        self.assertEqual(addresses, sorted(addresses))
        self.assertLessEqual(self.sym("uefi_unpack_entry_end"), self.sym("hyp_service_vectors"),
                             "uefi_unpack_entry_end does not close the road's range")


ROAD_END_STUBS = ("memctl_enable", "memctl_clean", "memctl_disable", "run_unpacker",
                  "hyp_call_set_vector_base", "jump_to_kernel")
# The tail of the unpacked kernel: its last word is one that, read as the distance to the
# size word, would send the final clean's size far away.
KERNEL_TAIL = struct.pack("<II", 0x12345678, 0x40000000)


class RoadEnd:
    """common_unpack_path run from its entry with the image at base: the routines it calls
    are stubs that record their registers; run_unpacker writes a kernel of size bytes
    ending in KERNEL_TAIL at the kernel address. The run ends at jump_to_kernel or at the
    HVC that enters the kernel in HYP mode."""

    def __init__(self, image, base, kernel, size, deferred=False, spsr_mode=0x13):
        self.image, self.kernel, self.size = image, kernel, size
        m = self.m = arm_image.Machine(image, base)
        m.map(kernel, size)
        m.map(base, image.sym("boot_stack_top") + 0x10000)
        m.uc.mem_write(m.addr("payload_size_word"), struct.pack("<I", size))
        self.top = base + image.sym("boot_stack_top")
        bss = (base + image.sym("bss_start"), base + image.sym("bss_end"))
        # Leftovers the bss clear must remove, and a stack bottom it must keep within.
        m.uc.mem_write(bss[0], b"\xa5" * (self.top - bss[0]))
        self.bss = bss
        self.calls = []
        self.hvc = None
        m.on_step = self.step
        m.uc.reg_write(UC_ARM_REG_SPSR, 0x1d0 | spsr_mode)
        m.call(m.addr("common_unpack_path"), {4: kernel | deferred, 7: MACHINE_TYPE, 8: TREE, 13: self.top},
               0, step_limit=200000)
        if not self.calls or self.calls[-1][0] not in ("jump_to_kernel", "hvc"):
            raise AssertionError(f"the road did not reach the kernel (pc {m.pc():#x})")

    def step(self, pc):
        m = self.m
        name = self.image.names_at.get((pc - m.base) & 0xffffffff)
        word = struct.unpack("<I", m.uc.mem_read(pc, 4))[0]
        if word == 0xe1400070:  # hvc #0
            self.calls.append(("hvc", {r: m.r(r) for r in (0, 1, 4, 7, 8)}))
            m.uc.emu_stop()
        elif name in ROAD_END_STUBS:
            self.calls.append((name, {r: m.r(r) for r in (0, 1, 2, 4, 7, 8, 13)}))
            if name == "jump_to_kernel":
                m.uc.emu_stop()
                return
            if name == "run_unpacker":
                body = bytes((i * 7) & 0xff for i in range(self.size - len(KERNEL_TAIL)))
                m.uc.mem_write(self.kernel, body + KERNEL_TAIL)
            m.uc.reg_write(UC_ARM_REG_PC, m.uc.reg_read(UC_ARM_REG_LR))


class CommonPath(unittest.TestCase):
    """The end of the road from common_unpack_path: the global offset table fixed up, the
    bss cleared, the caches on when deferred, the unpacker's arguments, the final clean of
    exactly the kernel's range (also when the kernel ends at common_unpack_path and its last
    word is not zero), the caches off and the hand-off."""

    @classmethod
    def setUpClass(cls):
        cls.image = arm_image.LinkedImage(ELF)

    def run_road(self, base, kernel, size, **kw):
        road = RoadEnd(self.image, base, kernel, size, **kw)
        names = [c[0] for c in road.calls]
        return road, names, {c[0]: c[1] for c in road.calls}

    def test_kernel_range_clean_and_order(self):
        common = self.image.sym("common_unpack_path")
        cases = [
            # name, image base, kernel address, unpacked size
            ("kernel ends at common_unpack_path", 0x40100000, 0x40008000, 0xf8000 + common),
            ("kernel far above the image", 0x40010000, 0x40208000, 0x123455),
            ("image at its link address", 0, 0x108000, 0x20000),
        ]
        for name, base, kernel, size in cases:
            for deferred in (False, True):
                with self.subTest(name, deferred=deferred):
                    road, names, calls = self.run_road(base, kernel, size, deferred=deferred)
                    want = (["memctl_enable"] if deferred else []) + [
                        "run_unpacker", "memctl_clean", "memctl_disable", "jump_to_kernel"]
                    self.assertEqual(names, want)
                    if deferred:
                        self.assertEqual(calls["memctl_enable"][4], kernel, "caches_deferred cleared first")
                    top = road.top
                    self.assertEqual([calls["run_unpacker"][r] for r in (0, 1, 2)], [kernel, top, top + 0x10000])
                    clean = calls["memctl_clean"]
                    self.assertEqual((clean[0], clean[1]), (kernel, kernel + size), "the kernel's range")
                    self.assertEqual(bytes(road.m.uc.mem_read(kernel + size - 8, 8)), KERNEL_TAIL)
                    jump = calls["jump_to_kernel"]
                    self.assertEqual((jump[4], jump[7], jump[8], jump[13]), (kernel, MACHINE_TYPE, TREE, top))

    def test_global_offset_table_and_bss(self):
        img = self.image
        got = [img.word(a) for a in range(img.sym("got_start"), img.sym("got_end"), 4)]
        for base in (0, 0x40100000, 0xfff00000 - 0x20000):
            with self.subTest(base=hex(base)):
                road, _, _ = self.run_road(base, 0x10008000 if base else 0x8000, 0x1000)
                m = road.m
                now = m.read_words(base + img.sym("got_start"), len(got))
                self.assertEqual(now, [(w + base) & 0xffffffff for w in got], "entries moved by the load offset")
                lo, hi = road.bss
                self.assertEqual(bytes(m.uc.mem_read(lo, hi - lo)), bytes(hi - lo), "bss cleared")
                # 16 bytes per step: at most 12 bytes past the bss end, none with a bss of 16n bytes.
                over = (16 - (hi - lo) % 16) % 16
                after = bytes(m.uc.mem_read(hi, 16))
                self.assertEqual(after, bytes(over) + b"\xa5" * (16 - over), "stack bottom beyond the clear")

    def test_hand_off_through_hyp_mode(self):
        road, names, calls = self.run_road(0x40010000, 0x40208000, 0x1000, spsr_mode=0x1a)
        self.assertEqual(names, ["run_unpacker", "memctl_clean", "memctl_disable", "hyp_call_set_vector_base", "hvc"])
        self.assertEqual(calls["hyp_call_set_vector_base"][0], road.m.addr("hyp_handoff_vectors"))
        self.assertEqual([calls["hvc"][r] for r in (4, 7, 8)], [0x40208000, MACHINE_TYPE, TREE])


if __name__ == "__main__":
    unittest.main()
