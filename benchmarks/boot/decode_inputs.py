#!/usr/bin/python3
"""Makes the payloads of the decode-count benchmark, each as the original and its .xz
stream, compressed as the image's payload is (tools/make-image's xz arguments; the text
without the ARM filter, which only suits A32 code):

  kernel  the large test kernel, the image's own payload
  uboot   a second body of A32 code: U-Boot for QEMU's virt board (armv7-a), code and data
  text    3 MiB of English text with long repeats: paragraphs of the licence texts of
          Debian's base system drawn in a fixed pseudo-random order, some words changed

With --smoke-size N, also "smoke-NAME" payloads made of each original's first N bytes.

    decode_inputs.py --output-dir DIR --kernel RAW --uboot BIN [--smoke-size N]
"""
import argparse
import glob
import importlib.machinery
import importlib.util
import os
import random
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TEXT_SIZE = 3 * 1024 * 1024
LICENCES = "/usr/share/common-licenses"


def make_image_xz_args():
    path = os.path.join(ROOT, "tools", "make-image")
    loader = importlib.machinery.SourceFileLoader("make_image", path)
    spec = importlib.util.spec_from_loader("make_image", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module.XZ_ARGS


def text_payload():
    paragraphs = []
    for path in sorted(glob.glob(os.path.join(LICENCES, "*"))):
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                paragraphs += [p.strip() for p in f.read().split(b"\n\n") if p.strip()]
    words = sorted({w for p in paragraphs for w in p.split()})
    rng = random.Random(9)
    out = bytearray()
    while len(out) < TEXT_SIZE:
        p = rng.choice(paragraphs).split(b" ")
        if rng.random() < 0.5:
            p[rng.randrange(len(p))] = rng.choice(words)
        out += b" ".join(p) + b"\n\n"
    return bytes(out[:TEXT_SIZE])


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--output-dir", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--uboot", required=True)
    ap.add_argument("--smoke-size", type=int, default=0)
    args = ap.parse_args(argv)
    xz = make_image_xz_args()
    originals = {"kernel": open(args.kernel, "rb").read(), "uboot": open(args.uboot, "rb").read(),
                 "text": text_payload()}
    if args.smoke_size:
        for name in list(originals):
            originals["smoke-" + name] = originals[name][:args.smoke_size]
    os.makedirs(args.output_dir, exist_ok=True)
    for name, data in originals.items():
        cmd = xz if not name.endswith("text") else [a for a in xz if a != "--arm"]
        stream = subprocess.run(cmd, input=data, capture_output=True, check=True).stdout
        for suffix, content in ((".bin", data), (".xz", stream)):
            with open(os.path.join(args.output_dir, name + suffix), "wb") as f:
                f.write(content)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
