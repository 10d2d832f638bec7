"""The image's own ARM build of dt_ram_start and libfdt, run in unicorn over dtc-compiled
trees: as early in the road as it really runs, with the global offset table not yet fixed
up (a global reached through it would point at unmapped memory) and the MMU off (where an
unaligned load faults; unicorn does not check alignment, so a hook does).

test_ram_start_arm.py --elf IMAGE.elf [unittest options]
"""
import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import arm_image  # noqa: E402
from unicorn import UC_HOOK_MEM_READ, UC_HOOK_MEM_WRITE  # noqa: E402

ELF = arm_image.elf_from_argv(sys.argv)

BASE = 0x40010000
STACK = 0x40200000
TREE = 0x48000000


def dtb(source):
    return subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", "-", "-"], input=b"/dts-v1/;\n" + source.encode(),
                          capture_output=True, check=True).stdout


def memory_tree(cells, reg, extra=""):
    return dtb(f"""/ {{ #address-cells = <{cells}>; #size-cells = <{cells}>; {extra}
    memory@0 {{ device_type = "memory"; reg = <{reg}>; }}; }};""")


class RamStartOnArm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = arm_image.LinkedImage(ELF)

    def run_check(self, guess, tree_bytes, tree_at=TREE):
        m = arm_image.Machine(self.image, BASE)
        m.map(STACK - 0x1000, 0x1000)
        m.map(TREE, 0x10000)
        m.uc.mem_write(TREE, tree_bytes)
        return_to = BASE - arm_image.PAGE
        m.map(return_to, arm_image.PAGE)
        misaligned, stray = [], []
        m.uc.hook_add(UC_HOOK_MEM_READ,
                      lambda uc, acc, a, size, v, ud: misaligned.append((hex(a), size)) if a % size else None)
        m.uc.hook_add(UC_HOOK_MEM_WRITE,
                      lambda uc, acc, a, size, v, ud: None if STACK - 0x1000 <= a < STACK else stray.append(hex(a)))
        m.call(m.addr("dt_ram_start"), {0: guess, 1: tree_at, 13: STACK}, return_to)
        self.assertEqual(misaligned, [], "unaligned loads")
        self.assertEqual(stray, [], "stores outside the stack")
        self.assertEqual(m.r(13), STACK)
        return m.r(0)

    def test_trees(self):
        cases = [
            ("two cells, guess inside", 0x40000000, memory_tree(2, "0 0x40000000 0 0x10000000"), 0x40000000),
            ("two cells, guess below", 0x38000000, memory_tree(2, "0 0x40100000 0 0x10000000"), 0x40200000),
            ("two cells, region above 4 GB skipped", 0,
             memory_tree(2, "1 0 0 0x40000000 0 0x80000000 1 0"), 0x80000000),
            ("one cell, rounded up", 0x78000000, memory_tree(1, "0x80100000 0x100000"), 0x80200000),
            ("usable range", 0x80000000,
             memory_tree(1, "0x80000000 0x40000000", 'chosen { zalix,usable-memory-range = <0x90000000 0x10000000>; };'),
             0x90000000),
            ("base past the last 2 MB boundary", 0x78000000, memory_tree(1, "0xfff00000 0x100000"), 0x78000000),
            ("device_type without NUL", 0x78000000,
             dtb('/ { #address-cells = <1>; #size-cells = <1>; '
                 'memory@0 { device_type = [6d 65 6d 6f 72 79]; reg = <0x80000000 0x100000>; }; };'),
             0x78000000),
        ]
        for name, guess, tree, want in cases:
            with self.subTest(name):
                self.assertEqual(self.run_check(guess, tree), want)

    def test_no_tree(self):
        tags = struct.pack("<11I", 5, 0x54410001, 0, 0x1000, 0, 4, 0x54410002, 0x10000000, 0x40000000, 0, 0)
        self.assertEqual(self.run_check(0x40000000, tags), 0x40000000)
        self.assertEqual(self.run_check(0x40000000, b"", tree_at=0), 0x40000000)


if __name__ == "__main__":
    unittest.main()
