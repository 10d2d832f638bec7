#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need, and fetches the
# libfdt sources (from a Debian source package) into a cache outside the work tree.
# Safe to run again: it installs only what is missing and fetches only once.
set -euo pipefail

packages=(
  cmake ninja-build g++ googletest libgtest-dev libbenchmark-dev
  gcc-arm-none-eabi binutils-arm-none-eabi libstdc++-arm-none-eabi-newlib
  qemu-system-arm qemu-efi-arm u-boot-qemu device-tree-compiler libfdt-dev mtools dosfstools
  xz-utils liblzma-dev python3 python3-pefile python3-unicorn gdb-multiarch valgrind
  clang libclang-rt-14-dev g++-multilib
  swtpm
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# libfdt: compiled into the ARM image from its real sources. The sources come from a
# Debian source package that carries libfdt; the machine's own apt configuration is not
# touched (a private source list and state directory are used).
# The machine's own entries for this release, turned into deb-src lines for the private
# list: one-line entries (sources.list, *.list) and deb822 stanzas (*.sources), so that
# the archive is whatever this machine already uses.
apt_etc="${ZALIX_APT_ETC:-/etc/apt}"
deb_src_entries() {
  local suite=$1 f
  for f in "$apt_etc/sources.list" "$apt_etc"/sources.list.d/*.list; do
    [[ -f "$f" ]] || continue
    awk -v suite="$suite" '
      $1 == "deb" {
        i = 2; opts = ""
        if ($2 ~ /^\[/) { while (i < NF && $i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
        main = 0
        for (j = i + 2; j <= NF; j++) if ($j == "main") main = 1
        if ($(i + 1) == suite && main) print "deb-src" opts, $i, suite, "main"
      }' "$f"
  done
  for f in "$apt_etc"/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    awk -v suite="$suite" '
      function flush(   n, u, k, ok, types, suites, comps) {
        ok = 0
        if (enabled != "no") {
          types = " " f["types"] " "; suites = " " f["suites"] " "; comps = " " f["components"] " "
          ok = index(types, " deb ") && index(suites, " " suite " ") && index(comps, " main ")
        }
        if (ok) {
          n = split(f["uris"], u, " ")
          for (k = 1; k <= n; k++)
            print "deb-src" (f["signed-by"] ~ /^\// ? " [signed-by=" f["signed-by"] "]" : ""), u[k], suite, "main"
        }
        delete f; enabled = ""; key = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { next }
      {
        key = tolower(substr($0, 1, index($0, ":") - 1))
        value = substr($0, index($0, ":") + 1); gsub(/^[ \t]+|[ \t]+$/, "", value)
        f[key] = value
        if (key == "enabled") enabled = tolower(value)
      }
      END { flush() }' "$f"
  done
}

cache="${ZALIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zalix}"
libfdt_dir="$cache/libfdt"
if [[ ! -f "$libfdt_dir/libfdt.h" ]]; then
  work="$cache/apt-src"
  rm -rf "$work"; mkdir -p "$work/lists/partial" "$work/src"
  suite=$(. /etc/os-release; echo "${VERSION_CODENAME:-bookworm}")
  deb_src_entries "$suite" >"$work/sources.list"
  if [[ ! -s "$work/sources.list" ]]; then
    echo "setup: no entry for $suite (component main) in the apt configuration" >&2
    exit 1
  fi
  apt_opts=(-o "APT::Sandbox::User=root" -o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
            -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache")
  mkdir -p "$work/cache/archives/partial"
  apt-get "${apt_opts[@]}" update -qq
  (cd "$work/src" && apt-get "${apt_opts[@]}" source --download-only arm-trusted-firmware >/dev/null)
  tarball=$(ls "$work"/src/arm-trusted-firmware_*.orig.tar.* | head -n1)
  mkdir -p "$work/x"
  tar -xf "$tarball" -C "$work/x" --wildcards '*/libfdt/*'
  top=$(ls "$work/x")
  rm -rf "$libfdt_dir"; mkdir -p "$libfdt_dir"
  cp "$work/x/$top"/lib/libfdt/*.c "$work/x/$top"/lib/libfdt/*.h "$libfdt_dir"/ 2>/dev/null || true
  cp "$work/x/$top"/include/lib/libfdt/*.h "$libfdt_dir"/
  rm -rf "$work"
  echo "setup: libfdt sources in $libfdt_dir"
fi

# liblzma's sources, for the target benchmark that counts its instructions beside ours
# (benchmarks/target). Taken from Debian's xz-utils source package through a private
# source list made from the machine's own apt sources (each "deb" entry as "deb-src");
# only src/ is kept.
fetch_xz_utils_source() {
  local dir="$cache/xz-utils"
  [[ -f "$dir/src/liblzma/api/lzma.h" ]] && return 0
  local work="$cache/apt-src-xz"
  rm -rf "$work"; mkdir -p "$work/lists/partial" "$work/parts" "$work/src" "$work/cache/archives/partial"
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$f" ]] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$work/parts/from-machine.list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$work/parts/$(basename "$f")"
  done
  local opts=(-o "APT::Sandbox::User=root" -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$work/parts"
              -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache")
  apt-get "${opts[@]}" update -qq || true
  (cd "$work/src" && apt-get "${opts[@]}" source --download-only xz-utils >/dev/null)
  local tarball
  tarball=$(ls "$work"/src/xz-utils_*.orig.tar.* | head -n1)
  mkdir -p "$work/x"
  tar -xf "$tarball" -C "$work/x"
  rm -rf "$dir"; mkdir -p "$dir"
  cp -r "$work/x/$(ls "$work/x")/src" "$dir/"
  rm -rf "$work"
  echo "setup: xz-utils sources in $dir"
}
fetch_xz_utils_source
