#!/usr/bin/python3
"""Format checks of images built by tools/make-image, and of make-image's refusals.

Run: test_image_format.py BUILD_DIR ARCH [unittest args]. Each check reads the image as a
consumer does (tests/format/image_format.py); a table of corruptions proves that every
check fails when its field is wrong.
"""
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import image_format  # noqa: E402
from image_format import read_bytes  # noqa: E402

BUILD_DIR = ARCH = None
MAKE_IMAGE = os.path.join(ROOT, "tools", "make-image")


def synthetic_kernel(size, seed=1):
    """A kernel-like blob: A32 BL instructions between ordinary words and text."""
    rng = random.Random(seed)
    words = []
    for i in range(size // 4):
        r = rng.random()
        if r < 0.25:
            words.append(0xEB000000 | rng.randrange(1 << 24))
        elif r < 0.6:
            words.append(rng.choice([0xE1A00000, 0xE12FFF1E, 0xE92D4010, 0xE8BD8010, 0xE3A00000 | rng.randrange(256)]))
        else:
            words.append(rng.randrange(1 << 32))
    return struct.pack(f"<{len(words)}I", *words) + bytes(rng.randrange(256) for _ in range(size % 4))


def make_image(args, cwd=None):
    return subprocess.run([MAKE_IMAGE, "--no-build", "--build-dir", BUILD_DIR, "--arch", ARCH, *args],
                          capture_output=True, text=True, cwd=cwd)


class ImageFormat(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.kernel = synthetic_kernel(300_001)
        cls.bss = 0x5AEA8
        kpath = os.path.join(cls.tmp.name, "kernel.bin")
        with open(kpath, "wb") as f:
            f.write(cls.kernel)
        cls.image = os.path.join(cls.tmp.name, "image.img")
        cls.elf = cls.image + ".elf"
        r = make_image(["--kernel", kpath, "--bss", hex(cls.bss), "--output", cls.image, "--elf", cls.elf])
        if r.returncode != 0:
            raise AssertionError("make-image failed: " + r.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check(self, path):
        return image_format.check_image(path, self.elf, self.kernel, self.bss, self.tmp.name)

    def test_image_is_well_formed(self):
        self.assertEqual(self.check(self.image), [])

    def test_layout_words_agree_with_the_file(self):
        # The start-up code finds its layout only through layout_words: read from the image's
        # bytes, they must describe this very file (its PE header, .data, payload and size
        # word), with the bss at the end of the file part, the stack 4 KB above the bss and
        # inside SizeOfImage with the arena: UEFI firmware allocates and zero-fills them with the
        # image, since what lies above a loaded image is the firmware's own.
        data = read_bytes(self.image)
        at = image_format.elf_symbols(self.elf)["layout_words"]
        link, bss_start, bss_end, got_start, got_end, stack, end, size_word = struct.unpack_from("<8I", data, at)
        pe = 0x40
        data_raw = struct.unpack_from("<I", data, pe + 0xd0 + 20)[0]   # .data PointerToRawData
        size_of_image = struct.unpack_from("<I", data, 0x90)[0]
        self.assertEqual(link, at, "the table's own link address")
        self.assertEqual((got_start, got_end), (data_raw, data_raw + 32), "GOT at the start of .data")
        self.assertEqual(at + 20 + stack, bss_end + 0x1000, "stack top")
        self.assertEqual(at + 24 + end, len(data), "image end")
        self.assertEqual(bss_start, len(data), "bss from the image end")
        arena_end = bss_end + 0x1000 + 0x10000
        self.assertTrue(arena_end <= size_of_image < arena_end + 0x200,
                        "bss, stack and arena inside SizeOfImage")
        self.assertEqual(struct.unpack_from("<I", data, at + 28 + size_word)[0], len(self.kernel), "size word")

    def test_no_dynamic_relocations(self):
        out = subprocess.run(["arm-none-eabi-readelf", "-r", "-d", self.elf], capture_output=True, text=True).stdout
        self.assertIn("There are no relocations", out)
        self.assertIn("There is no dynamic section", out)

    def test_every_check_fails_when_its_field_is_wrong(self):
        data = read_bytes(self.image)
        syms = image_format.elf_symbols(self.elf)
        table = struct.unpack_from("<I", data, 0x38)[0]
        sw = syms["payload_size_word"]
        ps = syms["payload_start"]
        got = syms["got_start"]
        cases = [  # (name, offset, new bytes)
            ("MZ", 0x00, b"MY"), ("second instruction", 0x04, struct.pack("<I", 0xE2255A4C)),
            ("a no-op", 0x10, struct.pack("<I", 0xE1A01000)), ("branch", 0x20, struct.pack("<I", 0xEA0003F7)),
            ("magic", 0x24, b"\0\0\0\0"), ("start", 0x28, b"\x01\0\0\0"), ("end", 0x2C, b"\0\0\0\0"),
            ("byte order", 0x30, b"\x04\x03\x02\x01"), ("table magic", 0x34, b"EEEF"),
            ("table offset", 0x38, struct.pack("<I", table + 4)), ("PE offset", 0x3C, b"\x44\0\0\0"),
            ("PE signature", 0x40, b"PF"), ("machine", 0x44, b"\xc0\x01"), ("sections", 0x46, b"\x03\0"),
            ("optional header size", 0x54, b"\x80\0"), ("characteristics", 0x56, b"\x07\x03"),
            ("PE32 magic", 0x58, b"\x0b\x02"), ("linker version", 0x5A, b"\x02\x15"),
            ("SizeOfCode", 0x5C, b"\0\0\0\0"), ("SizeOfInitializedData", 0x60, b"\0\x02\0\0"),
            ("entry point", 0x68, b"\0\x10\0\0"), ("BaseOfCode", 0x6C, b"\0\x20\0\0"),
            ("BaseOfData", 0x70, b"\0\0\0\0"), ("ImageBase", 0x74, b"\0\0\x01\0"),
            ("SectionAlignment", 0x78, b"\0\x02\0\0"), ("image version", 0x84, b"\x02\0"),
            ("SizeOfImage", 0x90, b"\0\0\0\0"), ("SizeOfHeaders", 0x94, b"\0\x02\0\0"),
            ("subsystem", 0x9C, b"\x0b\0"), ("directories", 0xB4, b"\x10\0\0\0"),
            ("base relocation directory", 0xB8 + 5 * 8, b"\0\x10\0\0"),
            (".text size", 0xE8 + 8, b"\0\0\0\0"), (".text characteristics", 0xE8 + 36, b"\x20\0\0\xe0"),
            (".data address", 0x110 + 12, b"\0\0\0\0"), (".data raw size", 0x110 + 16, b"\0\x04\0\0"),
            (".data characteristics", 0x110 + 36, b"\x40\0\0\x80"),
            ("no-op fill", 0x138, b"\0\0\0\0"), ("zero fill", 0x800, b"\x01"),
            ("KLSZ count", table, b"\x05"), ("KLSZ tag", table + 4, b"KLSY"),
            ("KLSZ size word offset", table + 8, struct.pack("<I", sw - 4)),
            ("KLSZ bss", table + 12, struct.pack("<I", self.bss + 1)),
            ("KLSZ load offset", table + 16, struct.pack("<I", 0x10000)),
            ("KLSZ arena", table + 20, struct.pack("<I", 0x8000)), ("table end", table + 24, b"\x01"),
            ("payload_size_word", sw, struct.pack("<I", len(self.kernel) + 1)),
            ("stream magic", ps, b"\xfe"), ("stream flags", ps + 7, b"\x04"),
            ("payload byte", ps + 200, bytes([data[ps + 200] ^ 0x55])),
            ("fill after the size word", sw + 4, b"\x01"),
            ("global offset table", got, struct.pack("<I", 0x1234)),
        ]
        for name, off, new in cases:
            with self.subTest(field=name):
                bad = bytearray(data)
                bad[off:off + len(new)] = new
                self.assertNotEqual(bytes(bad), data, "the corruption changed nothing")
                path = os.path.join(self.tmp.name, "bad.img")
                with open(path, "wb") as f:
                    f.write(bad)
                self.assertNotEqual(self.check(path), [], f"corrupted {name} went unnoticed")

    def test_kernel_elf_gives_image_and_bss(self):
        # A tiny ELF made with the cross toolchain: 16 bytes of code, 0x2000 bytes of bss.
        src = os.path.join(self.tmp.name, "k.S")
        with open(src, "w") as f:
            f.write(".text\n.word 1,2,3,4\n.bss\n.space 0x2000\n")
        lds = os.path.join(self.tmp.name, "k.ld")
        with open(lds, "w") as f:
            f.write("SECTIONS { .text 0 : { *(.text) } .bss : { *(.bss) } }\n")
        elf = os.path.join(self.tmp.name, "k.elf")
        subprocess.run(["arm-none-eabi-gcc", "-nostdlib", "-T", lds, "-Wl,-e,0", src, "-o", elf], check=True,
                       capture_output=True)
        out = os.path.join(self.tmp.name, "k.img")
        r = make_image(["--kernel-elf", elf, "--output", out, "--elf", out + ".elf"])
        self.assertEqual(r.returncode, 0, r.stderr)
        kernel = struct.pack("<4I", 1, 2, 3, 4)
        self.assertEqual(image_format.check_image(out, out + ".elf", kernel, 0x2000, self.tmp.name), [])


class MakeImageRefusals(unittest.TestCase):
    def test_bad_input_gives_one_line_and_no_output(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        good = os.path.join(tmp.name, "k.bin")
        with open(good, "wb") as f:
            f.write(b"\0" * 64)
        empty = os.path.join(tmp.name, "empty.bin")
        open(empty, "wb").close()
        cases = [
            ("missing kernel", ["--kernel", os.path.join(tmp.name, "nope"), "--bss", "0"]),
            ("empty kernel", ["--kernel", empty, "--bss", "0"]),
            ("unreadable kernel", ["--kernel", tmp.name, "--bss", "0"]),
            ("bss not a number", ["--kernel", good, "--bss", "12k"]),
            ("negative bss", ["--kernel", good, "--bss", "-1"]),
            ("no bss", ["--kernel", good]),
            ("does not fit below 4 GiB", ["--kernel", good, "--bss", hex((1 << 32) - 0x8000 - 63)]),
            ("not an ELF", ["--kernel-elf", good]),
        ]
        for name, args in cases:
            with self.subTest(name):
                out = os.path.join(tmp.name, "out.img")
                r = make_image([*args, "--output", out])
                self.assertNotEqual(r.returncode, 0)
                lines = [l for l in r.stderr.splitlines() if l.strip()]
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertFalse(os.path.exists(out))
                self.assertEqual([n for n in os.listdir(tmp.name) if n.startswith(".make-image")], [])

    def test_largest_kernel_that_fits_is_accepted(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        k = os.path.join(tmp.name, "k.bin")
        with open(k, "wb") as f:
            f.write(b"\0" * 64)
        out = os.path.join(tmp.name, "out.img")
        r = make_image(["--kernel", k, "--bss", hex((1 << 32) - 0x8000 - 64), "--output", out])
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    BUILD_DIR, ARCH = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
