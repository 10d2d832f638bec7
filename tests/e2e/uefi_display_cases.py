#!/usr/bin/python3
"""End-to-end display cases of the UEFI road: EDK2 (AAVMF32) on virt with a ramfb display
(a graphics-output protocol over a linear framebuffer) or a virtio-gpu one (blt only), the
"video=efifb:" requests on its command line, one table row per case; CTest runs each row as
its own test (uefi_display.<name>).

Every case is first a full boot case of uefi_cases.py (the same checks of what the kernel
got). Then: the framebuffer description the kernel found (fb.bin) must describe the mode
in force; the kernel paints a pattern through it (every pixel's colour names its position)
and holds ("ztk.hold"), and the screen dump that QEMU's monitor takes must show that
pattern pixel for pixel at the display's own size, so a wrong base, stride, size or colour
order shows. A display without a linear framebuffer gets no description, though its screen
shows what the firmware drew through it.

    uefi_display_cases.py --list
    uefi_display_cases.py --build-dir BUILD --work DIR --case NAME   (images from uefi_cases.py --prepare)
"""
import dataclasses
import json
import os
import shutil
import socket
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import uefi_cases  # noqa: E402
import uefi_rig as rig  # noqa: E402

STUB = uefi_cases.STUB
EXITING = uefi_cases.EXITING
GUID_FB = "e03fc20a-85dc-406e-b90e-4ab502371d95"
FB_KIND = 0x70
RAMFB_ID = "ramfb0"
RAMFB = ["-device", f"ramfb,id={RAMFB_ID}"]
VIRTIO_GPU_ID = "gpu0"
VIRTIO_GPU = ["-device", f"virtio-gpu-pci,id={VIRTIO_GPU_ID}"]
# ramfb under EDK2: every mode XRGB8888 in memory (PixelBlueGreenRedReserved8BitPerColor),
# PixelsPerScanLine = width; 800x600 in force at start.
RAMFB_MODES = [(640, 480), (800, 600), (1024, 768)]
BGRX = {"red": (8, 16), "green": (8, 8), "blue": (8, 0), "reserved": (8, 24)}
PROMPT = "Press any key to continue (or wait 10 seconds)"
KEY_SECONDS = 10
# A kernel that holds never exits: the rig's grace for its exit is pure waiting.
rig.EXIT_GRACE = 0.2


@dataclasses.dataclass
class DisplayCase:
    name: str
    video: str | None = None        # the value after "video=efifb:", None: no option
    devices: tuple = tuple(RAMFB)
    mode: tuple | None = (800, 600)  # the mode the description must hold; None: no table
    lines: tuple = ()               # console lines in this order (ERROR lines among them)
    wait: str | None = None         # the listing's wait: "key" (answered), "timeout"

    def boot_case(self):
        options = "ztk.hold" + (f" video=efifb:{self.video}" if self.video is not None else "")
        return uefi_cases.Case(self.name, options=options, lines=self.lines)


def listing_lines(current):
    top = len(RAMFB_MODES) - 1
    lines = [f"Available graphics modes are 0-{top}", "* = current mode", "- = unusable mode"]
    for i, (w, h) in enumerate(RAMFB_MODES):
        mark = "*" if (w, h) == current else " "
        lines.append(f"Mode {i:3} {mark} : Resolution {w}x{h}-bgr")
    return tuple(lines) + (PROMPT,)


def cases():
    invalid = STUB + "ERROR: Requested mode is invalid"
    not_found = STUB + "ERROR: Couldn't find requested mode"
    return [
        DisplayCase("edk2.ramfb.no_request"),
        DisplayCase("edk2.ramfb.mode_number", video="mode=2", mode=(1024, 768)),
        DisplayCase("edk2.ramfb.mode_number_hex", video="mode=0x0", mode=(640, 480)),
        DisplayCase("edk2.ramfb.mode_number_invalid", video="mode=3", lines=(invalid,)),
        DisplayCase("edk2.ramfb.resolution", video="1024x768", mode=(1024, 768)),
        DisplayCase("edk2.ramfb.resolution_bgr", video="640x480-bgr", mode=(640, 480)),
        DisplayCase("edk2.ramfb.resolution_depth", video="1024x768-32", mode=(1024, 768)),
        # No ramfb mode is in red-green-blue order: the mode in force stays described.
        DisplayCase("edk2.ramfb.resolution_rgb_absent", video="1024x768-rgb", lines=(not_found,)),
        DisplayCase("edk2.ramfb.resolution_depth_absent", video="1024x768-16", lines=(not_found,)),
        DisplayCase("edk2.ramfb.largest", video="auto", mode=(1024, 768)),
        # The last accepted item wins.
        DisplayCase("edk2.ramfb.last_item_wins", video="auto,foo,640x480", mode=(640, 480)),
        DisplayCase("edk2.ramfb.listing", video="list", wait="key",
                    lines=listing_lines((800, 600)) + (EXITING,)),
        # Unanswered: the boot goes on once the firmware's timer has run out. The listing,
        # the last item, leaves the mode as it was.
        DisplayCase("edk2.ramfb.listing_timeout", video="mode=2,list", wait="timeout",
                    lines=listing_lines((800, 600)) + (EXITING,)),
        # A blt-only display has no framebuffer to describe: no table, no message.
        DisplayCase("edk2.virtio_gpu.blt_only", video="auto", devices=tuple(VIRTIO_GPU), mode=None),
        DisplayCase("edk2.virtio_gpu.beside_ramfb", video="1024x768",
                    devices=tuple(VIRTIO_GPU + RAMFB), mode=(1024, 768)),
    ]


# --- what QEMU and the kernel show ------------------------------------------------------

class TimedSocket:
    """The serial socket with a timestamp for every chunk received and sent."""

    def __init__(self, sock):
        self.sock = sock
        self.received = []   # (time, bytes)
        self.sent = []

    def fileno(self):
        return self.sock.fileno()

    def recv(self, n):
        data = self.sock.recv(n)
        if data:
            self.received.append((time.monotonic(), data))
        return data

    def sendall(self, data):
        self.sent.append((time.monotonic(), data))
        return self.sock.sendall(data)

    def close(self):
        self.sock.close()

    def first_time(self, text):
        """When the console first held text (escapes and carriage returns dropped)."""
        so_far = b""
        for when, data in self.received:
            so_far += data
            if text in rig.plain(so_far.decode(errors="replace")):
                return when
        return None


class TimedSession(rig.Session):
    def _connect(self):
        self.timed = TimedSocket(super()._connect())
        return self.timed


def qmp_screendump(path, out, device):
    """Asks QEMU's monitor (QMP on a Unix socket) for a screen dump (PPM) of the display
    device into out."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(path)
        reader = s.makefile("r")

        def reply():
            while True:
                message = json.loads(reader.readline())
                if "event" not in message:
                    return message

        reply()  # the greeting
        for command in ({"execute": "qmp_capabilities"},
                        {"execute": "screendump", "arguments": {"filename": out, "device": device}}):
            s.sendall(json.dumps(command).encode() + b"\n")
            answer = reply()
            if "return" not in answer:
                raise RuntimeError(f"QMP {command['execute']}: {answer}")


def read_ppm(path):
    """(width, height, RGB bytes) of a binary PPM with 8-bit samples."""
    data = rig.read_bytes(path)
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic != b"P6" or maxval != 255:
        raise ValueError(f"not an 8-bit P6 PPM: {magic!r} {maxval}")
    pixels = data[pos + 1:pos + 1 + width * height * 3]
    if len(pixels) != width * height * 3:
        raise ValueError("PPM shorter than its size")
    return width, height, pixels


def pattern_row(y, width):
    """The RGB bytes the kernel paints on row y (test_kernel/framebuffer.h)."""
    g, yb = y & 0xff, (y >> 8) & 0xf
    return b"".join(bytes((x & 0xff, g, ((x >> 8) & 0xf) << 4 | yb)) for x in range(width))


def fb_fields(blob):
    get = lambda at, fmt: struct.unpack_from("<" + fmt, blob, at)[0]  # noqa: E731
    colours = struct.unpack_from("8B", blob, 0x26)
    zero = [i for i in range(64) if blob[i] and not (
        i == 0x0f or 0x12 <= i < 0x20 or 0x24 <= i < 0x2e or 0x32 <= i < 0x34 or
        0x36 <= i < 0x3e)]
    return dict(kind=blob[0x0f], width=get(0x12, "H"), height=get(0x14, "H"),
                depth=get(0x16, "H"), base=get(0x18, "I") | get(0x3a, "I") << 32,
                size=get(0x1c, "I"), line=get(0x24, "H"), one=get(0x32, "H"),
                flags=get(0x36, "I"),
                colours={name: (colours[2 * i], colours[2 * i + 1])
                         for i, name in enumerate(("red", "green", "blue", "reserved"))},
                nonzero_gaps=zero)


def display_problems(case, result, session, screen):
    problems = []
    report = result.report
    config = result.dump("config.bin") or b""
    fb_entries = [i for i in range(0, len(config), 20)
                  if uefi_cases.guid_text(config[i:i + 16]) == GUID_FB]
    blob = result.dump("fb.bin")
    if case.mode is None:
        if fb_entries or blob is not None:
            problems.append("a framebuffer description was installed for a blt-only display")
        # The firmware drew its console through that display's Blt: its protocol was there.
        if screen is None or len({screen[2][i:i + 3] for i in range(0, len(screen[2]), 3)}) < 2:
            problems.append("the blt-only display shows nothing of the firmware")
        return problems
    if len(fb_entries) != 1 or blob is None or len(blob) != 64:
        return problems + [f"framebuffer description: {len(fb_entries)} entries, "
                           f"dump of {len(blob) if blob else 0} bytes"]
    width, height = case.mode
    fields = fb_fields(blob)
    want = dict(kind=FB_KIND, width=width, height=height, depth=32, line=4 * width,
                size=4 * width * height, one=1, flags=1, colours=BGRX, nonzero_gaps=[])
    for key, value in want.items():
        if fields[key] != value:
            problems.append(f"fb_description {key}: got {fields[key]}, want {value}")
    if not fields["base"] or fields["base"] >> 32:
        problems.append(f"fb_description base {fields['base']:#x}")
    if report.get("fb_painted") != 1:
        problems.append(f"the kernel did not paint (fb_painted={report.get('fb_painted')})")
    if screen is None:
        return problems + ["no screen dump"]
    shown_w, shown_h, pixels = screen
    if (shown_w, shown_h) != (width, height):
        return problems + [f"the display shows {shown_w}x{shown_h}, want {width}x{height}"]
    stride = width * 3
    for y in range(height):
        row = pixels[y * stride:(y + 1) * stride]
        if row != pattern_row(y, width):
            expected = pattern_row(y, width)
            x = next(i for i in range(0, stride, 3) if row[i:i + 3] != expected[i:i + 3]) // 3
            problems.append(f"screen pixel ({x}, {y}) is {row[3 * x:3 * x + 3].hex()}, "
                            f"want {expected[3 * x:3 * x + 3].hex()}")
            break
    if case.wait:
        # The stub waited at its prompt for the key, and went on once it came; or, without
        # a key, once the firmware's timer ran out.
        timed = session.timed
        prompt, after = timed.first_time(PROMPT), timed.first_time(EXITING)
        sent = timed.sent[0][0] if timed.sent else None
        if prompt is None or after is None or (sent is None) == (case.wait == "key"):
            problems.append("listing: prompt, key or the following line missing or unwanted")
        elif case.wait == "key" and (not prompt <= sent <= after or
                                     after - sent >= KEY_SECONDS / 2):
            problems.append(f"listing: prompt at {prompt:.2f}, key at {sent:.2f}, "
                            f"next line at {after:.2f}")
        elif case.wait == "timeout" and not KEY_SECONDS - 0.5 <= after - prompt <= KEY_SECONDS + 5:
            problems.append(f"listing: {after - prompt:.2f} s from the prompt to the next line")
    return problems


def run_case(case, work, keep=False):
    tmp = tempfile.mkdtemp(prefix="uefi-display-")
    boot_case = case.boot_case()
    boot, bootargs, get = uefi_cases.make_boot(boot_case, work, tmp)
    sockets = rig.qemu_rig.socket_dir()
    qmp = os.path.join(sockets, "qmp.sock")
    boot.args += list(case.devices) + ["-qmp", f"unix:{qmp},server=on,wait=off"]
    if case.wait == "key":
        boot.answers = [rig.Answer(PROMPT, b"\r")]
    session = TimedSession(boot, workdir=os.path.join(tmp, "run"))
    screen = None
    try:
        with session:
            result = session.run()
            problems = []
            if result.outcome == "report":
                ppm = os.path.join(tmp, "screen.ppm")
                try:
                    qmp_screendump(qmp, ppm, RAMFB_ID if case.mode else VIRTIO_GPU_ID)
                    screen = read_ppm(ppm)
                except (OSError, ValueError, RuntimeError) as e:
                    problems.append(f"screen dump: {e}")
            problems += uefi_cases.console_problems(boot_case, result, uefi_cases.kernel_values(result))
            # The kernel holds for the screen dump instead of exiting: QEMU has no exit code.
            problems += [p for p in uefi_cases.boot_problems(boot_case, result, work, bootargs, get)
                         if not p.startswith("QEMU exit code")]
            if result.report:
                problems += display_problems(case, result, session, screen)
            session.keep = bool(problems) or keep
    finally:
        shutil.rmtree(sockets, ignore_errors=True)
    if not session.keep:
        shutil.rmtree(tmp, ignore_errors=True)
    return problems, result


def main(argv):
    return uefi_cases.case_main(argv, __doc__, cases(), run_case)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
