#!/usr/bin/python3
"""End-to-end boots of the UEFI road with devices: the random seed from a virtio RNG under
EDK2 and U-Boot; the "RandomSeed" variable, set from the firmware's own shell (EDK2's UEFI
Shell setvar, U-Boot's setenv -e), merged and deleted, and the table that a first start
left behind merged by the second; and PCI DMA quiescing on EDK2 with devices on bus 0 and
behind PCIe root ports.
Each row boots through uefi_cases' roads and passes all of its checks, then the checks of
its own: the seed table the kernel dumps, and the PCI configuration space the kernel reads
through the board's ECAM window (the class and command words of every function).

    uefi_device_cases.py --list
    uefi_device_cases.py --build-dir BUILD --work DIR --case NAME
    (the images in DIR come from uefi_cases.py --prepare)
"""
import dataclasses
import os
import shutil
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import uefi_cases as uc  # noqa: E402
import uefi_rig as rig  # noqa: E402

GUID_ENTROPY = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
RNG_SEED_BYTES = 32
PCI_CLASS_VGA, PCI_CLASS_BRIDGE = 0x0300, 0x0604
PCI_COMMAND_IO, PCI_COMMAND_MEMORY, PCI_COMMAND_MASTER = 0x1, 0x2, 0x4

# The variable's bytes, set by the Shell before the image starts.
SEED_VARIABLE = bytes(range(0xa0, 0xa0 + 24))
QUIESCE = "efi=disable_early_pci_dma"
VIRTIO_RNG = ("-device", "virtio-rng-device")
# A root port on bus 0 with a virtio RNG behind it, a second one with a VGA-compatible
# display, and a virtio RNG on bus 0 itself. EDK2's virtio drivers bind both RNGs; AAVMF32
# has no driver for the VGA display (its command register stays 0 either way), so the walk
# only has to pass over it: that a VGA display keeps its driver shows in the host tests.
PCI_TOPOLOGY = ("-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1,slot=1",
                "-device", "virtio-rng-pci,bus=rp1",
                "-device", "pcie-root-port,id=rp2,bus=pcie.0,chassis=2,slot=2",
                "-device", "VGA,bus=rp2,romfile=",
                "-device", "virtio-rng-pci,bus=pcie.0")


@dataclasses.dataclass
class DeviceCase(uc.Case):
    qemu: tuple = ()        # further QEMU arguments: the devices
    seed: str | None = None  # "rng", "rng+variable+earlier": what the seed table must hold
    pci: str | None = None   # "quiesced" or "untouched": what the configuration space shows


def cases():
    seed_lines = (uc.BANNER, uc.ENTERING, uc.STUB + "ERROR: Failed to open file: nothere.dtb",
                        uc.STUB + "ERROR: Failed to load device tree!", uc.FDT_TAIL,
                        uc.BANNER, uc.ENTERING, uc.DTB_TABLE, uc.EXITING)
    return [
        DeviceCase("edk2.rng.seed_table", qemu=VIRTIO_RNG, seed="rng",
                   lines=(uc.BANNER, uc.ENTERING, uc.DTB_TABLE, uc.EXITING)),
        DeviceCase("uboot.rng.seed_table", firmware="uboot", road="uboot_disk", qemu=VIRTIO_RNG,
                   disk={"initrd.img": "initrd_b"}, options="console=ttyAMA0", seed="rng",
                   lines=(uc.BANNER, uc.ENTERING, uc.DTB_TABLE, uc.EXITING)),
        # The Shell sets "RandomSeed"; a first start fails after the seed step (its "dtb="
        # file is missing), leaving its table installed and the variable deleted; the
        # second start merges that table behind its own protocol bytes.
        DeviceCase("edk2.shell.seed_variable_and_earlier_table", road="shell", qemu=VIRTIO_RNG,
                   disk={"initrd.img": "initrd_b"}, seed="rng+variable+earlier",
                   lines=seed_lines),
        DeviceCase("uboot.disk.seed_variable_and_earlier_table", firmware="uboot",
                   road="uboot_disk", qemu=VIRTIO_RNG, seed="rng+variable+earlier",
                   lines=seed_lines),
        DeviceCase("edk2.pci.quiesced", qemu=PCI_TOPOLOGY, options=QUIESCE, pci="quiesced",
                   lines=(uc.BANNER, uc.ENTERING, uc.DTB_TABLE, uc.EXITING)),
        DeviceCase("edk2.pci.untouched_without_the_option", qemu=PCI_TOPOLOGY, pci="untouched",
                   lines=(uc.BANNER, uc.ENTERING, uc.DTB_TABLE, uc.EXITING)),
    ]


def seed_shell_boot(case, work, tmp):
    """The Shell road with its own startup.nsh: set the variable, show it, start the image
    so that it fails after the seed step, show the variable again, start it for good."""
    image = uc.read(work.image(case.kernel))
    guid = GUID_ENTROPY
    show = f"setvar RandomSeed -guid {guid}\r\n"
    script = ("fs0:\r\n"
              f"setvar RandomSeed -guid {guid} -bs -rt -nv ={SEED_VARIABLE.hex()}\r\n"
              f"echo zalix-seed-before\r\n{show}"
              "zalix.efi dtb=nothere.dtb\r\n"
              f"echo zalix-seed-after\r\n{show}"
              "zalix.efi\r\n")
    files = {"zalix.efi": image, "startup.nsh": script.encode()}
    disk = rig.fat_image(os.path.join(tmp, "disk.img"), files)
    boot = rig.Boot(firmware="edk2")
    boot.args += rig.virtio_disk_args(disk) + ["-boot", "menu=on,splash-time=0"]
    boot.answers = [rig.Answer("in 5 seconds to skip startup.nsh", b"\r")]
    return boot, "zalix.efi", lambda key: uc.CONTENTS[key](tmp)


def seed_uboot_boot(case, work, tmp):
    """U-Boot's script in the same shape: the variable set with setenv -e from bytes that
    QEMU's loader placed, shown with printenv -e before and after a first start that fails
    after the seed step, then the start for good."""
    image = uc.read(work.image(case.kernel))
    disk, _, _, _ = rig.partitioned_disk(os.path.join(tmp, "disk.img"), {"zalix.efi": image})
    data_at = 0x42000000
    path = os.path.join(tmp, "seed.bin")
    with open(path, "wb") as f:
        f.write(SEED_VARIABLE)
    show = f"printenv -e -guid {GUID_ENTROPY} RandomSeed"
    start = "load virtio 0:1 0x41000000 zalix.efi; bootefi 0x41000000 ${fdtcontroladdr}"
    script = (f"virtio scan; "
              f"setenv -e -guid {GUID_ENTROPY} -bs -rt -i {data_at:#x}:{len(SEED_VARIABLE):#x} "
              f"RandomSeed; echo zalix-seed-before; {show}; "
              f"setenv bootargs dtb=nothere.dtb; {start}; echo zalix-seed-after; {show}; "
              f"setenv bootargs; {start}; echo {uc.STATUS_LINE} $?")
    env = rig.uboot_env_flash(os.path.join(tmp, "env.img"), {"bootdelay": "0", "bootcmd": script})
    boot = rig.Boot(firmware="uboot")
    boot.args += (rig.virtio_disk_args(disk) + rig.uboot_flash_args(env) +
                  ["-device", f"loader,file={path},addr={data_at:#x},force-raw=on"])
    boot.back = [rf"^{uc.STATUS_LINE} \d"]
    return boot, "", lambda key: uc.CONTENTS[key](tmp)


def seed_problems(case, result, tables, descs):
    blob = result.dump("entropy.bin")
    if blob is None:
        return ["the kernel found no seed table"]
    if len(blob) < 4:
        return [f"the seed table's dump holds {len(blob)} bytes, less than its length field"]
    problems = []
    length, = struct.unpack_from("<I", blob)
    seed = blob[4:]
    # The dump is the table as the kernel found it: the length field, then that many bytes.
    if len(seed) != length:
        problems.append(f"the seed table holds {len(seed)} bytes after its length field "
                        f"of {length}")
    if len(tables.get(GUID_ENTROPY, [])) != 1:
        problems.append(f"entries of the seed table: {len(tables.get(GUID_ENTROPY, []))}")
    elif not uc.covered(descs, tables[GUID_ENTROPY][0], len(blob), uc.EFI_ACPI_RECLAIM):
        problems.append("the seed table is not in ACPI reclaim memory")
    if case.seed == "rng":
        if length != RNG_SEED_BYTES:
            problems.append(f"seed length {length}, want {RNG_SEED_BYTES}")
    else:
        # Its own protocol bytes, then the earlier table's: that one's protocol bytes and
        # the variable's. The variable reached only the first table: it was deleted.
        want = RNG_SEED_BYTES + RNG_SEED_BYTES + len(SEED_VARIABLE)
        if length != want:
            problems.append(f"seed length {length}, want {want}")
        elif seed[2 * RNG_SEED_BYTES:] != SEED_VARIABLE:
            problems.append(f"the variable's bytes are not at the end: {seed.hex()}")
        elif seed[:RNG_SEED_BYTES] == seed[RNG_SEED_BYTES:2 * RNG_SEED_BYTES]:
            problems.append("both starts got the same protocol bytes")
        # What the firmware's shell showed before and after the first start.
        shown = result.text.split("zalix-seed-before", 1)[-1]
        before, _, after = shown.partition("zalix-seed-after")
        if case.firmware == "uboot":
            present = f"BS|RT, DataSize = {len(SEED_VARIABLE):#x}"
            absent = 'Error: "RandomSeed" not defined'
        else:
            present = f"RandomSeed - {len(SEED_VARIABLE):04X} Bytes"
            absent = "setvar: Unable to get"
        if present not in before:
            problems.append("the firmware did not show the variable before the first start")
        if absent not in after:
            problems.append("the variable still exists after the first start")
    if seed[:RNG_SEED_BYTES] == bytes(RNG_SEED_BYTES):
        problems.append("the protocol's bytes are all zero")
    return problems


def pci_functions(report):
    """(bus, device, function) -> (class, command) from the kernel's report."""
    out = {}
    for key, value in report.items():
        if key.startswith("pci.") and isinstance(value, int):
            bus, device, function = key[4:].split(".")
            out[(int(bus, 16), int(device, 16), int(function))] = (value >> 16, value & 0xffff)
    return out


def pci_problems(case, report):
    functions = pci_functions(report)
    if not report.get("pci_ecam"):
        return ["the kernel found no ECAM window"]
    problems = []
    bridges = {k: v for k, v in functions.items() if v[0] == PCI_CLASS_BRIDGE}
    behind = {k: v for k, v in functions.items() if k[0] != 0}
    rng_on_bus0 = [v for k, v in functions.items() if k[0] == 0 and v[0] == 0x00ff]
    vga = [v for k, v in behind.items() if v[0] == PCI_CLASS_VGA]
    others = [v for k, v in behind.items() if v[0] != PCI_CLASS_VGA and v[0] != PCI_CLASS_BRIDGE]
    if len(bridges) != 2 or not vga or not others or not rng_on_bus0:
        return [f"topology not as expected: {functions}"]
    quiesced = case.pci == "quiesced"
    for where, (cls, command) in sorted(bridges.items()):
        # Bus Master Enable alone goes: the bridge still forwards memory and I/O cycles.
        if bool(command & PCI_COMMAND_MASTER) == quiesced or not command & PCI_COMMAND_MEMORY:
            problems.append(f"bridge {where}: command {command:#06x}")
    # A stopped driver gives the device's decoding back: the RNG behind a bridge decodes
    # nothing once disconnected, while the one on bus 0 keeps its driver.
    for cls, command in others:
        if bool(command & (PCI_COMMAND_MEMORY | PCI_COMMAND_IO)) == quiesced:
            problems.append(f"device of class {cls:#06x} behind a bridge: command {command:#06x}")
    for cls, command in rng_on_bus0:
        if not command & (PCI_COMMAND_MEMORY | PCI_COMMAND_IO) or not command & PCI_COMMAND_MASTER:
            problems.append(f"device of class {cls:#06x} on bus 0 lost its driver: "
                            f"command {command:#06x}")
    return problems


def run_case(case, work, keep=False):
    tmp = tempfile.mkdtemp(prefix=f"uefi-case-{case.name}-")
    if case.seed and "variable" in case.seed:
        maker = seed_uboot_boot if case.firmware == "uboot" else seed_shell_boot
        boot, bootargs, get = maker(case, work, tmp)
    else:
        boot, bootargs, get = uc.make_boot(case, work, tmp)
    boot.args += list(case.qemu)
    session = rig.Session(boot, workdir=os.path.join(tmp, "run"))
    with session:
        result = session.run()
        report = result.report or {}
        problems = uc.console_problems(case, result, uc.kernel_values(result))
        problems += uc.boot_problems(case, result, work, bootargs, get)
        config = result.dump("config.bin")
        mmap = result.dump("mmap.bin")
        if report and config and mmap:
            tables = uc.config_tables(config)
            _, descs = uc.memory_map(mmap)
            if case.seed:
                problems += seed_problems(case, result, tables, descs)
            if case.pci:
                problems += pci_problems(case, report)
        session.keep = bool(problems) or keep
    if not session.keep:
        shutil.rmtree(tmp, ignore_errors=True)
    return problems, result


def main(argv):
    return uc.case_main(argv, __doc__, cases(), run_case)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
