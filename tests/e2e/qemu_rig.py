#!/usr/bin/python3
"""QEMU runner for end-to-end boot tests.

Boots a raw kernel or a boot image on a chosen machine and processor, directly through
-kernel or through the test loader (tests/loader, steered by a LoaderBlock), collects the
UART and semihosting output, parses the test kernel's ZTK report, returns the exit status,
and reads the registers of a guest that ended in an endless loop through the monitor.

    run = qemu_rig.run(qemu_rig.Boot(kernel="test_kernel.bin", tree="stable"))
    qemu_rig.assert_boot(run, mode="svc", kernel="test_kernel.bin", entry=0x40010000)

The command line (see --help) does the same for one boot and prints what it saw.
"""
import argparse
import atexit
import dataclasses
import functools
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from loader_block import BELOW_LOADER, HIGH_AREA, MODES, LoaderBlock  # noqa: E402
import arm_elf  # noqa: E402

QEMU = "qemu-system-arm"
MIB = 1 << 20
QEMU_KERNEL_OFFSET = 0x10000    # QEMU puts a raw -kernel file this far above RAM start
KERNEL_LOAD_OFFSET = 0x8000     # an image unpacks its kernel this far above RAM start
VIRT_TREE_256 = 0x48000000      # where QEMU puts the tree on virt with 256 MiB of RAM
DEFAULT_IMAGE_OFFSET = 0x1000000  # where the runner has QEMU place an image for the loader
SEMIHOSTING_EXIT_GRACE = 2.0    # QEMU CPU seconds a kernel that reported gets to exit by itself
# Timeouts count the CPU time QEMU has used (work done), so that a loaded machine that runs
# QEMU slowly does not fail a boot; a wall-clock limit of this many times the timeout (at
# least WALL_MINIMUM seconds) still ends a QEMU that makes no progress at all.
WALL_FACTOR = 5
WALL_MINIMUM = 30.0
SOCKET_WAIT = 10.0              # QEMU CPU seconds for its monitor or GDB socket to answer
# Where sessions that went wrong leave their files (command, UART, semihosting, stderr).
KEEP_DIR = os.environ.get("ZALIX_QEMU_KEEP", os.path.join(tempfile.gettempdir(), "zalix-qemu-failed"))
# A Unix socket's address holds at most 108 bytes and a build service's TMPDIR can be long:
# sockets go in a directory of their own here, whatever TMPDIR says.
SOCKET_ROOT = "/tmp"


@dataclasses.dataclass(frozen=True)
class Machine:
    ram_base: int
    memory_mb: int
    cpu: str | None
    boots_kernel: bool = True     # False: no -kernel boot code; files go in with -device loader

    def kernel_address(self):
        return self.ram_base + QEMU_KERNEL_OFFSET


MACHINES = {
    "virt": Machine(0x40000000, 256, "cortex-a15"),
    "vexpress-a9": Machine(0x60000000, 256, None),
    "vexpress-a15": Machine(0x80000000, 256, None),
    "versatilepb": Machine(0, 128, "arm926"),
    "realview-eb-mpcore": Machine(0, 128, None),
    "none": Machine(0, 64, "cortex-r5", boots_kernel=False),
}


@dataclasses.dataclass
class Boot:
    """One QEMU boot. kernel is the file booted: a raw kernel or a boot image."""
    kernel: str
    machine: str = "virt"
    options: str = ""                 # machine options, e.g. "virtualization=on,gic-version=3"
    cpu: str | None = None            # default: the machine's
    memory_mb: int | None = None      # default: the machine's
    tree: str | None = None           # -dtb file (.dtb, or .dts to compile), or "stable":
    #                                   QEMU's own tree without its random seeds
    append: str | None = None
    initrd: str | None = None
    bios: str | None = None
    semihosting: bool = True
    loader: LoaderBlock | None = None
    loader_bin: str | None = None     # the loader's raw binary, needed with loader
    extra_args: list = dataclasses.field(default_factory=list)
    timeout: float = 30.0             # QEMU CPU seconds (see WALL_FACTOR)
    stop_marker: str | None = "ZTK-END"   # the UART line after which the guest has no more to say

    @property
    def board(self):
        return MACHINES[self.machine]

    def ram_size(self):
        return (self.memory_mb or self.board.memory_mb) * MIB

    def entry_address(self):
        """Where the booted file's first byte is when it is entered."""
        if self.loader:
            return self.placed_loader().entry_address()
        return self.board.kernel_address()

    def loader_copy_address(self):
        """Where the test loader runs once it has moved itself to the top of RAM."""
        return self.board.ram_base + self.ram_size() - HIGH_AREA

    def placed_loader(self):
        block = dataclasses.replace(self.loader)
        if block.image is None:
            block.image = self.board.ram_base + DEFAULT_IMAGE_OFFSET
        return block


class Report(dict):
    """The key=value lines of one ZTK report; values that read as numbers are ints."""
    complete = False


def parse_report(text):
    """The first ZTK report in text, or None when it has none."""
    lines = text.replace("\r", "").split("\n")
    if "ZTK-BEGIN" not in lines:
        return None
    report = Report()
    for line in lines[lines.index("ZTK-BEGIN") + 1:]:
        if line == "ZTK-END":
            report.complete = True
            break
        for item in line.split():
            key, _, value = item.partition("=")
            try:
                report[key] = int(value, 0)
            except ValueError:
                report[key] = value
    return report


@dataclasses.dataclass
class Run:
    boot: Boot
    command: list
    exit_code: int | None           # None when the runner stopped QEMU
    timed_out: bool
    stopped_at_marker: bool
    halted: bool                    # the PC settled in an endless loop
    uart: str
    semihosting: str
    qemu_stderr: str
    registers: dict | None          # from the monitor, when asked for
    tree: bytes | None              # the tree QEMU handed to the guest (with Boot.tree set)

    @property
    def uart_report(self):
        return parse_report(self.uart)

    @property
    def semihosting_report(self):
        return parse_report(self.semihosting)

    @property
    def report(self):
        """The semihosting report, else the UART report, else an empty one."""
        return self.semihosting_report or self.uart_report or Report()

    def describe(self):
        out = [f"command: {' '.join(self.command)}",
               f"exit code: {self.exit_code}, timed out: {self.timed_out}, "
               f"stopped at marker: {self.stopped_at_marker}, halted: {self.halted}"]
        for name, text in (("uart", self.uart), ("semihosting", self.semihosting),
                           ("qemu stderr", self.qemu_stderr)):
            if text.strip():
                out.append(f"--- {name} ---\n{text.rstrip()}")
        if self.registers:
            out.append("--- registers ---\n" + " ".join(
                f"{k}={v:#010x}" for k, v in self.registers.items()))
        return "\n".join(out)


def crc32_of(data):
    return zlib.crc32(data) & 0xffffffff


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def read_text(path):
    """A log file's text so far; "" before QEMU has made it."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def socket_dir():
    """A new private directory for a run's Unix sockets, short whatever TMPDIR is; the
    caller removes it."""
    return tempfile.mkdtemp(prefix="zs-", dir=SOCKET_ROOT)


def stop(process):
    """Ends a QEMU that is still running: asked first, killed when it does not go."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# --- the command line -------------------------------------------------------------

def machine_args(boot, dumpdtb=None):
    board = boot.board
    options = [boot.machine] + ([boot.options] if boot.options else [])
    if dumpdtb:
        options.append(f"dumpdtb={dumpdtb}")
    args = [QEMU, "-M", ",".join(options), "-m", str(boot.memory_mb or board.memory_mb),
            "-display", "none", "-nic", "none", "-audiodev", "none,id=noaudio"]
    cpu = boot.cpu or board.cpu
    if cpu:
        args += ["-cpu", cpu]
    return args


def load_args(boot, workdir):
    """The arguments that put the loader, its block, the kernel and the tree in place."""
    board = boot.board
    args = []
    first = boot.loader_bin if boot.loader else boot.kernel
    if board.boots_kernel:
        args += ["-kernel", first]
    else:
        args += ["-device", f"loader,file={first},addr={board.kernel_address():#x},cpu-num=0"]
    if boot.loader:
        if not boot.loader_bin:
            raise ValueError("a loader block needs loader_bin")
        block = boot.placed_loader()
        size = os.path.getsize(boot.kernel)
        path = os.path.join(workdir, "loader-block.bin")
        with open(path, "wb") as f:
            f.write(block.pack(size, board.ram_base, boot.ram_size()))
        args += ["-device", f"loader,file={path},addr={board.kernel_address() - BELOW_LOADER:#x},"
                 "force-raw=on",
                 "-device", f"loader,file={boot.kernel},addr={block.image:#x},force-raw=on"]
    if boot.bios:
        args += ["-bios", boot.bios]
    if boot.append is not None:
        args += ["-append", boot.append]
    if boot.initrd:
        args += ["-initrd", boot.initrd]
    return args


SEEDS = ("rng-seed", "kaslr-seed")   # /chosen properties QEMU fills with new random bytes


def dump_tree(boot, path, rest=(), stable=False):
    """Has QEMU write to path the tree it hands the guest of the boot's machine with the
    further arguments rest, and returns path. stable: without its random seeds, so that
    every boot given that file receives the same bytes."""
    r = subprocess.run(machine_args(boot, dumpdtb=path) + list(rest) +
                       ["-monitor", "none", "-serial", "none"], capture_output=True,
                       text=True, timeout=60)
    if not os.path.exists(path):
        raise RuntimeError(f"QEMU did not dump its tree: {r.stderr}")
    if stable:
        for prop in SEEDS:
            subprocess.run(["fdtput", "-d", path, "/chosen", prop], capture_output=True)
    return path


_STABLE_TREES = {}   # (machine command, kernel) -> the stable tree made for it


def stable_tree(boot):
    """QEMU's generated tree for the boot's machine without its random seeds, made once per
    process for each machine command line."""
    key = (tuple(machine_args(boot)), boot.kernel)
    if key not in _STABLE_TREES:
        path = os.path.join(_tree_dir(), f"stable-{len(_STABLE_TREES)}.dtb")
        _STABLE_TREES[key] = dump_tree(boot, path, ["-kernel", boot.kernel], stable=True)
    return _STABLE_TREES[key]


@functools.lru_cache(maxsize=None)
def _compiled_tree(source, workdir):
    path = os.path.join(workdir, os.path.basename(source)[:-4] + ".dtb")
    subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", path, source],
                   capture_output=True, check=True)
    return path


_TREE_DIR = None


def _tree_dir():
    """A directory for the trees the runner makes, shared by the runs of one process."""
    global _TREE_DIR
    if _TREE_DIR is None:
        _TREE_DIR = tempfile.mkdtemp(prefix="qemu-rig-trees-")
        atexit.register(shutil.rmtree, _TREE_DIR, True)
    return _TREE_DIR


def tree_args(boot):
    if boot.tree is None:
        return []
    if boot.tree == "stable":
        return ["-dtb", stable_tree(boot)]
    if boot.tree.endswith(".dts"):
        return ["-dtb", _compiled_tree(boot.tree, _tree_dir())]
    return ["-dtb", boot.tree]


def received_tree(boot, workdir, rest):
    """The exact tree the guest gets: QEMU's dump with the boot's own command line."""
    return read_bytes(dump_tree(boot, os.path.join(workdir, "received.dtb"), rest))


# --- running ----------------------------------------------------------------------

class Session:
    """A running QEMU with files for the UART and semihosting and a monitor socket."""

    def __init__(self, boot, keep_workdir=False, gdb=False):
        """gdb: QEMU starts halted with a GDB stub; break_at then lets it run."""
        self.boot = boot
        self.keep = keep_workdir
        self.failed = False               # set by the caller: keep the files in KEEP_DIR
        self.workdir = tempfile.mkdtemp(prefix="qemu-rig-")
        self.sockets = socket_dir()
        self.uart_path = os.path.join(self.workdir, "uart.log")
        self.semi_path = os.path.join(self.workdir, "semihosting.log")
        self.monitor_path = os.path.join(self.sockets, "monitor.sock")
        self.gdb_path = os.path.join(self.sockets, "gdb.sock") if gdb else None
        tree = tree_args(boot)
        if tree:
            # A private copy: the tree dumped below is then exactly the one QEMU is given,
            # even when another run replaces the shared file meanwhile.
            private = os.path.join(self.workdir, "given.dtb")
            shutil.copyfile(tree[1], private)
            tree = ["-dtb", private]
        rest = tree + load_args(boot, self.workdir) + list(boot.extra_args)
        self.tree = received_tree(boot, self.workdir, rest) if boot.tree else None
        io = ["-chardev", f"file,id=uart,path={self.uart_path}", "-serial", "chardev:uart",
              "-monitor", f"unix:{self.monitor_path},server=on,wait=off"]
        if boot.semihosting:
            io += ["-chardev", f"file,id=semi,path={self.semi_path}",
                   "-semihosting-config", "enable=on,target=native,chardev=semi"]
        if gdb:
            io += ["-chardev", f"socket,id=gdb,path={self.gdb_path},server=on,wait=off",
                   "-gdb", "chardev:gdb", "-S"]
        self.command = machine_args(boot) + io + rest
        with open(os.path.join(self.workdir, "command"), "w") as f:
            f.write(" ".join(self.command) + "\n")
        self.stderr_file = open(os.path.join(self.workdir, "qemu.stderr"), "w+")
        self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL,
                                        stdout=self.stderr_file, stderr=subprocess.STDOUT)
        self.monitor = None
        self.gdb = None

    def cpu_seconds(self):
        """The CPU time QEMU has used so far (every thread, user and system)."""
        try:
            with open(f"/proc/{self.process.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            return 0.0

    def deadline(self, timeout):
        """A test that is true once QEMU has used timeout CPU seconds from now, or once
        WALL_FACTOR times as much wall-clock time has passed."""
        cpu_end = self.cpu_seconds() + timeout
        wall_end = time.monotonic() + max(WALL_MINIMUM, WALL_FACTOR * timeout)
        return lambda: self.cpu_seconds() >= cpu_end or time.monotonic() >= wall_end

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def uart(self):
        return read_text(self.uart_path)

    def semihosting(self):
        return read_text(self.semi_path)

    def wait(self, timeout, marker=None):
        """Waits for QEMU to exit or for the marker line on the UART. Returns "exit",
        "marker" or "timeout"."""
        passed = self.deadline(timeout)
        while not passed():
            if self.process.poll() is not None:
                return "exit"
            if marker and f"\n{marker}\n" in "\n" + self.uart().replace("\r", ""):
                return "marker"
            time.sleep(0.02)
        return "exit" if self.process.poll() is not None else "timeout"

    def connect(self, path, what):
        """A socket connected to QEMU's socket at path, once QEMU has made it: a QEMU that
        starts slowly on a loaded machine is waited for while it runs (SOCKET_WAIT at most)."""
        passed = self.deadline(SOCKET_WAIT)
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(path)
                sock.settimeout(max(WALL_MINIMUM, WALL_FACTOR * SOCKET_WAIT))
                return sock
            except OSError:
                sock.close()
                if passed() or self.process.poll() is not None:
                    raise RuntimeError(f"QEMU's {what} did not come up")
                time.sleep(0.02)

    def _monitor(self, command):
        if self.monitor is None:
            self.monitor = self.connect(self.monitor_path, "monitor")
            self._read_prompt()
        self.monitor.sendall(command.encode() + b"\n")
        return self._read_prompt()

    def _read_prompt(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.monitor.recv(65536)
            if not chunk:
                raise RuntimeError("QEMU monitor closed")
            data += chunk
        return data.decode(errors="replace")

    def registers(self):
        """R0-R15 and PSR as ints (keys "r0".."r15", "psr")."""
        text = self._monitor("info registers")
        regs = {f"r{int(n)}": int(v, 16) for n, v in re.findall(r"R(\d\d)=([0-9a-fA-F]{8})", text)}
        m = re.search(r"PSR=([0-9a-fA-F]{8})", text)
        if m:
            regs["psr"] = int(m.group(1), 16)
        if "r15" not in regs:
            raise RuntimeError(f"no registers in the monitor's answer: {text!r}")
        return regs

    def wait_for_halt(self, timeout, samples=4, interval=0.1):
        """Waits until the PC stays the same over several samples (an endless loop) and
        returns the registers then, or None when the guest never settles."""
        passed = self.deadline(timeout)
        last, same = None, 0
        while not passed() and self.process.poll() is None:
            regs = self.registers()
            same = same + 1 if last and regs["r15"] == last["r15"] else 0
            if same >= samples - 1:
                return regs
            last = regs
            time.sleep(interval)
        return None

    def read_memory(self, address, size):
        """Guest physical memory through the monitor's pmemsave."""
        path = os.path.join(self.workdir, f"mem-{address:x}-{size:x}.bin")
        self._monitor(f'pmemsave {address:#x} {size:#x} "{path}"')
        return read_bytes(path)

    def _gdb_send(self, packet):
        """One GDB remote-protocol exchange: sends packet, returns the reply's payload."""
        body = packet.encode()
        self.gdb.sendall(b"$" + body + b"#%02x" % (sum(body) & 0xff))
        data = b""
        while True:
            start = data.find(b"$")
            end = data.find(b"#", start + 1) if start >= 0 else -1
            if start >= 0 and 0 <= end and len(data) >= end + 3:
                self.gdb.sendall(b"+")
                return data[start + 1:end].decode()
            chunk = self.gdb.recv(65536)
            if not chunk:
                raise RuntimeError("QEMU's GDB stub closed")
            data += chunk

    def break_at(self, address, timeout, wanted=lambda regs: True):
        """Lets a session started with gdb=True run until it executes address with
        registers for which wanted(regs) holds, and returns r0-r15 there (None when it did
        not get there in timeout CPU seconds); the guest then runs on without the
        breakpoint and without the stub."""
        self.gdb = self.connect(self.gdb_path, "GDB stub")
        where = f"{address:x},4"
        if self._gdb_send(f"Z0,{where}") != "OK":
            raise RuntimeError("QEMU refused the breakpoint")
        passed = self.deadline(timeout)
        regs = None
        while regs is None:
            self.gdb.sendall(b"$c#63")
            self.gdb.settimeout(0.1)
            reply = b""
            while b"#" not in reply and not passed() and self.process.poll() is None:
                try:
                    reply += self.gdb.recv(65536)
                except socket.timeout:
                    pass
            self.gdb.settimeout(max(WALL_MINIMUM, WALL_FACTOR * SOCKET_WAIT))
            if b"$T" not in reply and b"$S" not in reply:
                break
            self.gdb.sendall(b"+")
            text = self._gdb_send("g")
            regs = {f"r{n}": int.from_bytes(bytes.fromhex(text[8 * n:8 * n + 8]), "little")
                    for n in range(16)}
            if not wanted(regs):
                regs = None
        if regs is not None:
            self._gdb_send(f"z0,{where}")
            self._gdb_send("D")
        self.gdb.close()
        self.gdb = None
        return regs

    def close(self):
        if self.monitor:
            self.monitor.close()
            self.monitor = None
        if self.gdb:
            self.gdb.close()
            self.gdb = None
        stop(self.process)
        self.stderr_file.close()
        shutil.rmtree(self.sockets, ignore_errors=True)
        if self.failed and not self.keep:
            os.makedirs(KEEP_DIR, exist_ok=True)
            kept = tempfile.mkdtemp(prefix="qemu-", dir=KEEP_DIR)
            for name in os.listdir(self.workdir):
                path = os.path.join(self.workdir, name)
                if os.path.isfile(path):
                    shutil.copy(path, kept)
            print(f"QEMU's files kept in {kept}", flush=True)
        if not self.keep:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def result(self, outcome, registers=None):
        self.stderr_file.flush()
        return Run(boot=self.boot, command=self.command,
                   exit_code=self.process.returncode if outcome == "exit" else None,
                   timed_out=outcome == "timeout", stopped_at_marker=outcome == "marker",
                   halted=outcome == "halt",
                   uart=self.uart(), semihosting=self.semihosting(),
                   qemu_stderr=read_text(self.stderr_file.name), registers=registers,
                   tree=self.tree)


def run(boot, halt=False, registers=False):
    """Boots and waits for QEMU to exit, for the stop marker or for the timeout.
    halt: the guest is expected to end in an endless loop; its registers are read once
    the PC settles. registers: read the registers before stopping QEMU.
    The session's files are kept (KEEP_DIR) when QEMU did not end as expected."""
    with Session(boot) as s:
        if halt:
            regs = s.wait_for_halt(boot.timeout)
            outcome = "exit" if s.process.poll() is not None else "halt" if regs else "timeout"
            s.failed = outcome != "halt"
            return s.result(outcome, regs)
        outcome = s.wait(boot.timeout, boot.stop_marker)
        if outcome == "marker" and boot.semihosting:
            # A kernel with semihosting exits by itself right after its report.
            if s.wait(SEMIHOSTING_EXIT_GRACE) == "exit":
                outcome = "exit"
        regs = s.registers() if registers and s.process.poll() is None else None
        result = s.result(outcome, regs)
        s.failed = outcome == "timeout" or (outcome == "exit" and result.exit_code != 0)
        return result


# --- symbols ----------------------------------------------------------------------

# name -> (start, end) of the ELF's placed symbols, read once per ELF.
elf_symbols = functools.lru_cache(maxsize=None)(arm_elf.ranges)


def symbol_at(elf, offset):
    """The name of the smallest symbol whose range holds the link-time offset, or None."""
    best = None
    for name, (start, end) in elf_symbols(elf).items():
        if start <= offset < end and (best is None or end - start < best[1]):
            best = (name, end - start)
    return best[0] if best else None


def pc_problem(pc, elf, name, load_address):
    """None when pc lies in the symbol of an image linked at 0 and loaded at load_address,
    else a sentence saying where it is instead."""
    start, end = elf_symbols(elf)[name]
    if load_address + start <= pc < load_address + end:
        return None
    return f"pc {pc:#010x} is in {symbol_at(elf, pc - load_address)}, not in {name}"


# --- checks every boot test repeats ------------------------------------------------

SCTLR_M, SCTLR_C = 1 << 0, 1 << 2
ANY = object()       # any value, or none
PRESENT = object()   # any value, but the key must be there


@dataclasses.dataclass(frozen=True)
class Bits:
    """An expected report value by its bits: all of set are 1, all of clear are 0."""
    set: int = 0
    clear: int = 0

    def matches(self, value):
        return isinstance(value, int) and value & self.set == self.set and not value & self.clear

    def __str__(self):
        return f"bits {self.set:#x} set and {self.clear:#x} clear"


def boot_problems(run, r0=0, r1=ANY, r2=ANY, mode=ANY, entry=ANY, kernel=None, tree=ANY,
                  mmu_off=True, exit_code=0, fields=None):
    """What in the run differs from the expectation, as a list of sentences.
    kernel: the raw kernel file whose size and CRC-32 the report must show.
    tree: bytes or a file the report's tree must match; True: the tree the runner knows
    the guest received; None: the report must say dtb=none.
    fields: further report keys and their expected values.
    An expected value may be ANY, PRESENT, a Bits, or a function of the run giving it."""
    problems = []
    report = run.report
    if not report:
        return [f"no ZTK report (exit code {run.exit_code}, timed out {run.timed_out})"]
    if not report.complete:
        problems.append("the report has no ZTK-END")
    uart, semi = run.uart_report, run.semihosting_report
    if uart and semi and dict(uart) != dict(semi):
        problems.append("the UART and semihosting reports differ")

    def shown(v):
        return f"{v:#010x}" if isinstance(v, int) else str(v) if isinstance(v, Bits) else repr(v)

    def expect(key, want):
        if callable(want):
            want = want(run)
        if want is ANY:
            return
        got = report.get(key)
        if want is PRESENT:
            if key not in report:
                problems.append(f"{key}: missing")
        elif isinstance(want, Bits):
            if not want.matches(got):
                problems.append(f"{key}: got {shown(got)}, want {want}")
        elif got != want:
            problems.append(f"{key}: got {shown(got)}, want {shown(want)}")

    expect("r0", r0)
    expect("r1", r1)
    expect("r2", r2)
    expect("mode", mode)
    expect("pc", entry)
    if kernel is not None:
        data = read_bytes(kernel)
        expect("size", len(data))
        expect("checksum", crc32_of(data))
    if tree is None:
        expect("dtb", "none")
    elif tree is not ANY:
        data = run.tree if tree is True else tree if isinstance(tree, bytes) else read_bytes(tree)
        if data is None:
            problems.append("the runner does not know the tree the guest received")
        else:
            expect("dtb_magic", "ok")
            expect("dtb_size", len(data))
            expect("dtb_crc", crc32_of(data))
    if mmu_off:
        key = "hsctlr" if report.get("mode") == "hyp" else "sctlr"
        if key not in report:
            problems.append(f"no {key} in the report to check the MMU and data cache")
        elif report[key] & (SCTLR_M | SCTLR_C):
            problems.append(f"MMU or data cache on: {key}={report[key]:#010x}")
    if exit_code is not ANY:
        expect("exit", exit_code)
        if run.boot.semihosting and run.exit_code != exit_code:
            problems.append(f"QEMU exit code {run.exit_code}, want {exit_code}")
    for key, want in (fields or {}).items():
        expect(key, want)
    return problems


def assert_boot(run, **expect):
    problems = boot_problems(run, **expect)
    if problems:
        raise AssertionError("\n".join(problems) + "\n" + run.describe())


def run_cases(names, run_one, verbose=False):
    """Runs the named cases one after the other; run_one(name) gives (problems, run or None).
    Prints ok or FAIL with the problems of each, the failed runs in full (with verbose every
    run) and a count. Returns the exit status: 1 when a case failed."""
    failed = 0
    for name in names:
        print(f"running: {name}", flush=True)
        try:
            problems, run = run_one(name)
        except (FileNotFoundError, ValueError) as e:
            problems, run = [str(e)], None
        print(f"{'FAIL' if problems else 'ok'}: {name}")
        for line in problems:
            print(f"  {line}")
        if run and (problems or verbose):
            print(run.describe())
        sys.stdout.flush()
        failed += bool(problems)
    print(f"{len(names) - failed} of {len(names)} cases passed")
    return 1 if failed else 0


# --- command line ----------------------------------------------------------------

def number(text):
    return int(text, 0)


def main(argv=None):
    p = argparse.ArgumentParser(description="Boot one kernel or image under QEMU and show "
                                "its ZTK report.")
    p.add_argument("kernel", help="raw kernel or boot image to boot")
    p.add_argument("-M", "--machine", default="virt", choices=sorted(MACHINES))
    p.add_argument("--options", default="", help="machine options, e.g. virtualization=on")
    p.add_argument("--cpu")
    p.add_argument("-m", "--memory-mb", type=int)
    p.add_argument("--dtb", help='tree file, or "stable" for QEMU\'s own without seeds')
    p.add_argument("--append")
    p.add_argument("--initrd")
    p.add_argument("--bios")
    p.add_argument("--no-semihosting", action="store_true")
    p.add_argument("--timeout", type=float, default=30)
    p.add_argument("--loader", metavar="LOADER_BIN", help="boot through the test loader")
    p.add_argument("--action", default="enter", choices=["enter", "uefi_unpack"])
    p.add_argument("--mode", choices=sorted(MODES))
    p.add_argument("--r0", type=number, default=0)
    p.add_argument("--r1", type=number)
    p.add_argument("--r2", type=number)
    p.add_argument("--image-addr", type=number)
    p.add_argument("--copy-to", type=number)
    p.add_argument("--entry-offset", type=number, default=0)
    p.add_argument("--mmu-on", action="store_true")
    p.add_argument("--halt", action="store_true",
                   help="expect an endless loop and show where it is")
    p.add_argument("--elf", help="ELF of the booted file, to name the symbol at the PC")
    args = p.parse_args(argv)

    block = None
    if args.loader:
        block = LoaderBlock(action=args.action, mode=args.mode, r0=args.r0, r1=args.r1,
                            r2=args.r2, image=args.image_addr, copy_to=args.copy_to,
                            entry_offset=args.entry_offset, mmu_on=args.mmu_on)
    boot = Boot(kernel=args.kernel, machine=args.machine, options=args.options, cpu=args.cpu,
                memory_mb=args.memory_mb, tree=args.dtb, append=args.append,
                initrd=args.initrd, bios=args.bios, semihosting=not args.no_semihosting,
                loader=block, loader_bin=args.loader, timeout=args.timeout)
    result = run(boot, halt=args.halt)
    print(result.describe())
    if result.report:
        print(f"report: {'complete' if result.report.complete else 'no ZTK-END'}")
    if result.registers and args.elf:
        offset = result.registers["r15"] - boot.entry_address()
        print(f"pc {result.registers['r15']:#010x} = image + {offset:#x}: "
              f"{symbol_at(args.elf, offset)}")
    if result.exit_code is None:
        return 2 if result.timed_out else 0
    return result.exit_code


if __name__ == "__main__":
    sys.exit(main())
