#!/usr/bin/env bash
# Builds an image around a kernel (by default the bundled demo kernel) and boots it in QEMU
# on the virt board, as a boot loader would, showing what the kernel received (the demo
# kernel reports over the UART; semihosting carries its exit status).
#   scripts/demo.sh                          the demo kernel
#   scripts/demo.sh --kernel-elf kernel.elf       your kernel's ELF
#   scripts/demo.sh --kernel kernel.bin --bss N   your raw kernel image and its bss size
#   scripts/demo.sh --uefi [--append TEXT] [--initrd FILE]
#       the image as an EFI application under EDK2 (AAVMF32) with a command line and an
#       initrd; the demo kernel then also shows what the UEFI stub handed over
# Further options go to tools/make-image (e.g. --arch armv5te, which boots on versatilepb).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZALIX_BUILD_DIR:-$root/build}"
uefi=0
append="console=ttyAMA0 zalix.demo=uefi"
initrd=
args=()
while (($#)); do
  case "$1" in
    --uefi) uefi=1 ;;
    --append) append="$2"; shift ;;
    --initrd) initrd="$2"; shift ;;
    *) args+=("$1") ;;
  esac
  shift
done
bash "$root/scripts/build.sh"
arch=armv7-a
for ((i = 0; i < ${#args[@]}; i++)); do
  [[ "${args[i]}" == --arch ]] && arch="${args[i+1]}"
done
if ((${#args[@]} == 0)) || ! printf '%s\n' "${args[@]}" | grep -q -- '^--kernel'; then
  # Under UEFI, the demo kernel that also reports what the UEFI stub handed over.
  kernel=test_kernel
  ((uefi)) && kernel=test_kernel_uefi
  args+=(--kernel-elf "$build/arm/$arch/test_kernel/$kernel.elf")
fi
image="$build/demo-run.img"
/usr/bin/python3 "$root/tools/make-image" --no-build --build-dir "$build" "${args[@]}" --output "$image"
if ((uefi)); then
  # The kernel writes what it received as files through semihosting, into QEMU's working
  # directory: a fresh one, shown and removed at the end.
  run="$(mktemp -d)"
  trap 'rm -rf "$run"' EXIT
  if [[ -z "$initrd" ]]; then
    initrd="$run/demo-initrd"
    printf 'demo initrd made at %s\n' "$(date -u)" >"$initrd"
  fi
  initrd="$(realpath "$initrd")"
  echo "== image $image ($(stat -c %s "$image") bytes): starting it under EDK2"
  echo "== command line: $append; initrd: $initrd ($(stat -c %s "$initrd") bytes)"
  (cd "$run" && QEMU_AUDIO_DRV=none timeout 60 qemu-system-arm -M virt -cpu cortex-a15 -m 1024 \
    -display none -monitor none -serial stdio -nic none -semihosting \
    -bios /usr/share/AAVMF/AAVMF32_CODE.fd -kernel "$image" -append "$append" \
    -initrd "$initrd" 2>/dev/null) | sed -e 's/\x1b\[[0-9;=?]*[A-Za-z]//g' -e 's/\r//g' || status=$?
  echo "== QEMU exited with status ${status:-0}"
  if [[ -f "$run/tree.bin" ]]; then
    echo "== /chosen of the device tree the kernel received"
    dtc -q -I dtb -O dts "$run/tree.bin" | sed -n '/chosen {/,/};/p'
  fi
  if [[ -f "$run/initrd.bin" ]]; then
    if cmp -s "$run/initrd.bin" "$initrd"; then
      echo "== the initrd the kernel received equals $initrd"
    else
      echo "== the initrd the kernel received differs from $initrd"
    fi
  fi
  exit "${status:-0}"
fi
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
