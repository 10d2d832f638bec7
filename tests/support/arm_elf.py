"""What the tests read from an ARM ELF: its symbols (through arm-none-eabi-nm) and its
loadable bytes (through make-image's own reader, so a test loads exactly what the tool packs).
"""
import bisect
import collections
import os
import runpy
import subprocess

MAKE_IMAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                          "tools", "make-image")

# kind is nm's letter: upper case for a global, "A"/"a" for an absolute value.
Symbol = collections.namedtuple("Symbol", "address size kind")


def symbols(elf):
    """name -> Symbol of the ELF's defined symbols; size is None for a label that has none.
    A name defined twice keeps its global definition, else its lowest."""
    out = subprocess.run(["arm-none-eabi-nm", "-n", "-S", "--defined-only", elf],
                         capture_output=True, text=True, check=True).stdout
    table = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 4:
            sym, name = Symbol(int(fields[0], 16), int(fields[1], 16), fields[2]), fields[3]
        elif len(fields) == 3:
            sym, name = Symbol(int(fields[0], 16), None, fields[1]), fields[2]
        else:
            continue
        old = table.get(name)
        if old is None or (sym.kind.isupper() and not old.kind.isupper()):
            table[name] = sym
    return table


def addresses(elf):
    """name -> value of every defined symbol, absolute ones included."""
    return {name: s.address for name, s in symbols(elf).items()}


def ranges(elf):
    """name -> (start, end) of the symbols placed in the ELF's sections (absolute values left
    out): end is start + size, or the next symbol's address for a label without a size."""
    placed = {name: s for name, s in symbols(elf).items() if s.kind not in "aA"}
    starts = sorted({s.address for s in placed.values()})
    out = {}
    for name, s in placed.items():
        if s.size is not None:
            out[name] = (s.address, s.address + s.size)
        else:
            later = bisect.bisect_right(starts, s.address)
            out[name] = (s.address, starts[later] if later < len(starts) else s.address + 4)
    return out


def load_image(elf):
    """(the loadable bytes as objcopy -O binary lays them, the bss size beyond them)."""
    return runpy.run_path(MAKE_IMAGE)["elf_load_image"](elf)
