"""The image's linked code, loaded into unicorn at any address, for tests of its assembly.

The image is linked at 0 and position independent, so the loadable bytes of its ELF run
unchanged wherever they are copied. MIDR reads are answered by a hook, since the
emulated processor's identification cannot be set.
"""
import os
import struct
import sys

from unicorn import Uc, UC_ARCH_ARM, UC_MODE_ARM, UC_HOOK_CODE, UC_HOOK_MEM_WRITE
from unicorn.arm_const import UC_ARM_REG_CPSR, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_R0, UC_ARM_REG_SPSR
from unicorn.arm_const import UC_ARM_REG_R13, UC_ARM_REG_R14, UC_ARM_REG_R15

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "support"))
import arm_elf  # noqa: E402

SKIP_EXIT_CODE = 77
PAGE = 0x1000
# SVC mode, IRQ and FIQ masked: where the image's assembly runs.
CPSR_SVC = 0x1d3
# An instruction's Rt field (bits 15:12), left out when its encoding is matched.
RT_FIELD = 0x0000f000


def reg(n):
    """Unicorn's id of core register rN (r0-r12 are consecutive, then sp, lr, pc)."""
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
    """The loadable bytes of the image ELF (from address 0), its symbols and their sizes."""

    def __init__(self, path):
        self.bytes = bytearray(arm_elf.load_image(path)[0])
        table = arm_elf.symbols(path)
        self.symbols = {name: s.address for name, s in table.items()}
        self.sizes = {name: s.size for name, s in table.items() if s.size is not None}
        # The name of the routine or object at each address: a sized symbol before a label
        # that marks the end of what lies below.
        self.names_at = {}
        for name, value in sorted(self.symbols.items(), key=lambda s: (not self.sizes.get(s[0]), s[0])):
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


# CP15 registers and operations by (opc1, CRn, CRm, opc2), named as in the processor table.
CP15_NAMES = {
    (0, 0, 0, 0): "MIDR", (0, 0, 0, 1): "CTR", (0, 0, 0, 5): "MPIDR", (0, 0, 1, 1): "ID_PFR1",
    (0, 0, 1, 4): "ID_MMFR0", (0, 0, 1, 5): "ID_MMFR1",
    (0, 1, 0, 0): "SCTLR", (0, 2, 0, 0): "TTBR0", (0, 2, 0, 1): "MPU_ICACHEABLE",
    (0, 2, 0, 2): "TTBCR", (0, 3, 0, 0): "DACR", (0, 5, 0, 0): "MPU_DAP", (0, 5, 0, 1): "MPU_IAP",
    (0, 6, 7, 0): "MPU_REGION7", (0, 6, 7, 1): "MPU_IREGION7",
    (0, 7, 0, 0): "V3_INV", (0, 7, 5, 0): "ICIALLU", (0, 7, 5, 4): "CP15ISB", (0, 7, 5, 6): "BPIALL",
    (0, 7, 6, 0): "DINV", (0, 7, 7, 0): "IDINV", (0, 7, 10, 4): "CP15DSB", (0, 7, 10, 5): "CP15DMB",
    (0, 7, 14, 0): "DCCIALL", (0, 7, 14, 1): "DCCIMVAC", (0, 7, 14, 2): "DCCI_ENTRY", (0, 7, 14, 3): "TCI",
    (0, 7, 15, 0): "UCCIALL", (0, 8, 7, 0): "TLBIALL",
    (4, 0, 0, 0): "VPIDR", (4, 0, 0, 5): "VMPIDR", (4, 1, 0, 0): "HSCTLR", (4, 1, 1, 0): "HCR",
    (4, 1, 1, 1): "HDCR", (4, 1, 1, 2): "HCPTR", (4, 1, 1, 3): "HSTR", (4, 12, 0, 0): "HVBAR",
    (4, 12, 9, 5): "ICC_HSRE", (4, 12, 11, 0): "ICH_HCR",
}
CP15_BARRIERS = ("CP15ISB", "CP15DSB", "CP15DMB")
SCTLR_CP15BEN = 1 << 5
MODE_HYP = 0x1a


def condition_passes(cond, cpsr):
    n, z, c, v = (cpsr >> 31) & 1, (cpsr >> 30) & 1, (cpsr >> 29) & 1, (cpsr >> 28) & 1
    base = (z, c, n, v, c and not z, n == v, not z and n == v, True)[cond >> 1]
    return bool(base) != bool(cond & 1 and cond != 15)


class Cp15:
    """A model of the CP15 registers the image's routines use, and a log of what they do.

    Register reads are answered from values (a list is answered one item per read, its
    last item repeated; a write leaves such a script alone, else it is what later reads
    see); every write and maintenance operation is logged as (name, value)
    in order, as are the ISB and DSB instructions and a read of a register straight after
    its write (("READBACK", name)). A CP15 barrier operation issued while
    CP15BEN is clear (HSCTLR's in HYP mode, SCTLR's otherwise) is logged as
    ("UNDEFINED", name) when v7 is set. mode: the mode field an MRS of CPSR reads (the
    emulator runs in SVC mode only); None lets MRS run. In HYP mode, MSR ELR_hyp and ERET
    are carried out on the model: ERET is logged with the SPSR it returns with and goes
    on in that status's mode.
    """

    def __init__(self, values=None, v7=True, mode=None):
        self.values = dict(values or {})
        self.v7 = v7
        self.mode = mode
        self.log = []
        self.reads = []
        self.unknown = []
        self.elr_hyp = None

    def read(self, name):
        self.reads.append(name)
        if self.log and self.log[-1] == (name, self.values.get(name)):
            self.log.append(("READBACK", name))
        if name not in self.values:
            self.unknown.append(name)
            return 0
        value = self.values[name]
        if isinstance(value, list):
            return value.pop(0) if len(value) > 1 else value[0]
        return value

    def write(self, name, value):
        if name in CP15_BARRIERS and self.v7:
            control = "HSCTLR" if self.mode == MODE_HYP else "SCTLR"
            if not self.values.get(control, 0) & SCTLR_CP15BEN:
                self.log.append(("UNDEFINED", name))
        self.log.append((name, value))
        if not isinstance(self.values.get(name), list):  # scripted reads stay as scripted
            self.values[name] = value

    def step(self, m, pc, word):
        """Takes the instruction at pc when it is one the model answers; True if taken."""
        cond = word >> 28
        if word in (0xf57ff06f, 0xf57ff04f, 0xf57ff05f):
            self.log.append(({0x6f: "ISB", 0x4f: "DSB", 0x5f: "DMB"}[word & 0xff], 0))
            m.uc.reg_write(UC_ARM_REG_PC, pc + 4)
            return True
        if cond == 15:
            return False
        cpsr = m.uc.reg_read(UC_ARM_REG_CPSR)
        if self.mode == MODE_HYP and (word & 0x0ffffff0) == 0x012ef300:  # msr elr_hyp, rN
            self.elr_hyp = m.uc.reg_read(reg(word & 0xf))
            m.uc.reg_write(UC_ARM_REG_PC, pc + 4)
            return True
        if self.mode == MODE_HYP and word == 0xe160006e:  # eret: to ELR_hyp in SPSR's mode
            spsr = m.uc.reg_read(UC_ARM_REG_SPSR)
            self.log.append(("ERET", spsr))
            self.mode = spsr & 0x1f
            m.uc.reg_write(UC_ARM_REG_PC, self.elr_hyp)
            return True
        mrs = (word & 0x0fff0fff) == 0x010f0000
        mcr_mrc = (word & 0x0f000f10) == 0x0e000f10
        if not (mcr_mrc or (mrs and self.mode is not None)):
            return False
        if not condition_passes(cond, cpsr):
            m.uc.reg_write(UC_ARM_REG_PC, pc + 4)
            return True
        rt = (word >> 12) & 0xf
        if mrs:
            m.uc.reg_write(reg(rt), (cpsr & ~0x1f) | self.mode)
        else:
            key = ((word >> 21) & 7, (word >> 16) & 0xf, word & 0xf, (word >> 5) & 7)
            name = CP15_NAMES.get(key, "c%d,c%d,c%d,%d" % key)
            if word & (1 << 20):
                value = self.read(name)
                if name == "TCI":
                    self.log.append((name, 0))
                if rt == 15:
                    m.uc.reg_write(UC_ARM_REG_CPSR, (cpsr & 0x0fffffff) | (value & 0xf0000000))
                else:
                    m.uc.reg_write(reg(rt), value)
            else:
                self.write(name, m.uc.reg_read(reg(rt)))
        m.uc.reg_write(UC_ARM_REG_PC, pc + 4)
        return True


class Machine:
    """One emulated processor with the image's bytes at base.

    Besides the MIDR answer, single instructions can be taken out of the processor's hands:
    an override skips the instruction and gives its Rt a value, a watch records its Rt before
    it runs, and a stop ends the emulation on reaching it.
    """

    def __init__(self, image, base, cpu=None):
        self.image = image
        self.base = base
        self.uc = Uc(UC_ARCH_ARM, UC_MODE_ARM)
        if cpu is not None:
            self.uc.ctl_set_cpu_model(cpu)
        self.mapped = []
        self.map(base, len(image.bytes))
        self.uc.mem_write(base, bytes(image.bytes))
        self.uc.reg_write(UC_ARM_REG_CPSR, CPSR_SVC)
        self.midr = 0          # every MIDR read's answer; None lets the read run (or on_step take it)
        self.overrides = {}    # address -> the value its instruction's Rt takes instead of running
        self.watch = {}        # address -> the list its instruction's Rt values are appended to
        self.stops = {}        # address -> the name stopped_at reports once it is reached
        self.stopped_at = None
        self.steps = 0
        self.on_step = None
        self.cp15 = None       # a Cp15 model: it then answers every CP15 access and MIDR read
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

    def find(self, name, pattern, mask=~RT_FIELD & 0xffffffff):
        """Run-time addresses of the instructions in routine name that equal pattern under mask."""
        start = self.image.sym(name)
        words = struct.unpack_from(f"<{self.image.sizes[name] // 4}I", self.image.bytes, start)
        found = [self.base + start + 4 * i for i, w in enumerate(words) if w & mask == pattern & mask]
        if not found:
            raise AssertionError(f"{name} has no instruction {pattern:#010x} (mask {mask:#010x})")
        return found

    def override(self, name, pattern, value, mask=~RT_FIELD & 0xffffffff):
        """The instructions in routine name that match pattern answer value (a CP15 or status read)."""
        for a in self.find(name, pattern, mask):
            self.overrides[a] = value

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
        if pc in self.stops:
            self.stopped_at = self.stops[pc]
            uc.emu_stop()
            return
        word = struct.unpack("<I", uc.mem_read(pc, 4))[0]
        if pc in self.overrides:
            uc.reg_write(reg((word >> 12) & 0xf), self.overrides[pc])
            uc.reg_write(UC_ARM_REG_PC, pc + 4)
            return
        if pc in self.watch:
            self.watch[pc].append(uc.reg_read(reg((word >> 12) & 0xf)))
        if self.on_step is not None and self.cp15 is not None:
            self.on_step(pc)
            if uc.reg_read(UC_ARM_REG_PC) != pc or self.stopped_at is not None:
                return
        if self.cp15 is not None and self.cp15.step(self, pc, word):
            return
        if self.midr is not None and is_midr_read(word):
            uc.reg_write(reg((word >> 12) & 0xf), self.midr)
            uc.reg_write(UC_ARM_REG_PC, pc + 4)
            return
        if self.on_step is not None and self.cp15 is None:
            self.on_step(pc)

    def call(self, entry, regs, return_to, step_limit=200000):
        """Runs from entry with regs set and lr = return_to until control reaches return_to
        (or a stop or on_step ends it). Returns the number of instructions run."""
        self.steps = 0
        self.stopped_at = None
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
