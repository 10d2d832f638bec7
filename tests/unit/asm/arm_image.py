"""The image's linked code, loaded into unicorn at any address, for tests of its assembly.

The image is linked at 0 and position independent, so the loadable bytes of its ELF run
unchanged wherever they are copied. MIDR reads are answered by a hook, since the
emulated processor's identification cannot be set.
"""
import os
import struct
import subprocess
import sys

from unicorn import Uc, UC_ARCH_ARM, UC_MODE_ARM, UC_HOOK_CODE, UC_HOOK_MEM_WRITE
from unicorn.arm_const import UC_ARM_REG_CPSR, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_R0

SKIP_EXIT_CODE = 77
PAGE = 0x1000
# SVC mode, IRQ and FIQ masked: where the image's assembly runs.
CPSR_SVC = 0x1d3


def reg(n):
    """Unicorn's id of core register rN (r0-r12 are consecutive, then sp, lr, pc)."""
    from unicorn.arm_const import UC_ARM_REG_R13, UC_ARM_REG_R14, UC_ARM_REG_R15
    if n < 13:
        return UC_ARM_REG_R0 + n
    return (UC_ARM_REG_R13, UC_ARM_REG_R14, UC_ARM_REG_R15)[n - 13]


def is_midr_read(word):
    """mrc p15, 0, Rt, c0, c0, 0 under any condition."""
    return (word & 0x0fff0fff) == 0x0e100f10


def elf_from_argv(argv):
    """Takes --elf PATH out of argv; exits with the skip code when the ELF does not exist yet."""
    if "--elf" not in argv:
        sys.exit("usage: %s --elf IMAGE.elf [unittest options]" % argv[0])
    i = argv.index("--elf")
    path = argv[i + 1]
    del argv[i:i + 2]
    if not os.path.exists(path):
        print(f"SKIPPED: the image ELF {path} does not exist yet (build the demo image first)")
        sys.exit(SKIP_EXIT_CODE)
    return path


class LinkedImage:
    """The loadable bytes of the image ELF (from address 0) and its symbols."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
            raise ValueError(f"{path} is not a 32-bit little-endian ELF file")
        phoff, = struct.unpack_from("<I", data, 28)
        phentsize, phnum = struct.unpack_from("<HH", data, 42)
        loads = []
        for i in range(phnum):
            p_type, p_off, p_vaddr, _, p_filesz, _, _, _ = struct.unpack_from("<8I", data, phoff + i * phentsize)
            if p_type == 1 and p_filesz:
                loads.append((p_vaddr, p_off, p_filesz))
        end = max(v + n for v, _, n in loads)
        self.bytes = bytearray(end)
        for vaddr, off, size in loads:
            self.bytes[vaddr:vaddr + size] = data[off:off + size]
        self.symbols = {}
        out = subprocess.run(["arm-none-eabi-nm", path], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3:
                value, kind, name = parts
                if kind.isupper() or name not in self.symbols:
                    self.symbols[name] = int(value, 16)
        self.names_at = {}
        for name, value in sorted(self.symbols.items()):
            self.names_at.setdefault(value, name)

    def sym(self, name):
        if name not in self.symbols:
            raise KeyError(f"symbol {name} is not in the image")
        return self.symbols[name]

    def word(self, offset):
        return struct.unpack_from("<I", self.bytes, offset)[0]


def page_span(start, size):
    lo = start & ~(PAGE - 1)
    hi = (start + size + PAGE - 1) & ~(PAGE - 1)
    return lo, hi - lo


class Machine:
    """One emulated processor with the image's bytes at base."""

    def __init__(self, image, base):
        self.image = image
        self.base = base
        self.uc = Uc(UC_ARCH_ARM, UC_MODE_ARM)
        self.mapped = []
        self.map(base, len(image.bytes))
        self.uc.mem_write(base, bytes(image.bytes))
        self.uc.reg_write(UC_ARM_REG_CPSR, CPSR_SVC)
        self.midr = 0
        self.steps = 0
        self.on_step = None
        self.uc.hook_add(UC_HOOK_CODE, self._step)

    def map(self, start, size):
        """Maps [start, start + size) in whole pages, skipping pages already mapped."""
        lo, length = page_span(start, size)
        page = lo
        while page < lo + length:
            if not any(a <= page < a + n for a, n in self.mapped):
                run = page
                while run < lo + length and not any(a <= run < a + n for a, n in self.mapped):
                    run += PAGE
                self.uc.mem_map(page, run - page)
                self.mapped.append((page, run - page))
                page = run
            else:
                page += PAGE

    def addr(self, name):
        return (self.base + self.image.sym(name)) & 0xffffffff

    def read_words(self, start, count):
        return list(struct.unpack(f"<{count}I", self.uc.mem_read(start, 4 * count)))

    def watch_writes(self):
        """Returns the list that every later memory write's (address, size) is appended to."""
        writes = []
        self.uc.hook_add(UC_HOOK_MEM_WRITE, lambda uc, access, a, size, value, ud: writes.append((a, size)))
        return writes

    def _step(self, uc, pc, size, _):
        self.steps += 1
        if self.steps > self.step_limit:
            uc.emu_stop()
            return
        word = struct.unpack("<I", uc.mem_read(pc, 4))[0]
        if is_midr_read(word):
            uc.reg_write(reg((word >> 12) & 0xf), self.midr)
            uc.reg_write(UC_ARM_REG_PC, pc + 4)
            return
        if self.on_step is not None:
            self.on_step(pc)

    def call(self, entry, regs, return_to, step_limit=200000):
        """Runs from entry with regs set and lr = return_to until control reaches return_to
        (or on_step stops it). Returns the number of instructions run."""
        self.steps = 0
        self.step_limit = step_limit
        for n, value in regs.items():
            self.uc.reg_write(reg(n), value & 0xffffffff)
        self.uc.reg_write(UC_ARM_REG_LR, return_to)
        self.uc.emu_start(entry, return_to)
        if self.steps > step_limit:
            raise AssertionError(f"no return after {step_limit} instructions")
        return self.steps

    def pc(self):
        return self.uc.reg_read(UC_ARM_REG_PC)

    def r(self, n):
        return self.uc.reg_read(reg(n))
