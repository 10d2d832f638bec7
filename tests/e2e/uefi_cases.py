#!/usr/bin/python3
"""End-to-end boots of the UEFI road on real firmware under QEMU: the image started as an
EFI application by EDK2 (AAVMF32) or U-Boot on virt, one table row per case; CTest runs
each row as its own test (uefi_e2e.<name>).

A boot case checks what the test kernel reports and the files it dumps: its registers
(r0 = 0, r1 = 0xffffffff, r2 = the new tree), mode, MMU and data cache off, itself intact
at a 2 MiB base + 0x8000 inside the 32 MiB reserve; the tree's /chosen properties (command
line, system table, the four map properties equal to the installed snapshot's), no memory
reservations, the rest of the tree equal to its source; the installed tables and their
contents; the runtime descriptors' virtual addresses; the initrd's bytes; the console lines.
A failure case checks the console lines, in order, and the status the firmware got back
(the UEFI Shell prints it, U-Boot names it), then that the firmware went on.

    uefi_cases.py --list
    uefi_cases.py --build-dir BUILD --work DIR --prepare      make the images
    uefi_cases.py --build-dir BUILD --work DIR --case NAME    run cases (exit 1 on a failure)

Every file a boot reads is made from its sources: the images by --prepare from the build's
archives and test kernels, disks, trees, initrds and environments at run time.
"""
import argparse
import dataclasses
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import uefi_rig as rig  # noqa: E402
from boot_cases import Images  # noqa: E402
from qemu_rig import crc32_of, read_bytes as read, run_cases  # noqa: E402

ARCH = "armv7-a"
KERNEL_LOAD_OFFSET = 0x8000
RESERVE_OFFSET, RESERVE_BYTES = 0x3000, 32 << 20
INITRD_WINDOW = 512 << 20
FIRST_RUNTIME_VADDR = 0x20000000
EFI_LOAD_ERROR = 0x80000001
EFI_NOT_FOUND = 0x8000000e
SCTLR_M, SCTLR_C = 1, 4
MODES = {"svc": 0x13, "hyp": 0x1a}
EFI_LOADER_DATA, EFI_ACPI_RECLAIM = 2, 9

GUID_MEMORY_MAP = "800f683f-d08b-423a-a293-965c3c6fe2b4"
GUID_RESERVED_LIST = "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"
GUID_CPU_MODE = "ef79e4aa-3c3d-4989-b902-07a943e550d2"
GUID_INITRD = "5568e427-68fc-4f3d-ac74-ca555231cc68"
GUID_DTB = "b1b621d5-f19c-41a5-830b-d9152c69aae0"
RT_SET_VIRTUAL_ADDRESS_MAP = 0x80

# The device path of the first virtio disk's file system under EDK2 on virt (virtio-mmio
# transports are handed out from the top: the first device sits at 0x0a003e00).
EDK2_DISK_PATH = "VenHw(837DCA9E-E874-4D82-B29A-23FE0E23D1E2,003E000A00000000)"
EDK2_BACK = r"^BdsDxe: failed to load Boot0001 "
STATUS_LINE = "zalix-status"
STUB = "EFI stub: "
STUB_PROPS = ("bootargs", "zalix,uefi-system-table", "zalix,uefi-mmap-start",
              "zalix,uefi-mmap-size", "zalix,uefi-mmap-desc-size", "zalix,uefi-mmap-desc-ver")

BANNER = STUB + "Booting Zalix Kernel..."
ENTERING = STUB + "Entering in SVC mode with MMU enabled"
ENTERING_HYP = STUB + "Entering in HYP mode with MMU enabled"
LOADFILE2 = STUB + "Loaded initrd from ZALIX_EFI_INITRD_MEDIA_GUID device path"
INITRD_OPTION = STUB + "Loaded initrd from command line option"
DTB_TABLE = STUB + "Using DTB from configuration table"
DTB_FILE = STUB + "Using DTB from command line"
EXITING = STUB + "Exiting boot services..."
FDT_TAIL = STUB + "ERROR: Failed to update FDT and exit boot services"
NO_TREE = STUB + "ERROR: Unable to construct new device tree."


# --- what a case boots ---------------------------------------------------------------

def pattern(seed, size):
    """size deterministic bytes that differ for each seed."""
    return random.Random(seed).randbytes(size)


CONTENTS = {
    # Odd sizes: a page-rounding or a short read shows in the bytes the kernel dumps.
    "initrd_a": lambda work: pattern(1, 300 * 1024 + 123),
    "initrd_b": lambda work: pattern(2, 5000),
    "tree": lambda work: board_tree(work),
    "tree_truncated": lambda work: board_tree(work)[:0x800],
    "tree_bad_magic": lambda work: b"\xde\xad" + board_tree(work)[2:],
    "tree_oversized": lambda work: oversized_tree(work),
}


def board_tree(work):
    """QEMU's virt tree with a marker property and five memory reservations, as a "dtb="
    file: the kernel must get it without the reservations and with the stub's /chosen."""
    path = os.path.join(work, "board.dtb")
    if not os.path.exists(path):
        header, _, body = rig.virt_tree_source(path + ".qemu").partition("/ {")
        reserves = "".join(f"/memreserve/ {0x48000000 + i * 0x10000:#x} 0x1000;\n"
                           for i in range(5))
        body = '/ {\n\tzalix-test-board = "from-file";' + body
        rig.compile_tree(header + reserves + body, path)
    return read(path)


def oversized_tree(work):
    """QEMU's virt tree with a property that makes it larger than the stub's 2 MiB tree
    block: QEMU and the firmware take it, the stub cannot copy it."""
    path = os.path.join(work, "oversized.dtb")
    dts = rig.virt_tree_source(path + ".qemu")
    with open(path + ".pad", "wb") as f:
        f.write(pattern(3, 0x240000))
    rig.compile_tree(dts.replace("/ {", f'/ {{\n\tzalix-padding = /incbin/("{path}.pad");', 1),
                     path)
    return read(path)


@dataclasses.dataclass
class Case:
    name: str
    firmware: str = "edk2"
    machine: str = "virt"       # the board with its options
    mode: str = "svc"           # the mode the firmware runs the image in, and the kernel's
    road: str = "kernel"        # kernel: -kernel/-append/-initrd; shell: FAT disk, UEFI Shell,
    #                             startup.nsh; uboot_disk: load + bootefi; uboot_bootmgr: Boot0001
    options: str = ""           # the command line; {disk} stands for the disk's device path
    initrd: str | None = None   # kernel road: the -initrd content; bootmgr: the option's initrd
    disk: dict = dataclasses.field(default_factory=dict)   # file name -> CONTENTS key
    initrd_files: tuple = ()    # the disk files the kernel must get as its initrd, in order
    tree: str = "firmware"      # where the kernel's tree comes from: firmware, file
    fw_tree: str | None = None  # "-dtb" content given to QEMU
    kernel: str = "uefi"        # the test kernel with the UEFI report, or "large"
    vamap: bool = True          # runtime regions get virtual addresses from the plan
    fail: int | None = None     # the status the firmware must get back (None: the kernel boots)
    lines: tuple = ()           # console lines that must appear in this order
    absent: tuple = ()          # console lines that must not appear

    def __post_init__(self):
        if "efi=novamap" in self.options:
            self.vamap = False

    @property
    def gets_initrd(self):
        return bool(self.initrd or self.initrd_files) and "noinitrd" not in self.options.split()


def cases():
    initrd_disk = {"initrd.img": "initrd_a", "more.img": "initrd_b"}
    tree_disk = {"boot/board.dtb": "tree", "initrd.img": "initrd_a"}
    out = [
        # -kernel, -append, -initrd: the initrd through LoadFile2, the firmware's tree.
        Case("edk2.kernel.loadfile2_initrd", options="console=ttyAMA0 zalix.test=1",
             initrd="initrd_a",
             lines=(BANNER, ENTERING, LOADFILE2, DTB_TABLE, EXITING)),
        Case("edk2.kernel.no_options", lines=(BANNER, ENTERING, DTB_TABLE, EXITING),
             absent=(LOADFILE2, INITRD_OPTION)),
        Case("edk2.kernel.novamap", options="efi=novamap console=ttyAMA0", initrd="initrd_b",
             lines=(BANNER, ENTERING, LOADFILE2, DTB_TABLE, EXITING)),
        # The last of "quiet" and "efi=debug" wins: every level is shown.
        Case("edk2.kernel.quiet_then_debug", options="quiet efi=debug",
             lines=(BANNER, STUB + "DEBUG: image addr == {image}, reserve_addr == {reserve}",
                    ENTERING, DTB_TABLE, EXITING)),
        Case("edk2.kernel.quiet", options="console=ttyAMA0 quiet", initrd="initrd_a",
             absent=(BANNER, ENTERING, LOADFILE2, DTB_TABLE, EXITING)),
        # Load options of 1103 bytes: the command line is cut at its last blank before 1024.
        Case("edk2.kernel.long_command_line", options=" ".join(f"w{i:04d}" for i in range(184)),
             lines=(STUB + "ERROR: Command line is too long: truncated to {cut} bytes", BANNER,
                    ENTERING, DTB_TABLE, EXITING)),
        Case("edk2.kernel.noinitrd", options="noinitrd", initrd="initrd_a",
             lines=(BANNER, ENTERING, DTB_TABLE, EXITING), absent=(LOADFILE2,)),
        Case("edk2.kernel.large", kernel="large", options="console=ttyAMA0", initrd="initrd_b",
             lines=(BANNER, LOADFILE2, EXITING)),
        # From a FAT disk through the UEFI Shell: option files by relative name and by
        # device-path text.
        Case("edk2.shell.relative_names", road="shell", disk=tree_disk | {"more.img": "initrd_b"},
             options="dtb=boot/board.dtb initrd=initrd.img initrd=\\more.img console=ttyAMA0",
             tree="file", initrd_files=("initrd.img", "more.img"),
             lines=(BANNER, ENTERING, INITRD_OPTION, DTB_FILE, EXITING)),
        Case("edk2.shell.device_paths", road="shell", disk=tree_disk,
             options="dtb={disk}/\\boot\\board.dtb initrd={disk}/\\initrd.img efi=novamap",
             tree="file", initrd_files=("initrd.img",),
             lines=(BANNER, ENTERING, INITRD_OPTION, DTB_FILE, EXITING)),
        Case("edk2.shell.no_files", road="shell", disk=initrd_disk,
             lines=(BANNER, ENTERING, DTB_TABLE, EXITING), absent=(INITRD_OPTION,)),
        # Failures: the firmware gets the status back and its Shell goes on.
        Case("edk2.shell.dtb_missing", road="shell", disk=initrd_disk,
             options="dtb=nothere.dtb", fail=EFI_LOAD_ERROR,
             lines=(BANNER, ENTERING, STUB + "ERROR: Failed to open file: nothere.dtb",
                    STUB + "ERROR: Failed to load device tree!", FDT_TAIL)),
        Case("edk2.shell.dtb_truncated", road="shell", disk={"t.dtb": "tree_truncated"},
             options="dtb=t.dtb", fail=EFI_LOAD_ERROR,
             lines=(BANNER, ENTERING, DTB_FILE, EXITING,
                    STUB + "ERROR: Truncated device tree! foo!", NO_TREE, FDT_TAIL)),
        Case("edk2.shell.dtb_bad_header", road="shell", disk={"t.dtb": "tree_bad_magic"},
             options="dtb=t.dtb quiet", fail=EFI_LOAD_ERROR,
             lines=(STUB + "ERROR: Device Tree header not valid!", NO_TREE, FDT_TAIL),
             absent=(BANNER, DTB_FILE, EXITING)),
        # A firmware tree the stub cannot copy into its 2 MiB block (QEMU validates and
        # rewrites the header of a -dtb tree, so a damaged one never reaches the firmware).
        Case("edk2.shell.firmware_tree_oversized", road="shell", fw_tree="tree_oversized",
             fail=EFI_LOAD_ERROR, lines=(BANNER, ENTERING, DTB_TABLE, EXITING, NO_TREE, FDT_TAIL)),
        # A missing initrd file is no failure: the boot goes on without an initrd.
        Case("edk2.shell.initrd_missing", road="shell", disk=initrd_disk,
             options="initrd=nothere.img quiet",
             lines=(STUB + "ERROR: Failed to open file: nothere.img",
                    STUB + f"ERROR: Failed to load initrd: 0x{EFI_NOT_FOUND:x}"),
             absent=(BANNER, ENTERING, DTB_TABLE, EXITING)),
        # U-Boot: its own tree, its runtime-properties table (which offers
        # SetVirtualAddressMap).
        Case("uboot.bootmgr.loadfile2_initrd", firmware="uboot", road="uboot_bootmgr",
             initrd="initrd_a", options="console=ttyAMA0 zalix.test=uboot",
             lines=(BANNER, ENTERING, LOADFILE2, DTB_TABLE, EXITING)),
        # Run in HYP mode (with the HYP MMU on): the kernel is entered in HYP mode.
        Case("uboot.disk.hyp", firmware="uboot", road="uboot_disk",
             machine="virt,virtualization=on", mode="hyp", options="console=ttyAMA0",
             lines=(BANNER, ENTERING_HYP, DTB_TABLE, EXITING)),
        Case("uboot.disk.initrd_option", firmware="uboot", road="uboot_disk",
             disk=initrd_disk,
             options="initrd=initrd.img initrd=more.img efi=novamap console=ttyAMA0",
             initrd_files=("initrd.img", "more.img"),
             lines=(BANNER, ENTERING, INITRD_OPTION, DTB_TABLE, EXITING)),
    ]
    return out


# --- running a case ------------------------------------------------------------------

class UefiImages(Images):
    """The boot cases' images, with the test kernel that reports the UEFI hand-over."""

    def kernel_file(self, arch, size, suffix):
        if size == "uefi":
            return os.path.join(self.arm(arch), "test_kernel", "test_kernel_uefi" + suffix)
        return super().kernel_file(arch, size, suffix)


class Work:
    """The images made once (--prepare)."""

    def __init__(self, build, work):
        self.images = UefiImages(build, work)

    def image(self, size):
        return self.images.image(ARCH, size)[0]

    def raw_kernel(self, size):
        return self.images.raw_kernel(ARCH, size)


def make_boot(case, work, tmp):
    """The rig's Boot for the case, the load options the firmware gives the stub, and the
    case's file contents by CONTENTS key (made once per case)."""
    image = read(work.image(case.kernel))
    content = {}

    def get(key):
        if key not in content:
            content[key] = CONTENTS[key](tmp)
        return content[key]

    boot = rig.Boot(firmware=case.firmware, machine=case.machine)
    options = case.options.replace("{disk}", EDK2_DISK_PATH)
    if case.fw_tree:
        path = os.path.join(tmp, "firmware.dtb")
        with open(path, "wb") as f:
            f.write(get(case.fw_tree))
        boot.args += ["-dtb", path]
    if case.road == "kernel":
        path = os.path.join(tmp, "zalix.efi")
        with open(path, "wb") as f:
            f.write(image)
        boot.args += ["-kernel", path] + (["-append", options] if options else [])
        if case.initrd:
            initrd = os.path.join(tmp, "initrd")
            with open(initrd, "wb") as f:
                f.write(get(case.initrd))
            boot.args += ["-initrd", initrd]
            # QEMU's loader adds the initrd's name to the load options.
            options = (options + " initrd=initrd").lstrip(" ")
        boot.back = [EDK2_BACK]
        return boot, options, get
    files = {name: get(key) for name, key in case.disk.items()}
    if case.road == "shell":
        files["zalix.efi"] = image
        # %lasterror% is the status the application returned to the Shell.
        files["startup.nsh"] = (f"fs0:\r\nzalix.efi {options}\r\n"
                                f"echo {STATUS_LINE} %lasterror%\r\n").encode()
        disk = rig.fat_image(os.path.join(tmp, "disk.img"), files)
        # No boot-menu wait before the boot options fail over to the Shell, and a key that
        # ends the Shell's countdown before startup.nsh.
        boot.args += rig.virtio_disk_args(disk) + ["-boot", "menu=on,splash-time=0"]
        boot.answers = [rig.Answer("in 5 seconds to skip startup.nsh", b"\r")]
        boot.back = [rf"^{STATUS_LINE} 0x"]
        return boot, ("zalix.efi " + options).rstrip(" "), get
    # U-Boot: a partitioned disk, a scripted environment.
    files["zalix.efi"] = image
    if case.initrd:
        files["initrd.img"] = get(case.initrd)
    disk, start, sectors, signature = rig.partitioned_disk(os.path.join(tmp, "disk.img"), files)
    boot.args += rig.virtio_disk_args(disk)
    if case.road == "uboot_disk":
        script = (f"virtio scan; load virtio 0:1 0x41000000 zalix.efi; "
                  f"setenv bootargs '{options}'; bootefi 0x41000000 ${{fdtcontroladdr}}; "
                  f"echo {STATUS_LINE} $?")
    else:
        part = rig.dp_hard_drive(1, start, sectors, signature)
        paths = part + rig.dp_file("\\zalix.efi")
        if case.initrd:
            paths += (rig.DP_END_INSTANCE + rig.dp_vendor_media(GUID_INITRD) + part +
                      rig.dp_file("\\initrd.img"))
        option = rig.load_option("zalix", paths + rig.DP_END,
                                 (options + "\0").encode("utf-16-le"))
        option_at, order_at = 0x42000000, 0x42001000
        for name, data, at in (("boot0001.bin", option, option_at),
                               ("bootorder.bin", struct.pack("<H", 1), order_at)):
            path = os.path.join(tmp, name)
            with open(path, "wb") as f:
                f.write(data)
            boot.args += ["-device", f"loader,file={path},addr={at:#x},force-raw=on"]
        script = (f"virtio scan; setenv -e -nv -bs -rt -i {option_at:#x}:{len(option):#x} Boot0001; "
                  f"setenv -e -nv -bs -rt -i {order_at:#x}:2 BootOrder; bootefi bootmgr; "
                  f"echo {STATUS_LINE} $?")
    env = rig.uboot_env_flash(os.path.join(tmp, "env.img"),
                              {"bootdelay": "0", "bootcmd": script})
    boot.args += rig.uboot_flash_args(env)
    boot.back = [rf"^{STATUS_LINE} \d"]
    return boot, options, get


COMMAND_LINE_MAX = 1024


def converted(options):
    """The 8-bit command line the stub makes of ASCII load options, and the length it was
    cut to (None when it was not): a NUL or line feed ends it; at 1024 bytes it is cut at
    the last blank outside double quotes."""
    count = cut = 0
    quoted = False
    for ch in options:
        if ch in "\0\n":
            break
        if ch == '"':
            quoted = not quoted
        elif not quoted and ch in " \t\v\f\r":
            cut = count
        count += 1
        if count >= COMMAND_LINE_MAX:
            return options[:cut], cut
    return options[:count], None


def console_problems(case, result, values):
    problems = []
    lines = [line.strip() for line in result.lines]
    pos = 0
    for want in case.lines:
        want = want.format(**values)
        try:
            pos = lines.index(want, pos) + 1
        except ValueError:
            where = "at all" if want not in lines else "in this order"
            problems.append(f"console: {want!r} not shown {where}")
    for unwanted in case.absent:
        if unwanted in lines:
            problems.append(f"console: {unwanted!r} shown")
    expected = {w.format(**values) for w in case.lines}
    for line in lines:
        if line.startswith((STUB + "ERROR", STUB + "WARNING")) and line not in expected:
            problems.append(f"console: unexpected {line!r}")
    return problems


def failure_problems(case, result):
    if result.report:
        return ["the kernel was entered; the boot should have failed"]
    if result.outcome != "back":
        return [f"the firmware did not get control back (outcome {result.outcome})"]
    problems = []
    if case.road == "shell":
        shown = [line.split()[1] for line in result.lines if line.startswith(STATUS_LINE + " 0x")]
        if [int(s, 16) for s in shown] != [case.fail]:
            problems.append(f"status returned: {shown}, want {case.fail:#x}")
    else:
        want = f"## Application failed, r = {case.fail & 0x7fffffff}"
        if want not in result.lines:
            problems.append(f"U-Boot does not show {want!r}")
    return problems


# --- the kernel's dumps ----------------------------------------------------------------

def guid_text(raw):
    a, b, c = struct.unpack_from("<IHH", raw)
    return f"{a:08x}-{b:04x}-{c:04x}-{raw[8:10].hex()}-{raw[10:16].hex()}"


def config_tables(config):
    """GUID text -> the pointers installed under it, from the kernel's config.bin (GUID and a
    32-bit pointer a table)."""
    tables = {}
    for i in range(0, len(config), 20):
        tables.setdefault(guid_text(config[i:i + 16]), []).append(
            struct.unpack_from("<I", config, i + 16)[0])
    return tables


@dataclasses.dataclass
class Descriptor:
    type: int
    physical: int
    virtual: int
    pages: int
    attribute: int

    @property
    def runtime(self):
        return bool(self.attribute >> 63)

    def holds(self, start, size):
        return self.physical <= start and start + size <= self.physical + self.pages * 4096


def memory_map(blob):
    map_size, desc_size, desc_ver, _key, buffer_size, _ = struct.unpack_from("<6I", blob)
    descs = []
    for off in range(24, 24 + map_size - desc_size + 1, desc_size):
        kind, _, phys, virt, pages, attr = struct.unpack_from("<IIQQQQ", blob, off)
        descs.append(Descriptor(kind, phys, virt, pages, attr))
    return dict(map_size=map_size, desc_size=desc_size, desc_ver=desc_ver,
                buffer_size=buffer_size), descs


def planned_virtual(descs):
    """The virtual address each runtime descriptor must get, in map order."""
    plan, nxt = [], FIRST_RUNTIME_VADDR
    for d in descs:
        if not d.runtime:
            plan.append(None)
            continue
        offset = d.physical % 0x10000
        size = d.pages * 4096 + offset
        align = 0x200000 if d.physical % 0x200000 == 0 and size >= 0x200000 else 0x10000
        nxt = -(-nxt // align) * align
        plan.append(nxt + offset)
        nxt += size
    return plan


def covered(descs, start, size, kind):
    """Whether [start, start + size) lies in descriptors of the kind."""
    end = start + size
    for d in sorted((d for d in descs if d.type == kind), key=lambda d: d.physical):
        if d.physical <= start < d.physical + d.pages * 4096:
            start = d.physical + d.pages * 4096
            if start >= end:
                return True
    return False


def be(data):
    return int.from_bytes(data, "big") if data is not None else None


def boot_problems(case, result, work, bootargs, get):
    report = result.report
    if not report:
        return [f"no ZTK report (outcome {result.outcome})"]
    problems = []

    def want(what, got, expected):
        if got != expected:
            shown = [f"{v:#x}" if isinstance(v, int) else repr(v) for v in (got, expected)]
            problems.append(f"{what}: got {shown[0]}, want {shown[1]}")

    if not report.complete:
        problems.append("the report has no ZTK-END")
    want("kernel exit code", report.get("exit"), 0)
    want("QEMU exit code (the kernel's semihosting exit)", result.exit_code, 0)
    want("r0", report.get("r0"), 0)
    want("r1", report.get("r1"), 0xffffffff)
    want("mode", report.get("mode"), case.mode)
    want("uefi report", report.get("uefi"), "ok")
    control = "hsctlr" if case.mode == "hyp" else "sctlr"
    if report.get(control, SCTLR_M) & (SCTLR_M | SCTLR_C):
        problems.append(f"MMU or data cache on: {control}={report.get(control)}")
    kernel = read(work.raw_kernel(case.kernel))
    want("kernel size", report.get("size"), len(kernel))
    want("kernel checksum", report.get("checksum"), crc32_of(kernel))
    pc = report.get("pc", 0)
    want("kernel offset in its 2 MiB block", pc & 0x1fffff, KERNEL_LOAD_OFFSET)
    base = pc - KERNEL_LOAD_OFFSET

    dumps = {name: result.dump(name) for name in
             ("tree.bin", "systab.bin", "config.bin", "mmap.bin", "reserved.bin",
              "cpu_mode.bin", "initrd_range.bin", "initrd.bin", "fw_tree.bin",
              "rt_properties.bin")}
    for name in ("tree.bin", "systab.bin", "config.bin", "mmap.bin", "reserved.bin",
                 "cpu_mode.bin"):
        if dumps[name] is None:
            problems.append(f"the kernel wrote no {name}")
    if problems:
        return problems

    # The tree in r2.
    blob = dumps["tree.bin"]
    want("tree CRC-32", report.get("dtb_crc"), crc32_of(blob))
    try:
        tree = rig.Tree(blob)
    except ValueError as e:
        return problems + [f"tree at r2: {e}"]
    want("memory reservations", tree.reservations, [])
    chosen = tree.nodes.get("/chosen")
    if chosen is None:
        return problems + ["the tree has no /chosen"]
    if bootargs:
        want("/chosen bootargs", chosen.get("bootargs"), bootargs.encode() + b"\0")
    want("/chosen zalix,uefi-system-table", be(chosen.get("zalix,uefi-system-table")),
         report.get("uefi_system_table"))
    for name, width in (("zalix,uefi-system-table", 8), ("zalix,uefi-mmap-start", 8),
                        ("zalix,uefi-mmap-size", 4), ("zalix,uefi-mmap-desc-size", 4),
                        ("zalix,uefi-mmap-desc-ver", 4)):
        want(f"/chosen {name} length", len(chosen.get(name) or b""), width)

    # The configuration tables.
    tables = config_tables(dumps["config.bin"])
    for guid in (GUID_MEMORY_MAP, GUID_RESERVED_LIST, GUID_CPU_MODE):
        want(f"entries of {guid}", len(tables.get(guid, [])), 1)
    want("entries of the initrd range", len(tables.get(GUID_INITRD, [])),
         1 if case.gets_initrd else 0)
    if problems:
        return problems
    header, descs = memory_map(dumps["mmap.bin"])
    snapshot = tables[GUID_MEMORY_MAP][0]
    want("zalix,uefi-mmap-start", be(chosen["zalix,uefi-mmap-start"]), snapshot + 24)
    want("zalix,uefi-mmap-size", be(chosen["zalix,uefi-mmap-size"]), header["map_size"])
    want("zalix,uefi-mmap-desc-size", be(chosen["zalix,uefi-mmap-desc-size"]),
         header["desc_size"])
    want("zalix,uefi-mmap-desc-ver", be(chosen["zalix,uefi-mmap-desc-ver"]), header["desc_ver"])
    if header["map_size"] > header["buffer_size"]:
        problems.append("the snapshot's map is larger than its buffer")

    def memory_type(what, address, size, kind):
        if not covered(descs, address, size, kind):
            problems.append(f"{what} at {address:#x} (+{size:#x}) is not in type-{kind} memory")

    memory_type("the kernel reserve", base + RESERVE_OFFSET, RESERVE_BYTES, EFI_LOADER_DATA)
    memory_type("the tree", report["r2"], tree.totalsize, EFI_LOADER_DATA)
    memory_type("the snapshot", snapshot, 24 + header["buffer_size"], EFI_ACPI_RECLAIM)
    memory_type("the reserved list", tables[GUID_RESERVED_LIST][0], 16, EFI_LOADER_DATA)
    memory_type("the processor state", tables[GUID_CPU_MODE][0], 16, EFI_LOADER_DATA)
    if not base + RESERVE_OFFSET <= pc and pc + len(kernel) <= base + RESERVE_OFFSET + RESERVE_BYTES:
        problems.append("the kernel does not lie inside the reserve")
    want("reserved list", dumps["reserved.bin"], bytes(16))
    entry_cpsr, entry_ctl, exit_cpsr, exit_ctl = struct.unpack("<4I", dumps["cpu_mode.bin"])
    want("entry mode", entry_cpsr & 0x1f, MODES[case.mode])
    want("exit mode", exit_cpsr & 0x1f, MODES[case.mode])
    want("entry MMU", entry_ctl & SCTLR_M, SCTLR_M)
    want("exit MMU (before the decompressor)", exit_ctl & SCTLR_M, SCTLR_M)

    # The runtime regions: the plan's virtual addresses, or none when the options or the
    # firmware's runtime-properties table (U-Boot has one, EDK2 none) say so.
    rt = dumps["rt_properties.bin"]
    want("runtime-properties table", rt is not None, case.firmware == "uboot")
    if rt is not None and not struct.unpack_from("<I", rt, 4)[0] & RT_SET_VIRTUAL_ADDRESS_MAP:
        want("vamap expected with a runtime-properties table without SetVirtualAddressMap",
             case.vamap, False)
    plan = planned_virtual(descs)
    runtime = [(d, p) for d, p in zip(descs, plan) if d.runtime]
    if not runtime:
        problems.append("the map has no runtime descriptors")
    for d, planned in runtime:
        want(f"VirtualStart of the runtime region at {d.physical:#x}", d.virtual,
             planned if case.vamap else d.physical)
    config_raw, config_phys = report.get("uefi_config_raw"), report.get("uefi_config")
    if case.vamap:
        # The firmware converts the system table's pointer to the array with the map.
        if config_raw == config_phys:
            problems.append("the configuration table pointer was not converted")
    else:
        want("configuration table pointer", config_raw, config_phys)

    # The tree's origin: everything but the stub's /chosen properties as in its source.
    if case.tree == "file":
        source = rig.Tree(get("tree"))
    else:
        if dumps["fw_tree.bin"] is None:
            return problems + ["no firmware tree table"]
        source = rig.Tree(dumps["fw_tree.bin"])
        if tables[GUID_DTB][0] == report["r2"]:
            problems.append("r2 is the firmware's own tree, not a new one")
    for path in sorted(set(source.nodes) | set(tree.nodes)):
        got = dict(tree.nodes.get(path, {}))
        expected = dict(source.nodes.get(path, {}))
        if path == "/chosen":
            # An empty command line leaves a source's "bootargs" as it was.
            for name in STUB_PROPS:
                if name != "bootargs" or bootargs:
                    got.pop(name, None)
                    expected.pop(name, None)
        if got != expected:
            problems.append(f"tree node {path} differs from its source")

    # The initrd.
    if case.gets_initrd:
        expected = get(case.initrd) if case.initrd else b"".join(
            get(case.disk[name]) for name in case.initrd_files)
        base_i, size_i = struct.unpack("<II", dumps["initrd_range.bin"] or bytes(8))
        want("initrd size", size_i, len(expected))
        if dumps["initrd.bin"] != expected:
            problems.append("the initrd's bytes differ from the file's")
        limit = (pc & ~0x3fffff) + INITRD_WINDOW
        if base_i % 4096 or base_i + size_i > limit:
            problems.append(f"initrd at {base_i:#x} not page aligned or not below {limit:#x}")
        memory_type("the initrd", base_i, size_i, EFI_LOADER_DATA)
        memory_type("the initrd range", tables[GUID_INITRD][0], 8, EFI_LOADER_DATA)
    return problems


def kernel_values(result):
    """The values that console lines name by key: where the kernel ran and its reserve."""
    pc = (result.report or {}).get("pc", 0)
    return {"image": f"0x{pc:x}", "reserve": f"0x{pc - KERNEL_LOAD_OFFSET + RESERVE_OFFSET:x}"}


def run_case(case, work, keep=False):
    tmp = tempfile.mkdtemp(prefix=f"uefi-case-{case.name}-")
    boot, bootargs, get = make_boot(case, work, tmp)
    bootargs, cut = converted(bootargs)
    session = rig.Session(boot, workdir=os.path.join(tmp, "run"))
    with session:
        result = session.run()
        problems = console_problems(case, result, dict(kernel_values(result), cut=cut))
        if case.fail is not None:
            problems += failure_problems(case, result)
        else:
            problems += boot_problems(case, result, work, bootargs, get)
        session.keep = bool(problems) or keep
    if not session.keep:
        shutil.rmtree(tmp, ignore_errors=True)
    return problems, result


def case_main(argv, doc, cases, run_one, prepare=False):
    """The command line of a file of UEFI cases (doc its docstring): --list, or run the chosen
    ones of cases with run_one(case, work, keep); with prepare, --prepare makes the images
    that every file's cases boot."""
    ap = argparse.ArgumentParser(description=doc.split("\n")[0])
    ap.add_argument("--build-dir", default=os.environ.get("ZALIX_BUILD_DIR"))
    ap.add_argument("--work", help="directory of the images (made by uefi_cases.py --prepare)")
    ap.add_argument("--case", action="append", help="run only these cases (repeatable)")
    ap.add_argument("--list", action="store_true")
    if prepare:
        ap.add_argument("--prepare", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep every run's files")
    ap.add_argument("-v", "--verbose", action="store_true")
    args = ap.parse_args(argv)
    table = {c.name: c for c in cases}
    if args.list:
        print("\n".join(table))
        return 0
    if not args.build_dir or not args.work:
        ap.error("--build-dir and --work are needed")
    if prepare and args.prepare:
        shutil.rmtree(args.work, ignore_errors=True)
        os.makedirs(args.work)
        work = Work(os.path.abspath(args.build_dir), args.work)
        for size in sorted({c.kernel for c in table.values()}):
            work.image(size)
        print(f"images in {args.work}")
        return 0
    chosen = args.case or list(table)
    unknown = set(chosen) - set(table)
    if unknown:
        ap.error("unknown cases: " + " ".join(sorted(unknown)))
    work = Work(os.path.abspath(args.build_dir), args.work)
    return run_cases(chosen, lambda name: run_one(table[name], work, args.keep), args.verbose)


def main(argv):
    return case_main(argv, __doc__, cases(), run_case, prepare=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
