#!/usr/bin/python3
"""End-to-end boots of the UEFI road with a software TPM: swtpm behind QEMU's tpm-tis-device,
one instance per run, under EDK2 and U-Boot's bootefi. Each row boots through uefi_cases'
roads and passes all of its checks, then the checks of its own: the event-log table the
kernel dumps (format, sizes, its trailing zeros, ACPI reclaim memory), the tagged events of
the load options and of the LoadFile2 initrd (PCR 9, EV_EVENT_TAG, tag, description, digest =
the hash of the bytes measured in every bank), found in the copied log or, for what was
measured after the copy, in the firmware's final-events table behind the bytes the table
records; and that the log with those final events replays to the PCR values that the same
swtpm reports once QEMU has exited.

swtpm ends when QEMU shuts its control channel down on exit; a relay between the two keeps
that one command from it, so that the PCRs can be read from the same TPM afterwards (raw
TPM2_PCR_Read over a data channel handed to swtpm the way QEMU hands its own).

    uefi_tpm_cases.py --list
    uefi_tpm_cases.py --build-dir BUILD --work DIR --case NAME   (images: uefi_cases.py --prepare)
"""
import array
import dataclasses
import hashlib
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import uefi_cases as uc  # noqa: E402
import uefi_rig as rig  # noqa: E402

GUID_MEASURE_LOG = "b7799cb0-eca2-4943-9667-1fae07b747fa"
GUID_FINAL_EVENTS = "1e2ed096-30e2-4254-bd89-863bbef82325"
MEASURED = uc.STUB + "Measured initrd data into PCR 9"
EV_NO_ACTION, EV_EVENT_TAG = 3, 6
TAG_INITRD, TAG_LOAD_OPTIONS = 0x8f3b22ec, 0x8f3b22ed
DESCRIPTION = {TAG_INITRD: b"Zalix initrd\0", TAG_LOAD_OPTIONS: b"LOADED_IMAGE::LoadOptions\0"}
# TCG algorithm identifiers: hashlib name, digest bytes.
ALGORITHMS = {0x0004: ("sha1", 20), 0x000b: ("sha256", 32), 0x000c: ("sha384", 48),
              0x000d: ("sha512", 64)}

# swtpm's control channel (its ioctl commands as big-endian words).
CMD_SHUTDOWN, CMD_SET_DATAFD = 3, 16
TPM2_CC_PCR_READ, TPM_ST_NO_SESSIONS = 0x17e, 0x8001


class SoftTpm:
    """One swtpm for one run, in its own directory, behind a relay of its control channel."""

    def __init__(self, workdir):
        self.dir = workdir
        os.makedirs(os.path.join(workdir, "state"), exist_ok=True)
        self.sockets = rig.qemu_rig.socket_dir()
        self.swtpm_path = os.path.join(self.sockets, "swtpm-ctrl.sock")
        self.qemu_path = os.path.join(self.sockets, "qemu-ctrl.sock")
        self.log = open(os.path.join(workdir, "swtpm.log"), "w")
        self.process = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={workdir}/state",
             "--ctrl", f"type=unixio,path={self.swtpm_path}"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.swtpm_path):
            if self.process.poll() is not None or time.monotonic() > deadline:
                rig.stop(self.process)
                shutil.rmtree(self.sockets, ignore_errors=True)
                raise RuntimeError("swtpm did not start")
            time.sleep(0.01)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.qemu_path)
        self.listener.listen(1)
        self.ctrl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.relay = threading.Thread(target=self._relay, daemon=True)
        self.relay.start()

    def qemu_args(self):
        return ["-chardev", f"socket,id=chrtpm,path={self.qemu_path}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    def _relay(self):
        """QEMU's control messages (with the descriptors they carry) to swtpm and its answers
        back, until QEMU goes; its shutdown is answered here and not passed on."""
        self.listener.settimeout(180)
        try:
            qemu, _ = self.listener.accept()
        except OSError:
            return
        self.ctrl.connect(self.swtpm_path)
        with qemu:
            while True:
                ready, _, _ = select.select([qemu, self.ctrl], [], [])
                if qemu in ready:
                    data, ancillary, _, _ = qemu.recvmsg(4096, socket.CMSG_SPACE(4 * 4))
                    if not data:
                        return
                    fds = []
                    for level, kind, payload in ancillary:
                        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                            fds += array.array("i", payload[:len(payload) - len(payload) % 4])
                    if data == struct.pack(">I", CMD_SHUTDOWN):
                        qemu.sendall(bytes(4))
                        continue
                    cmsg = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))] if fds else []
                    self.ctrl.sendmsg([data], cmsg)
                    for fd in fds:
                        os.close(fd)
                if self.ctrl in ready:
                    data = self.ctrl.recv(4096)
                    if not data:
                        return
                    qemu.sendall(data)

    def pcr_read(self, algorithm, pcr):
        """The PCR's value in the bank, from a data channel of our own (QEMU has gone)."""
        self.relay.join(10)
        if self.relay.is_alive() or self.process.poll() is not None:
            raise RuntimeError("swtpm is not reachable after the run")
        if not hasattr(self, "data"):
            ours, theirs = socket.socketpair()
            self.ctrl.sendmsg([struct.pack(">I", CMD_SET_DATAFD)],
                              [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [theirs.fileno()]))])
            theirs.close()
            if self.ctrl.recv(4) != bytes(4):
                raise RuntimeError("swtpm refused the data channel")
            self.data = ours
        select_bits = bytearray(3)
        select_bits[pcr // 8] |= 1 << (pcr % 8)
        body = struct.pack(">IHB", 1, algorithm, 3) + bytes(select_bits)
        command = struct.pack(">HII", TPM_ST_NO_SESSIONS, 10 + len(body), TPM2_CC_PCR_READ) + body
        self.data.sendall(command)
        response = b""
        while len(response) < 10 or len(response) < struct.unpack_from(">I", response, 2)[0]:
            ready, _, _ = select.select([self.data], [], [], 10)
            chunk = self.data.recv(4096) if ready else b""
            if not chunk:
                raise RuntimeError("no answer to TPM2_PCR_Read")
            response += chunk
        _, _, code = struct.unpack_from(">HII", response)
        if code:
            raise RuntimeError(f"TPM2_PCR_Read failed: {code:#x}")
        # pcrUpdateCounter, the selection read, then the digests.
        pos = 14
        count, = struct.unpack_from(">I", response, pos)
        pos += 4
        for _ in range(count):
            pos += 3 + response[pos + 2]
        digests, = struct.unpack_from(">I", response, pos)
        if digests != 1:
            return None
        size, = struct.unpack_from(">H", response, pos + 4)
        return response[pos + 6:pos + 6 + size]

    def close(self):
        try:
            if self.ctrl.fileno() >= 0:
                self.ctrl.sendall(struct.pack(">I", CMD_SHUTDOWN))
        except OSError:
            pass
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for s in (self.ctrl, self.listener, getattr(self, "data", None)):
            if s:
                s.close()
        self.log.close()
        shutil.rmtree(self.sockets, ignore_errors=True)


# --- the TCG records ------------------------------------------------------------------

@dataclasses.dataclass
class Event:
    pcr: int
    kind: int
    digests: dict       # algorithm id -> digest bytes
    data: bytes


def header_algorithms(log):
    """{algorithm id: digest bytes} of the algorithm header that opens a crypto-agile log, and
    the header's length."""
    pcr, kind = struct.unpack_from("<II", log)
    size, = struct.unpack_from("<I", log, 0x1c)
    data = log[0x20:0x20 + size]
    if pcr != 0 or kind != EV_NO_ACTION or data[:16] != b"Spec ID Event03\0":
        raise ValueError("the log does not open with a algorithm header")
    count, = struct.unpack_from("<I", data, 24)
    rows = [struct.unpack_from("<HH", data, 28 + 4 * i) for i in range(count)]
    return dict(rows), 0x20 + size


def agile_events(blob, sizes, start=0):
    """The TCG_PCR_EVENT2 records in blob from start on."""
    events, pos = [], start
    while pos < len(blob):
        pcr, kind, count = struct.unpack_from("<III", blob, pos)
        pos += 12
        digests = {}
        for _ in range(count):
            algorithm, = struct.unpack_from("<H", blob, pos)
            digests[algorithm] = blob[pos + 2:pos + 2 + sizes[algorithm]]
            pos += 2 + sizes[algorithm]
        size, = struct.unpack_from("<I", blob, pos)
        events.append(Event(pcr, kind, digests, blob[pos + 4:pos + 4 + size]))
        pos += 4 + size
    if pos != len(blob):
        raise ValueError("the last event runs past the bytes given")
    return events


def tagged(event):
    """(tag, description) of a tagged event."""
    tag, size = struct.unpack_from("<II", event.data)
    return tag, event.data[8:8 + size]


def replay(events, sizes):
    """{(pcr, algorithm): value} of every PCR the events extend, from zero."""
    pcrs = {}
    for e in events:
        if e.kind == EV_NO_ACTION:
            continue
        for algorithm, digest in e.digests.items():
            name, size = ALGORITHMS[algorithm]
            value = pcrs.get((e.pcr, algorithm), bytes(size))
            pcrs[(e.pcr, algorithm)] = hashlib.new(name, value + digest).digest()
    return pcrs


# --- the cases -----------------------------------------------------------------------------

@dataclasses.dataclass
class TpmCase(uc.Case):
    measured_initrd: bool = True


def cases():
    lines = (uc.BANNER, uc.ENTERING, uc.LOADFILE2, MEASURED, uc.DTB_TABLE, uc.EXITING)
    return [
        TpmCase("edk2.tpm.load_options_and_initrd", options="console=ttyAMA0 zalix.tpm=edk2",
                initrd="initrd_b", lines=lines),
        TpmCase("uboot.tpm.load_options_and_initrd", firmware="uboot", road="uboot_bootmgr",
                initrd="initrd_b", options="console=ttyAMA0 zalix.tpm=uboot", lines=lines),
        # "initrd=" files are not measured: only the load options are.
        TpmCase("edk2.tpm.initrd_option_unmeasured", road="shell", disk={"initrd.img": "initrd_b"},
                options="initrd=initrd.img", initrd_files=("initrd.img",), measured_initrd=False,
                lines=(uc.BANNER, uc.ENTERING, uc.INITRD_OPTION, uc.DTB_TABLE, uc.EXITING),
                absent=(MEASURED,)),
    ]


def raw_load_options(case, bootargs):
    """The bytes the firmware hands over as LoadOptions: UTF-16 with its terminating NUL."""
    return (bootargs + "\0").encode("utf-16-le")


def tpm_problems(case, result, tables, descs, bootargs, initrd, tpm):
    blob = result.dump("measure_log.bin")
    if blob is None:
        return ["the kernel found no event-log table"]
    problems = []
    if len(tables.get(GUID_MEASURE_LOG, [])) != 1:
        problems.append(f"entries of the event-log table: {len(tables.get(GUID_MEASURE_LOG, []))}")
    elif not uc.covered(descs, tables[GUID_MEASURE_LOG][0], len(blob), uc.EFI_ACPI_RECLAIM):
        problems.append("the event-log table is not in ACPI reclaim memory")
    log_bytes, final_bytes, fmt = struct.unpack_from("<IIB", blob)
    log = blob[9:9 + log_bytes]
    if fmt != 2:
        return problems + [f"log format {fmt}, want 2 (crypto agile)"]
    if blob[9 + log_bytes:] != bytes(3):
        problems.append("the table does not end with 3 zero bytes")
    try:
        sizes, header_bytes = header_algorithms(log)
        events = agile_events(log, sizes, header_bytes)
        final_blob = result.dump("final_events.bin")
        if final_blob is None:
            return problems + ["the kernel found no final-events table"]
        number, = struct.unpack_from("<Q", final_blob, 8)
        final = agile_events(final_blob, sizes, 16)
        if len(final) != number:
            problems.append(f"final-events table: {len(final)} events, NumberOfEvents {number}")
        # What the table held at the copy is in the log already; the rest came later.
        later = agile_events(final_blob[16:], sizes, final_bytes)
    except (ValueError, KeyError, struct.error) as e:
        return problems + [f"event records: {e!r}"]

    def find(where, tag):
        return [e for e in where if e.kind == EV_EVENT_TAG and e.data[:4] == struct.pack("<I", tag)]

    expected = [(TAG_LOAD_OPTIONS, events, raw_load_options(case, bootargs), "the copied log")]
    if case.measured_initrd:
        expected.append((TAG_INITRD, later, initrd, "the final events after the copy"))
    for tag, where, measured, place in expected:
        found = find(where, tag)
        if len(found) != 1:
            problems.append(f"{len(found)} events of tag {tag:#x} in {place}")
            continue
        e = found[0]
        if e.pcr != 9:
            problems.append(f"tag {tag:#x}: PCR {e.pcr}")
        if tagged(e) != (tag, DESCRIPTION[tag]):
            problems.append(f"tag {tag:#x}: event data {e.data!r}")
        for algorithm, digest in e.digests.items():
            name = ALGORITHMS[algorithm][0]
            if digest != hashlib.new(name, measured).digest():
                problems.append(f"tag {tag:#x}: the {name} digest is not that of the bytes measured")
    if not case.measured_initrd and find(events + later, TAG_INITRD):
        problems.append("an initrd from files was measured")
    # Nothing measured after the copy may hide in the log, nor the copy's events in the later part.
    pcrs = replay(events + later, sizes)
    for (pcr, algorithm), value in sorted(pcrs.items()):
        got = tpm.pcr_read(algorithm, pcr)
        if got != value:
            problems.append(f"PCR {pcr} ({ALGORITHMS[algorithm][0]}): the TPM reports "
                            f"{got.hex() if got else got}, the log replays to {value.hex()}")
    if not any(pcr == 9 for pcr, _ in pcrs):
        problems.append("nothing was extended into PCR 9")
    return problems


def run_case(case, work, keep=False):
    tmp = tempfile.mkdtemp(prefix=f"uefi-case-{case.name}-")
    boot, bootargs, get = uc.make_boot(case, work, tmp)
    tpm = SoftTpm(os.path.join(tmp, "tpm"))
    boot.args += tpm.qemu_args()
    session = rig.Session(boot, workdir=os.path.join(tmp, "run"))
    try:
        with session:
            result = session.run()
            report = result.report or {}
            problems = uc.console_problems(case, result, uc.kernel_values(result))
            problems += uc.boot_problems(case, result, work, bootargs, get)
            config, mmap = result.dump("config.bin"), result.dump("mmap.bin")
            if report and config and mmap:
                tables = uc.config_tables(config)
                _, descs = uc.memory_map(mmap)
                # The PCRs are read once QEMU has gone (the kernel ends it; else it is stopped).
                rig.stop(session.process)
                initrd = get(case.initrd) if case.initrd else None
                problems += tpm_problems(case, result, tables, descs, bootargs, initrd, tpm)
            session.keep = bool(problems) or keep
    finally:
        tpm.close()
    if not session.keep:
        shutil.rmtree(tmp, ignore_errors=True)
    return problems, result


def main(argv):
    return uc.case_main(argv, __doc__, cases(), run_case)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
