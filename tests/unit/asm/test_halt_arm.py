"""The image's own halts, run in unicorn: the texts halt_with_message, halt_divide_by_zero
and halt_buffer_overflow hand to boot_text_out (read from the image, in order), and the
endless loop they end in, which changes no register; and the unpack driver's texts as the
image carries them.

test_halt_arm.py --elf IMAGE.elf [unittest options]
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import arm_image  # noqa: E402
from unicorn.arm_const import UC_ARM_REG_CPSR, UC_ARM_REG_LR, UC_ARM_REG_PC  # noqa: E402

ELF = arm_image.elf_from_argv(sys.argv)
BASE = 0x40010000
MESSAGE = 0x40300000


class Halts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = arm_image.LinkedImage(ELF)

    def halt(self, routine, text=None):
        """The texts given to boot_text_out and the registers once the routine loops."""
        m = arm_image.Machine(self.image, BASE)
        m.map(BASE, self.image.sym("boot_stack_top") + 0x10000)
        m.map(MESSAGE, arm_image.PAGE)
        if text is not None:
            m.uc.mem_write(MESSAGE, text + b"\0")
        texts, seen = [], []
        out = m.addr("boot_text_out")

        def step(pc):
            if pc == out:
                raw = bytes(m.uc.mem_read(m.r(0), 256))
                texts.append(raw[:raw.index(0)].decode())
                m.uc.reg_write(UC_ARM_REG_PC, m.uc.reg_read(UC_ARM_REG_LR))
                return
            seen.append((pc, tuple(m.r(n) for n in range(15)), m.uc.reg_read(UC_ARM_REG_CPSR)))
            if len(seen) >= 3 and seen[-1] == seen[-2] == seen[-3]:
                m.uc.emu_stop()
        m.on_step = step
        m.call(m.addr(routine), {0: MESSAGE, 13: BASE + self.image.sym("boot_stack_top")}, 0, step_limit=10000)
        self.assertGreaterEqual(len(seen), 3)
        self.assertEqual(seen[-1], seen[-3], f"{routine} does not end in a loop that keeps every register")
        at = seen[-1][0] - BASE
        names = [n for n, a in self.image.symbols.items() if a <= at < a + self.image.sizes.get(n, 0)]
        return texts, names

    def test_texts(self):
        cases = [
            ("halt_with_message", b"XZ-compressed data is corrupt", "XZ-compressed data is corrupt"),
            ("halt_divide_by_zero", None, "Attempting division by 0!"),
            ("halt_buffer_overflow", None, "detected buffer overflow"),
        ]
        for routine, text, message in cases:
            with self.subTest(routine):
                texts, loop = self.halt(routine, text)
                self.assertEqual(texts, ["\n\n", message, "\n\n -- System halted"])
                self.assertTrue({routine, "halt_with_message"} & set(loop), f"the loop lies in {loop}")

    def test_unpack_driver_texts_in_the_image(self):
        # The unpack driver's texts as the image carries them, each ended by its NUL.
        texts = ["Uncompressing Zalix...", " done, booting the kernel.\n", "decompressor returned an error",
                 "XZ decompressor ran out of memory", "Input is not in the XZ format (wrong magic bytes)",
                 "Input was encoded with settings that are not supported by this XZ decoder",
                 "XZ-compressed data is corrupt", "Bug in the XZ decompressor"]
        data = bytes(self.image.bytes)
        for text in texts:
            with self.subTest(text):
                self.assertIn(text.encode() + b"\0", data)


if __name__ == "__main__":
    unittest.main()
