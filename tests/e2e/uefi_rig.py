#!/usr/bin/python3
"""QEMU runner for the UEFI road: boots the image as an EFI application on real firmware
(EDK2's AAVMF32 or U-Boot) on the virt board and collects what happened.

The serial console is a socket the runner reads and answers (the UEFI Shell's countdown, a
command once the firmware is back); the test kernel's report arrives over the console and
semihosting, its dump files land in the run's directory (QEMU's working directory). A run
ends when the kernel has reported, when a line shows that the firmware is back in control
(its Shell prompt, its boot manager, U-Boot's prompt), when QEMU exits, or when the guest
stops making progress (no new console or semihosting output for a while). The run's
directory is kept when the caller says the run failed.

    with uefi_rig.Session(boot) as s:
        result = s.run()
"""
import dataclasses
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import qemu_rig  # noqa: E402
from qemu_rig import MIB, QEMU, crc32_of, parse_report, read_bytes, read_text, stop  # noqa: E402

EDK2 = "/usr/share/AAVMF/AAVMF32_CODE.fd"
UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
IDLE_SECONDS = 20.0       # no console or semihosting progress for this long: the guest is stuck
CEILING_SECONDS = 150.0   # a run that keeps talking is still stopped here
EXIT_GRACE = 3.0          # seconds a kernel that reported gets to exit through semihosting

ANSI = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")


def plain(text):
    """Console text without terminal escapes and carriage returns."""
    return ANSI.sub("", text).replace("\r", "")


@dataclasses.dataclass
class Answer:
    """When trigger appears on the console, reply is typed (once)."""
    trigger: str
    reply: bytes


@dataclasses.dataclass
class Boot:
    firmware: str = "edk2"            # "edk2" or "uboot"
    machine: str = "virt"             # with its options, e.g. "virt,virtualization=on"
    memory_mb: int = 1024
    args: list = dataclasses.field(default_factory=list)   # further QEMU arguments
    answers: list = dataclasses.field(default_factory=list)
    back: list = dataclasses.field(default_factory=list)   # patterns (re, multiline) of lines
    #                                                         that mean: the firmware is back


@dataclasses.dataclass
class Result:
    outcome: str            # "report", "back", "exit", "stalled", "ceiling"
    console: str            # the console as received (escapes included)
    semihosting: str
    exit_code: int | None
    workdir: str
    command: list

    @property
    def text(self):
        return plain(self.console)

    @property
    def lines(self):
        return self.text.split("\n")

    @property
    def report(self):
        return parse_report(self.semihosting) or parse_report(self.text)

    def dump(self, name):
        """A file the kernel wrote, or None."""
        path = os.path.join(self.workdir, name)
        return read_bytes(path) if os.path.exists(path) else None

    def describe(self):
        return "\n".join([f"command: {' '.join(self.command)}",
                          f"outcome: {self.outcome}, exit code {self.exit_code}, "
                          f"files in {self.workdir}",
                          "--- console ---", self.text.rstrip(),
                          "--- semihosting ---", self.semihosting.rstrip()])


class Session:
    def __init__(self, boot, workdir=None):
        self.boot = boot
        self.workdir = workdir or tempfile.mkdtemp(prefix="uefi-rig-")
        os.makedirs(self.workdir, exist_ok=True)
        self.keep = False
        self.sockets = qemu_rig.socket_dir()
        self.sock_path = os.path.join(self.sockets, "serial.sock")
        self.semi_path = os.path.join(self.workdir, "semihosting.log")
        bios = EDK2 if boot.firmware == "edk2" else UBOOT
        self.command = [QEMU, "-M", boot.machine, "-cpu", "cortex-a15", "-m", str(boot.memory_mb),
                        "-display", "none", "-monitor", "none", "-nic", "none",
                        "-audiodev", "none,id=noaudio", "-bios", bios,
                        "-chardev", f"socket,id=ser,path={self.sock_path},server=on,wait=on",
                        "-serial", "chardev:ser",
                        "-chardev", f"file,id=semi,path={self.semi_path}",
                        "-semihosting-config", "enable=on,target=native,chardev=semi",
                        *boot.args]
        self.log = open(os.path.join(self.workdir, "qemu.log"), "w+")
        self.process = subprocess.Popen(self.command, cwd=self.workdir, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        self.serial = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _connect(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.sock_path)
                return s
            except OSError:
                s.close()
                time.sleep(0.02)
        raise RuntimeError("QEMU's serial socket did not come up: " + self._qemu_log())

    def _qemu_log(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def run(self):
        self.serial = self._connect()
        console = b""
        answered = set()
        last_progress = start = time.monotonic()
        semi_size = 0
        outcome = None
        while outcome is None:
            ready, _, _ = select.select([self.serial], [], [], 0.05)
            if ready:
                chunk = self.serial.recv(65536)
                if chunk:
                    console += chunk
                    last_progress = time.monotonic()
            size = os.path.getsize(self.semi_path) if os.path.exists(self.semi_path) else 0
            if size != semi_size:
                semi_size, last_progress = size, time.monotonic()
            text = plain(console.decode(errors="replace"))
            for i, answer in enumerate(self.boot.answers):
                if i not in answered and answer.trigger in text:
                    answered.add(i)
                    self.serial.sendall(answer.reply)
            if "\nZTK-END\n" in "\n" + text:
                outcome = "report"
            elif any(re.search(marker, text, re.M) for marker in self.boot.back):
                outcome = "back"
            elif self.process.poll() is not None:
                outcome = "exit"
            elif time.monotonic() - last_progress > IDLE_SECONDS:
                outcome = "stalled"
            elif time.monotonic() - start > CEILING_SECONDS:
                outcome = "ceiling"
        if outcome == "report":
            # The kernel ends with a semihosting exit once its report is out.
            try:
                self.process.wait(EXIT_GRACE)
            except subprocess.TimeoutExpired:
                pass
        # Whatever is still on its way.
        while True:
            ready, _, _ = select.select([self.serial], [], [], 0.05)
            chunk = self.serial.recv(65536) if ready else b""
            if not chunk:
                break
            console += chunk
        code = self.process.poll()
        return Result(outcome=outcome, console=console.decode(errors="replace"),
                      semihosting=read_text(self.semi_path), exit_code=code, workdir=self.workdir,
                      command=self.command)

    def close(self):
        if self.serial:
            self.serial.close()
        stop(self.process)
        self.log.close()
        shutil.rmtree(self.sockets, ignore_errors=True)
        if not self.keep:
            shutil.rmtree(self.workdir, ignore_errors=True)


# --- disks ---------------------------------------------------------------------------

def fat_image(path, files, size_mb=16):
    """A FAT file system image holding files (name with / separators -> bytes)."""
    subprocess.run(["mkfs.vfat", "-C", path, str(size_mb * 1024)], check=True,
                   capture_output=True)
    made = set()
    with tempfile.TemporaryDirectory(prefix="uefi-fat-") as tmp:
        for name, data in files.items():
            parts = name.split("/")
            for depth in range(1, len(parts)):
                folder = "/".join(parts[:depth])
                if folder not in made:
                    subprocess.run(["mmd", "-i", path, "::/" + folder], check=True,
                                   capture_output=True)
                    made.add(folder)
            local = os.path.join(tmp, "file")
            with open(local, "wb") as f:
                f.write(data)
            subprocess.run(["mcopy", "-i", path, local, "::/" + name], check=True,
                           capture_output=True)
    return path


PARTITION_START_LBA = 2048


def partitioned_disk(path, files, size_mb=16):
    """A disk with an MBR partition table and one FAT partition holding files (U-Boot sees
    files only on partitions). Returns (path, partition start LBA, sectors, disk signature)."""
    part = path + ".part"
    fat_image(part, files, size_mb)
    sectors = os.path.getsize(part) // 512
    signature = 0x7a616c78
    mbr = bytearray(512)
    struct.pack_into("<I", mbr, 440, signature)
    entry = struct.pack("<B3sB3sII", 0, b"\xff\xff\xfe", 0x0c, b"\xff\xff\xfe",
                        PARTITION_START_LBA, sectors)
    mbr[446:446 + 16] = entry
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as out, open(part, "rb") as fat:
        out.write(mbr)
        out.write(bytes(512 * (PARTITION_START_LBA - 1)))
        shutil.copyfileobj(fat, out)
    os.unlink(part)
    return path, PARTITION_START_LBA, sectors, signature


def virtio_disk_args(path, index=0):
    return ["-drive", f"if=none,id=d{index},format=raw,file={path},snapshot=on",
            "-device", f"virtio-blk-device,drive=d{index}"]


# --- U-Boot environment --------------------------------------------------------------

UBOOT_ENV_SIZE = 0x40000
UBOOT_FLASH_SIZE = 64 * MIB


def uboot_env_flash(path, variables):
    """A pflash image (unit 1) holding a U-Boot environment: CRC-32, then NUL-separated
    name=value pairs, padded to the environment's size; the rest of the flash erased."""
    body = b"".join(f"{k}={v}".encode() + b"\0" for k, v in variables.items()) + b"\0"
    body = body.ljust(UBOOT_ENV_SIZE - 4, b"\0")
    env = struct.pack("<I", crc32_of(body)) + body
    with open(path, "wb") as f:
        f.write(env)
        f.write(b"\xff" * (UBOOT_FLASH_SIZE - len(env)))
    return path


def uboot_flash_args(path):
    return ["-drive", f"if=pflash,unit=1,format=raw,file={path},snapshot=on"]


# --- device paths and load options (for U-Boot's Boot#### variables) -----------------

def guid_bytes(text):
    """A GUID in the UEFI byte order (first three groups little-endian)."""
    a, b, c, d, e = text.split("-")
    return (struct.pack("<IHH", int(a, 16), int(b, 16), int(c, 16)) + bytes.fromhex(d) +
            bytes.fromhex(e))


def dp_node(kind, subtype, data):
    return struct.pack("<BBH", kind, subtype, 4 + len(data)) + data


def dp_file(path):
    return dp_node(4, 4, (path + "\0").encode("utf-16-le"))


def dp_vendor_media(guid):
    return dp_node(4, 3, guid_bytes(guid))


def dp_hard_drive(number, start, sectors, signature):
    """An MBR partition node: partition number, start and size in sectors, signature."""
    return dp_node(4, 1, struct.pack("<IQQ16sBB", number, start, sectors,
                                     struct.pack("<I", signature), 1, 1))


DP_END_INSTANCE = dp_node(0x7f, 0x01, b"")
DP_END = dp_node(0x7f, 0xff, b"")
LOAD_OPTION_ACTIVE = 1


def load_option(description, paths, data=b""):
    """EFI_LOAD_OPTION bytes: attributes, path list length, description, path list, data.
    paths is the file-path list already joined (instances separated by end nodes)."""
    return (struct.pack("<IH", LOAD_OPTION_ACTIVE, len(paths)) +
            (description + "\0").encode("utf-16-le") + paths + data)


# --- device trees --------------------------------------------------------------------

FDT_MAGIC = 0xd00dfeed


class Tree:
    """A flattened device tree read without libfdt: nodes by path, each a dict of its
    properties (name -> bytes), and the memory-reservation entries."""

    def __init__(self, blob):
        if len(blob) < 40:
            raise ValueError("tree shorter than its header")
        (magic, total, off_struct, off_strings, off_rsv, _version, _last, _cpu, size_strings,
         size_struct) = struct.unpack_from(">10I", blob)
        if magic != FDT_MAGIC:
            raise ValueError(f"bad tree magic {magic:#x}")
        if total > len(blob):
            raise ValueError(f"totalsize {total} beyond the {len(blob)} bytes given")
        self.totalsize = total
        self.reservations = []
        pos = off_rsv
        while True:
            address, size = struct.unpack_from(">QQ", blob, pos)
            if not address and not size:
                break
            self.reservations.append((address, size))
            pos += 16
        self.nodes = {}
        strings = blob[off_strings:off_strings + size_strings]
        pos, end = off_struct, off_struct + size_struct
        path = []
        while pos < end:
            token, = struct.unpack_from(">I", blob, pos)
            pos += 4
            if token == 1:
                name_end = blob.index(b"\0", pos)
                path.append(blob[pos:name_end].decode())
                pos = (name_end + 4) & ~3
                self.nodes["/" + "/".join(p for p in path if p)] = {}
            elif token == 2:
                path.pop()
            elif token == 3:
                length, name_off = struct.unpack_from(">II", blob, pos)
                pos += 8
                name = strings[name_off:strings.index(b"\0", name_off)].decode()
                self.nodes["/" + "/".join(p for p in path if p)][name] = blob[pos:pos + length]
                pos = (pos + length + 3) & ~3
            elif token == 4:
                continue
            elif token == 9:
                break
            else:
                raise ValueError(f"bad token {token:#x} at {pos - 4:#x}")
        if path:
            raise ValueError("tree structure ends inside a node")


def compile_tree(source_text, path):
    subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", path, "-"], input=source_text.encode(),
                   check=True, capture_output=True)
    return read_bytes(path)


def dump_virt_tree(path, memory_mb=1024, extra=()):
    """The tree QEMU's virt board hands its firmware (as -machine dumpdtb writes it)."""
    virt = qemu_rig.Boot(kernel=None, machine="virt", cpu="cortex-a15", memory_mb=memory_mb)
    return read_bytes(qemu_rig.dump_tree(virt, path, extra))


def virt_tree_source(path):
    """The virt board's tree (dumped to path) as dtc source, for a test to edit."""
    dump_virt_tree(path)
    return subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", path], capture_output=True,
                          text=True, check=True).stdout
