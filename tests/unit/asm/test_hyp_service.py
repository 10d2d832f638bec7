"""The image's HYP service, run in unicorn: the system registers hyp_service_setup writes, in
order, and hyp_service_handler's answers to its requests.

Unicorn cannot run in HYP mode, so every CP15 access of these routines is carried out
symbolically: writes are recorded, reads take each case's values, and the entry status
(mrs cpsr) reads as the mode the case asks for.

test_hyp_service.py --elf IMAGE.elf [unittest options]
"""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import arm_image  # noqa: E402
from unicorn.arm_const import UC_ARM_REG_CPSR, UC_ARM_REG_PC, UC_ARM_REG_SPSR, UC_CPU_ARM_CORTEX_A15  # noqa: E402

ELF = arm_image.elf_from_argv(sys.argv)

BASE = 0x40010000
# CP15 registers as (opc1, CRn, CRm, opc2).
HVBAR, HCR, HCPTR, HSTR, HSCTLR, HDCR = (4, 12, 0, 0), (4, 1, 1, 0), (4, 1, 1, 2), (4, 1, 1, 3), \
    (4, 1, 0, 0), (4, 1, 1, 1)
SCTLR, MIDR, MPIDR, ID_PFR1 = (0, 1, 0, 0), (0, 0, 0, 0), (0, 0, 0, 5), (0, 0, 1, 1)
VPIDR, VMPIDR, ICC_HSRE, ICH_HCR = (4, 0, 0, 0), (4, 0, 0, 5), (4, 12, 9, 5), (4, 12, 11, 0)
MRS_CPSR, MRS_CPSR_MASK = 0xe10f0000, 0xffff0fff  # mrs rX, cpsr
ISB = 0xf57ff06f


class SymbolicCp15:
    """Takes a machine's CP15 accesses, ISB and ERET out of the processor's hands: writes are
    recorded as (register, value), reads answer the case's values (one after the other, the
    last repeating; 0 by default), the conditions EQ, NE and AL are honoured."""

    COND = {0x0: lambda f: f & 0x4, 0x1: lambda f: not f & 0x4, 0xe: lambda f: True}

    def __init__(self, machine, reads):
        self.m = machine
        self.reads = {op: list(values) for op, values in reads.items()}
        self.writes, self.read_log, self.eret_at = [], [], None
        machine.midr = None
        machine.on_step = self.step

    def step(self, pc):
        uc = self.m.uc
        word = struct.unpack("<I", uc.mem_read(pc, 4))[0]
        flags = uc.reg_read(UC_ARM_REG_CPSR) >> 28
        cond = word >> 28
        if word == ISB:
            uc.reg_write(UC_ARM_REG_PC, pc + 4)
        elif word & 0x0fffffff == 0x0160006e:  # eret
            self.eret_at = pc
            uc.emu_stop()
        elif word & 0x0f000f10 == 0x0e000f10 and cond in self.COND:
            if self.COND[cond](flags):
                op = ((word >> 21) & 7, (word >> 16) & 15, word & 15, (word >> 5) & 7)
                rt = arm_image.reg((word >> 12) & 15)
                if word & 0x00100000:  # mrc
                    values = self.reads.get(op, [0])
                    value = values.pop(0) if len(values) > 1 else values[0]
                    self.read_log.append(op)
                    uc.reg_write(rt, value)
                else:
                    self.writes.append((op, uc.reg_read(rt)))
            uc.reg_write(UC_ARM_REG_PC, pc + 4)


class HypService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = arm_image.LinkedImage(ELF)

    def machine(self):
        m = arm_image.Machine(self.image, BASE, cpu=UC_CPU_ARM_CORTEX_A15)
        m.return_to = BASE - arm_image.PAGE
        m.map(m.return_to, arm_image.PAGE)
        return m

    def test_setup_in_hyp_mode(self):
        old_sctlr, old_hdcr, midr, mpidr = 0x00c5187a, 0xffffffe6, 0x414fc0f0, 0x80000001
        new_sctlr = (old_sctlr | 0x20) & ~0x180180
        plain = [(HVBAR, BASE + self.image.sym("hyp_service_vectors")), (HCR, 0), (HCPTR, 0), (HSTR, 0),
                 (HSCTLR, 0), (HDCR, old_hdcr & 0x1f), (SCTLR, new_sctlr), (VPIDR, midr), (VMPIDR, mpidr)]
        cases = [
            # name, ID_PFR1, ICC_HSRE's reads, the writes in order
            ("no GIC system registers", 0x00011001, [0], plain),
            ("GICv3, SRE sticks", 0x10011001, [0x0, 0x9], plain + [(ICC_HSRE, 0x9), (ICH_HCR, 0)]),
            ("GICv3, SRE reads back 0", 0x10011001, [0x2, 0xa], plain + [(ICC_HSRE, 0xb)]),
        ]
        for name, pfr1, hsre, want in cases:
            with self.subTest(name):
                m = self.machine()
                m.override("hyp_service_setup", MRS_CPSR, 0x600001da, mask=MRS_CPSR_MASK)
                cp15 = SymbolicCp15(m, {SCTLR: [old_sctlr], HDCR: [old_hdcr], MIDR: [midr],
                                        MPIDR: [mpidr], ID_PFR1: [pfr1], ICC_HSRE: hsre})
                keep = {n: 0x1000 + n for n in range(12)}
                m.call(m.addr("hyp_service_setup"), keep, m.return_to)
                self.assertEqual(cp15.writes, want)
                self.assertEqual({n: m.r(n) for n in keep}, keep, "registers other than r12 kept")

    def test_setup_outside_hyp_mode_touches_no_system_register(self):
        m = self.machine()
        m.override("hyp_service_setup", MRS_CPSR, 0x600001d3, mask=MRS_CPSR_MASK)
        cp15 = SymbolicCp15(m, {})
        m.call(m.addr("hyp_service_setup"), {}, m.return_to)
        self.assertEqual((cp15.writes, cp15.read_log), ([], []))

    def test_leaving_hyp_mode_masks_asynchronous_aborts(self):
        # boot_main entered in HYP mode with A clear: the status of its exception return is
        # SVC with I, F and A set, the other bits kept; ELR_hyp is written just after it.
        for entry in (0x6000009a, 0x8000001a, 0x600001da):
            with self.subTest(cpsr=hex(entry)):
                m = self.machine()
                m.override("boot_main", MRS_CPSR, entry, mask=MRS_CPSR_MASK)
                m.override("hyp_service_setup", MRS_CPSR, 0x600001d3, mask=MRS_CPSR_MASK)
                SymbolicCp15(m, {})
                elr, = m.find("boot_main", 0xe12ef301, mask=0xffffffff)  # msr elr_hyp, r1
                m.stops[elr] = "msr elr_hyp"
                m.call(m.addr("boot_main"), {1: 0x183, 2: 0x48000000}, m.return_to, step_limit=100)
                self.assertEqual(m.stopped_at, "msr elr_hyp")
                self.assertEqual(m.uc.reg_read(UC_ARM_REG_SPSR), (entry & ~0x1ff) | 0x1d3)
                # The return goes past the PL1 mode switch, to the store of the entry status.
                self.assertEqual(m.r(1), elr + 12)

    def test_handler_answers(self):
        # request, r0 at the exception return, the writes
        for request, want_r0, want_writes in ((0, 0, [(HVBAR, 0x40123440)]),
                                              (2, 0x0badca11, []), (0x1234, 0x0badca11, [])):
            with self.subTest(request=hex(request)):
                m = self.machine()
                cp15 = SymbolicCp15(m, {})
                m.call(m.addr("hyp_service_handler"), {0: request, 1: 0x40123440}, m.return_to, step_limit=100)
                self.assertIsNotNone(cp15.eret_at, "no exception return")
                self.assertEqual((m.r(0), cp15.writes), (want_r0, want_writes))

    def test_handler_request_1_branches_to_r1(self):
        m = self.machine()
        target = m.addr("jump_to_kernel")
        m.stops[target] = "target"
        m.call(m.addr("hyp_service_handler"), {0: 1, 1: target}, m.return_to, step_limit=100)
        self.assertEqual(m.stopped_at, "target")


if __name__ == "__main__":
    unittest.main()
