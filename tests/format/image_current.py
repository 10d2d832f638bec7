#!/usr/bin/python3
"""The demo image and its ELF, which the format and assembly tests read, are at least as
new as every file they are made from: an edit under decompressor/ followed by a build
must reach them, or those tests would pass on the old code.

    image_current.py ARM_OUT ARCH
"""
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main(argv):
    out = os.path.join(argv[1], argv[2])
    with open(os.path.join(out, "link.json")) as f:
        link = json.load(f)
    inputs = [link["boot_archive"], link["fdt_archive"], link["linker_script"],
              os.path.join(out, "test_kernel", "test_kernel.elf"),
              os.path.join(ROOT, "tools", "make-image")]
    stale = []
    for made in ("demo.img", "demo.img.elf"):
        made_at = os.stat(os.path.join(out, made)).st_mtime_ns
        stale += [f"{made} is older than {path}" for path in inputs
                  if os.stat(path).st_mtime_ns > made_at]
    print("\n".join(stale) or "the demo image is current")
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
