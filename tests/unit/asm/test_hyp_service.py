"""The image's HYP service, run in unicorn: the system registers hyp_service_setup writes, in
order, and hyp_service_handler's answers to its requests.

Unicorn cannot run in HYP mode, so every CP15 access of these routines is carried out on
arm_image's CP15 model: writes are logged, reads take each case's values, and the entry
status (mrs cpsr) reads as the mode the case asks for.

test_hyp_service.py --elf IMAGE.elf [unittest options]
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import arm_image  # noqa: E402
from arm_image import Cp15  # noqa: E402
from unicorn.arm_const import UC_ARM_REG_SPSR, UC_CPU_ARM_CORTEX_A15  # noqa: E402

ELF = arm_image.elf_from_argv(sys.argv)

BASE = 0x40010000
MRS_CPSR, MRS_CPSR_MASK = 0xe10f0000, 0xffff0fff  # mrs rX, cpsr
ERET = 0xe160006e


def writes(cp15):
    """The model's log without the barriers: the system-register writes in order."""
    return [entry for entry in cp15.log if entry[0] not in ("ISB", "DSB")]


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
        # ITD, SED, WXN and UWXN set, CP15BEN clear: the write must change all five.
        old_sctlr, old_hdcr, midr, mpidr = 0x00dd19da, 0xffffffe7, 0x414fc0f0, 0x80000001
        new_sctlr = (old_sctlr | 0x20) & ~0x180180
        plain = [("HVBAR", BASE + self.image.sym("hyp_service_vectors")), ("HCR", 0), ("HCPTR", 0), ("HSTR", 0),
                 ("HSCTLR", 0), ("HDCR", old_hdcr & 0x1f), ("SCTLR", new_sctlr), ("VPIDR", midr), ("VMPIDR", mpidr)]
        cases = [
            # name, ID_PFR1, ICC_HSRE's reads, the writes in order
            ("no GIC system registers", 0x00011001, [0], plain),
            ("GICv3, SRE sticks", 0x10011001, [0x0, 0x9], plain + [("ICC_HSRE", 0x9), ("ICH_HCR", 0)]),
            ("GICv3, SRE reads back 0", 0x10011001, [0x2, 0xa], plain + [("ICC_HSRE", 0xb)]),
        ]
        for name, pfr1, hsre, want in cases:
            with self.subTest(name):
                m = self.machine()
                m.cp15 = Cp15({"SCTLR": old_sctlr, "HDCR": old_hdcr, "MIDR": midr, "MPIDR": mpidr,
                               "ID_PFR1": pfr1, "ICC_HSRE": hsre}, mode=arm_image.MODE_HYP)
                keep = {n: 0x1000 + n for n in range(12)}
                m.call(m.addr("hyp_service_setup"), keep, m.return_to)
                self.assertEqual(writes(m.cp15), want)
                self.assertEqual(m.cp15.unknown, [])
                self.assertEqual({n: m.r(n) for n in keep}, keep, "registers other than r12 kept")

    def test_setup_outside_hyp_mode_touches_no_system_register(self):
        m = self.machine()
        m.cp15 = Cp15({}, mode=0x13)
        m.call(m.addr("hyp_service_setup"), {}, m.return_to)
        self.assertEqual((m.cp15.log, m.cp15.reads), ([], []))

    def test_leaving_hyp_mode_masks_asynchronous_aborts(self):
        # boot_main entered in HYP mode with A clear: the status of its exception return is
        # SVC with I, F and A set, the other bits kept; ELR_hyp is written just after it.
        for entry in (0x6000009a, 0x8000001a, 0x600001da):
            with self.subTest(cpsr=hex(entry)):
                m = self.machine()
                m.override("boot_main", MRS_CPSR, entry, mask=MRS_CPSR_MASK)
                m.cp15 = Cp15({}, mode=0x13)
                elr, = m.find("boot_main", 0xe12ef301, mask=0xffffffff)  # msr elr_hyp, r1
                m.stops[elr] = "msr elr_hyp"
                m.call(m.addr("boot_main"), {1: 0x183, 2: 0x48000000}, m.return_to, step_limit=100)
                self.assertEqual(m.stopped_at, "msr elr_hyp")
                self.assertEqual(m.uc.reg_read(UC_ARM_REG_SPSR), (entry & ~0x1ff) | 0x1d3)
                # The return goes past the PL1 mode switch, to the store of the entry status.
                self.assertEqual(m.r(1), elr + 12)

    def test_handler_answers(self):
        # request, r0 at the exception return, the writes
        for request, want_r0, want_writes in ((0, 0, [("HVBAR", 0x40123440)]),
                                              (2, 0x0badca11, []), (0x1234, 0x0badca11, [])):
            with self.subTest(request=hex(request)):
                m = self.machine()
                m.cp15 = Cp15({}, mode=arm_image.MODE_HYP)
                for at in m.find("hyp_service_handler", ERET, mask=0xffffffff):
                    m.stops[at] = "eret"
                m.call(m.addr("hyp_service_handler"), {0: request, 1: 0x40123440}, m.return_to, step_limit=100)
                self.assertEqual(m.stopped_at, "eret", "no exception return")
                self.assertEqual((m.r(0), writes(m.cp15)), (want_r0, want_writes))

    def test_service_calls(self):
        # At the HVC #0: the request in r0, the argument in r1; the answer comes back in r0.
        for routine, request in (("hyp_call_set_vector_base", 0), ("hyp_call_jump", 1)):
            with self.subTest(routine):
                m = self.machine()
                hvc, = m.find(routine, 0xe1400070, mask=0xffffffff)
                m.stops[hvc] = "hvc"
                m.call(m.addr(routine), {0: 0x40123440}, m.return_to, step_limit=20)
                self.assertEqual((m.stopped_at, m.r(0), m.r(1)), ("hvc", request, 0x40123440))
                m.uc.reg_write(arm_image.reg(0), 0x0badca11)
                m.stops.clear()
                m.call(hvc + 4, {}, m.return_to, step_limit=20)
                self.assertEqual((m.pc(), m.r(0)), (m.return_to, 0x0badca11), "returns the answer")

    def test_kernel_entries(self):
        # jump_to_kernel: r0 = 0, r1 = machine type (r7), r2 = tree (r8), at the kernel
        # address (r4); hyp_mmu_off_and_jump first clears HSCTLR M and C.
        kernel = 0x40208000
        for routine, hsctlr, want in (("jump_to_kernel", 0x30c5187d, []),
                                      ("hyp_mmu_off_and_jump", 0x30c5187d, [("HSCTLR", 0x30c51878), ("ISB", 0)])):
            with self.subTest(routine):
                m = self.machine()
                m.map(kernel, arm_image.PAGE)
                m.stops[kernel] = "kernel"
                m.cp15 = Cp15({"HSCTLR": hsctlr}, mode=arm_image.MODE_HYP)
                m.call(m.addr(routine), {0: 0x1111, 1: 0x2222, 2: 0x3333, 4: kernel, 7: 0xffffffff, 8: 0x48000000},
                       m.return_to, step_limit=20)
                self.assertEqual(m.stopped_at, "kernel")
                self.assertEqual((m.r(0), m.r(1), m.r(2)), (0, 0xffffffff, 0x48000000))
                self.assertEqual(m.cp15.log, want)

    def test_vector_tables(self):
        # Every entry a branch: the live ones to their routines, the others to themselves.
        image = self.image
        for table, live in (("hyp_service_vectors", {0x14: "hyp_service_handler"}),
                            ("hyp_handoff_vectors", {0x08: "hyp_mmu_off_and_jump", 0x14: "jump_to_kernel"})):
            base = image.sym(table)
            for entry in range(0, 32, 4):
                with self.subTest(table=table, entry=hex(entry)):
                    word = image.word(base + entry)
                    offset = (word & 0xffffff) - (1 << 24 if word & 0x800000 else 0)
                    self.assertEqual(word >> 24, 0xea, "not an unconditional branch")
                    target = base + entry + 8 + 4 * offset
                    self.assertEqual(target, image.sym(live[entry]) if entry in live else base + entry)

    def test_handler_request_1_branches_to_r1(self):
        m = self.machine()
        target = m.addr("jump_to_kernel")
        m.stops[target] = "target"
        m.call(m.addr("hyp_service_handler"), {0: 1, 1: target}, m.return_to, step_limit=100)
        self.assertEqual(m.stopped_at, "target")


if __name__ == "__main__":
    unittest.main()
