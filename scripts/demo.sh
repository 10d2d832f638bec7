#!/usr/bin/env bash
# Builds an image around a kernel (by default the bundled demo kernel) and boots it in QEMU
# on the virt board, as a boot loader would, showing what the kernel received (the demo
# kernel reports over the UART; semihosting carries its exit status).
#   scripts/demo.sh                          the demo kernel
#   scripts/demo.sh --kernel-elf kernel.elf       your kernel's ELF
#   scripts/demo.sh --kernel kernel.bin --bss N   your raw kernel image and its bss size
# Further options go to tools/make-image (e.g. --arch armv5te, which boots on versatilepb).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZALIX_BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh"
arch=armv7-a
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  [[ "${args[i]}" == --arch ]] && arch="${args[i+1]}"
done
if ((${#args[@]} == 0)) || ! printf '%s\n' "${args[@]}" | grep -q -- '^--kernel'; then
  args+=(--kernel-elf "$build/arm/$arch/test_kernel/test_kernel.elf")
fi
image="$build/demo-run.img"
/usr/bin/python3 "$root/tools/make-image" --no-build --build-dir "$build" "${args[@]}" --output "$image"
echo "== image $image ($(stat -c %s "$image") bytes): booting it in QEMU"
# On virt the kernel finds the UART in the device tree; versatilepb passes boot tags, so
# there its report arrives through semihosting alone.
if [[ "$arch" == armv5te ]]; then
  machine=(-M versatilepb -cpu arm926 -m 128)
  report=/dev/stdout
else
  machine=(-M virt -cpu cortex-a15 -m 256)
  report=/dev/null
fi
QEMU_AUDIO_DRV=none timeout 60 qemu-system-arm "${machine[@]}" -nographic -nic none -monitor none -semihosting \
  -kernel "$image" 2>"$report" || status=$?
echo "== QEMU exited with status ${status:-0}"
