#!/usr/bin/python3
"""The host benchmark in one run: the project's XZ decoder against liblzma on the
benchmark input (several MB of A32 code, the image's filter chain), by the wall clock
(xz-bench, median of several repetitions) and by instructions per output byte (callgrind
over one decode each, only the decode call counted). On the host the two can disagree:
an out-of-order core hides what an in-order ARM core pays, so both are reported.

    host_report.py --build-dir BUILD [--repetitions N]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DECODERS = ("ours", "liblzma")


def wall_clock(bench, repetitions):
    """MB/s of output for each decoder, from xz-bench's summary line."""
    r = subprocess.run([bench, f"--benchmark_repetitions={repetitions}", "--benchmark_min_time=0.5",
                        "--benchmark_report_aggregates_only=true"], capture_output=True, text=True)
    m = re.search(r"throughput \(MB/s of output\): ours ([\d.]+), liblzma ([\d.]+)", r.stdout)
    if r.returncode != 0 or not m:
        raise RuntimeError("xz-bench failed:\n" + r.stdout + r.stderr)
    return {"ours": float(m.group(1)), "liblzma": float(m.group(2))}


def callgrind(bench, which, work):
    """(instructions of one decode, output bytes)."""
    out = os.path.join(work, f"callgrind.{which}")
    r = subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no",
                        f"--toggle-collect=zalix_bench_decode_{which}", f"--callgrind-out-file={out}",
                        bench, f"--decode-once={which}"], capture_output=True, text=True)
    fields = r.stdout.split()
    if r.returncode != 0 or not fields or fields[0] != "ok":
        raise RuntimeError(f"the {which} decode failed under callgrind:\n" + r.stdout + r.stderr[-2000:])
    for line in open(out):
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1]), int(fields[2])
    raise RuntimeError(f"no instruction total in {out}")


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.environ.get("ZALIX_BUILD_DIR", os.path.join(ROOT, "build")))
    ap.add_argument("--repetitions", type=int, default=5)
    args = ap.parse_args(argv)
    bench = os.path.join(os.path.abspath(args.build_dir), "benchmarks", "xz", "xz-bench")
    if not os.path.exists(bench):
        print(f"host_report: {bench} not built (cmake --build BUILD --target xz-bench)", file=sys.stderr)
        return 2
    if not shutil.which("valgrind"):
        print("host_report: valgrind is not installed (scripts/setup.sh installs it)", file=sys.stderr)
        return 2
    try:
        speed = wall_clock(bench, args.repetitions)
        with tempfile.TemporaryDirectory(prefix="xz-host-report-") as work:
            counts = {d: callgrind(bench, d, work) for d in DECODERS}
    except RuntimeError as e:
        print(f"host_report: {e}", file=sys.stderr)
        return 1
    per_byte = {d: counts[d][0] / counts[d][1] for d in DECODERS}
    print(f"XZ decode on the host, {counts['ours'][1]} output bytes")
    print(f"{'decoder':<10}{'MB/s (median)':>15}{'instructions/byte':>20}")
    for d in DECODERS:
        print(f"{d:<10}{speed[d]:>15.1f}{per_byte[d]:>20.2f}")
    print(f"{'ours/liblzma':<10}{speed['ours'] / speed['liblzma']:>13.3f}x{per_byte['ours'] / per_byte['liblzma']:>19.3f}x"
          "   (speed: above 1 is faster; instructions: below 1 is fewer)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
