"""The image's own ARM build of the stub's formatter, run in unicorn: format_into called the
way the procedure call standard passes variadic arguments, where a 64-bit "ll" value takes
the next pair of 32-bit slots that starts on an 8-byte boundary (skipping r3, or a stack word,
when the slots before it end out of step). The host's 32-bit build packs such a value on
4-byte boundaries, so only here does a reader that ignores the pairing show.

test_format_arm.py --elf IMAGE.elf [unittest options]
"""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import arm_image  # noqa: E402

ELF = arm_image.elf_from_argv(sys.argv)

BASE = 0x40010000
STACK = 0x40200000
DATA = 0x48000000
BUFFER_SIZE = 128
FORMAT_INTO = "_Z11format_intoPcmPKcz"
# Words the call leaves unused (r3 or a stack word skipped for alignment): a reader that
# takes them shows them in the text.
UNUSED_WORD = 0xdeadbeef


def ll(value):
    return ("ll", value)


def place_arguments(fixed_registers, arguments):
    """The registers and the stack words of a call whose first fixed_registers arguments
    fill r0 onwards, followed by arguments: ints (32 bits) and ll(...) (64 bits)."""
    regs = {n: UNUSED_WORD for n in range(fixed_registers, 4)}
    ncrn, stack = fixed_registers, []
    for argument in arguments:
        if isinstance(argument, tuple):
            value = argument[1] & 0xffffffffffffffff
            words = [value & 0xffffffff, value >> 32]
            ncrn += ncrn % 2
            if ncrn <= 2:
                regs[ncrn], regs[ncrn + 1] = words
                ncrn += 2
                continue
            ncrn = 4
            if len(stack) % 2:
                stack.append(UNUSED_WORD)
            stack.extend(words)
        elif ncrn < 4:
            regs[ncrn] = argument & 0xffffffff
            ncrn += 1
        else:
            stack.append(argument & 0xffffffff)
    return regs, stack


class FormatterOnArm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = arm_image.LinkedImage(ELF)

    def format(self, text, *arguments):
        m = arm_image.Machine(self.image, BASE)
        m.map(STACK - 2 * arm_image.PAGE, 2 * arm_image.PAGE)
        m.map(DATA, arm_image.PAGE)
        return_to = BASE - arm_image.PAGE
        m.map(return_to, arm_image.PAGE)
        fmt_at = DATA + BUFFER_SIZE
        m.uc.mem_write(fmt_at, text.encode() + b"\0")
        regs, stack = place_arguments(3, arguments)
        sp = STACK - arm_image.PAGE  # 8-byte aligned at the call, as the standard asks
        m.uc.mem_write(sp, struct.pack(f"<{len(stack)}I", *stack))
        regs.update({0: DATA, 1: BUFFER_SIZE, 2: fmt_at, 13: sp})
        m.call(m.addr(FORMAT_INTO), regs, return_to)
        self.assertEqual(m.r(13), sp)
        written = bytes(m.uc.mem_read(DATA, BUFFER_SIZE))
        return written[:written.index(0)].decode(), m.r(0)

    def test_ll_arguments_take_aligned_slot_pairs(self):
        cases = [
            # r3 is skipped: the value lies in the first two stack words.
            ("ll first", "%lld|%d", (ll(-5), 3), "-5|3"),
            ("ll first, high word set", "%llx|%u", (ll(0x123456789abcdef0), 7), "123456789abcdef0|7"),
            # r3 and one stack word are used: a stack word is skipped before the value.
            ("ll after two ints", "%d %d %lld|%d", (1, 2, ll(1 << 40), 3), "1 2 1099511627776|3"),
            ("two ll after an int", "%d %llu %llu", (1, ll(2**64 - 1), ll(-2)),
             "1 18446744073709551615 18446744073709551614"),
            # No gap: the value follows r3 on an aligned stack.
            ("ll after one int", "%d %lld %d", (1, ll(-5), 3), "1 -5 3"),
            ("ll between ints and texts", "%d%c%llo%d%c%lli", (4, ord("a"), ll(8), 5, ord("b"), ll(-2**63)),
             "4a105b-9223372036854775808"),
        ]
        for name, text, arguments, want in cases:
            with self.subTest(name):
                self.assertEqual(self.format(text, *arguments), (want, len(want)))


if __name__ == "__main__":
    unittest.main()
