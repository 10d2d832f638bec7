"""The test loader's parameter block, packed for QEMU's -device loader.

The layout and its constants are read from tests/loader/param_block.h, the one place that
defines them; see that header for what each field does.
"""
import dataclasses
import os
import re
import struct

HEADER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "loader", "param_block.h")


def _read_defines(path):
    values = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"#define\s+(\w+)\s+(0x[0-9a-fA-F]+|\d+)\b", line)
            if m:
                values[m.group(1)] = int(m.group(2), 0)
    return values


DEFINES = _read_defines(HEADER)
BELOW_LOADER = DEFINES["BLOCK_BELOW_LOADER"]
HIGH_AREA = DEFINES["LOADER_HIGH_AREA"]

MODES = {"usr": 0x10, "fiq": 0x11, "irq": 0x12, "svc": 0x13, "abt": 0x17, "hyp": 0x1a,
         "und": 0x1b, "sys": 0x1f}
ACTIONS = {"enter": DEFINES["BLOCK_ACTION_ENTER"],
           "uefi_unpack": DEFINES["BLOCK_ACTION_UEFI_UNPACK"]}


@dataclasses.dataclass
class LoaderBlock:
    """What the loader does. None leaves a value to QEMU (r1, r2), to the runner (image:
    where QEMU places the image) or to the start mode (mode)."""
    action: str = "enter"          # "enter" (first byte) or "uefi_unpack"
    mode: str | None = None        # key of MODES
    r0: int = 0                    # "uefi_unpack": the kernel address
    r1: int | None = None          # "uefi_unpack": the tree (default: QEMU's tree)
    r2: int | None = None          # "uefi_unpack": the tree size (default: from its header)
    image: int | None = None       # where QEMU places the image
    copy_to: int | None = None     # copy the image here and enter it here
    entry_offset: int = 0          # "uefi_unpack": offset of uefi_unpack_entry
    mmu_on: bool = False

    def entry_address(self):
        """Where the image will run from (its first byte)."""
        return self.copy_to if self.copy_to is not None else self.image

    def pack(self, image_size, ram_base, ram_size):
        if self.image is None:
            raise ValueError("the image address must be set before packing")
        d = DEFINES
        flags = 0
        if self.r1 is not None:
            flags |= d["FLAG_SET_R1"]
        if self.r2 is not None:
            flags |= d["FLAG_SET_R2"]
        if self.copy_to is not None:
            flags |= d["FLAG_COPY"]
        if self.mmu_on:
            flags |= d["FLAG_MMU_ON"]
        fields = {
            "BLOCK_MAGIC": d["BLOCK_MAGIC_VALUE"],
            "BLOCK_ACTION": ACTIONS[self.action],
            "BLOCK_MODE": MODES[self.mode] if self.mode else 0,
            "BLOCK_FLAGS": flags,
            "BLOCK_IMAGE": self.image,
            "BLOCK_COPY_TO": self.copy_to or 0,
            "BLOCK_COPY_SIZE": image_size if self.copy_to is not None else 0,
            "BLOCK_R0": self.r0,
            "BLOCK_R1": self.r1 or 0,
            "BLOCK_R2": self.r2 or 0,
            "BLOCK_ENTRY_OFFSET": self.entry_offset,
            "BLOCK_RAM_BASE": ram_base,
            "BLOCK_RAM_SIZE": ram_size,
        }
        block = bytearray(d["BLOCK_SIZE"])
        for name, value in fields.items():
            struct.pack_into("<I", block, d[name], value & 0xffffffff)
        return bytes(block)
