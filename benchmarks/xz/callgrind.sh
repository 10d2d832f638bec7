#!/usr/bin/env bash
# Instructions per output byte of the project's XZ decoder and of liblzma on the benchmark
# input, counted by callgrind over one decode each (only the decode call is counted).
#   benchmarks/xz/callgrind.sh [BUILD_DIR]     (default: build)
set -euo pipefail

build="${1:-build}"
bench="$build/benchmarks/xz/xz-bench"
if [[ ! -x "$bench" ]]; then
  echo "callgrind.sh: $bench not built (cmake --build $build --target xz-bench)" >&2
  exit 2
fi
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind not installed" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

declare -A per_byte
for which in ours liblzma; do
  out="$tmp/callgrind.$which"
  line=$(valgrind --tool=callgrind --collect-atstart=no --toggle-collect="zalix_bench_decode_$which" \
           --callgrind-out-file="$out" "$bench" --decode-once="$which" 2>"$tmp/log.$which") || {
    cat "$tmp/log.$which" >&2
    echo "callgrind.sh: the $which decode failed" >&2
    exit 1
  }
  read -r status in_size out_size <<<"$line"
  [[ "$status" == ok ]] || { echo "callgrind.sh: $which: $line" >&2; exit 1; }
  instructions=$(awk '/^(summary|totals):/ { print $2; exit }' "$out")
  per_byte[$which]=$(awk -v i="$instructions" -v n="$out_size" 'BEGIN { printf "%.2f", i / n }')
  printf '%-8s %14s instructions for %s output bytes (%s input): %s per byte\n' \
    "$which" "$instructions" "$out_size" "$in_size" "${per_byte[$which]}"
done
awk -v o="${per_byte[ours]}" -v l="${per_byte[liblzma]}" \
  'BEGIN { printf "instructions per byte, ours/liblzma: %.3f\n", o / l }'
