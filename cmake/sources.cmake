# Source lists shared by the host build and the ARM sub-build: one list, two compilers.
get_filename_component(ZALIX_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# Portable C++ of the decompressor (XZ decoder, arena, unpack driver, RAM-start check).
file(GLOB ZALIX_XZ_SOURCES CONFIGURE_DEPENDS "${ZALIX_ROOT}/decompressor/xz/*.cpp")
file(GLOB ZALIX_DECOMPRESSOR_CPP CONFIGURE_DEPENDS "${ZALIX_ROOT}/decompressor/*.cpp")
# halt.cpp is the real endless loop: host tests link a recording stand-in instead.
set(ZALIX_HALT_SOURCE "${ZALIX_ROOT}/decompressor/halt.cpp")
list(REMOVE_ITEM ZALIX_DECOMPRESSOR_CPP "${ZALIX_HALT_SOURCE}")
# Assembly of the decompressor: ARM only.
file(GLOB ZALIX_DECOMPRESSOR_ASM CONFIGURE_DEPENDS "${ZALIX_ROOT}/decompressor/*.S")
# The UEFI stub: its C++ is portable (also built for the -m32 host tests), its assembly ARM only.
file(GLOB ZALIX_UEFI_STUB_CPP CONFIGURE_DEPENDS "${ZALIX_ROOT}/uefi_stub/*.cpp"
     "${ZALIX_ROOT}/uefi_stub/services/*.cpp")
file(GLOB ZALIX_UEFI_STUB_ASM CONFIGURE_DEPENDS "${ZALIX_ROOT}/uefi_stub/*.S")
set(ZALIX_UEFI_STUB_SOURCES ${ZALIX_UEFI_STUB_ASM} ${ZALIX_UEFI_STUB_CPP})
# The freestanding C library routines (string.cpp) are ARM only: the host has its own C library.
# The other lib/ files are portable and go into the host builds too.
file(GLOB ZALIX_LIB_SOURCES CONFIGURE_DEPENDS "${ZALIX_ROOT}/lib/*.cpp")
set(ZALIX_LIB_STRING_SOURCE "${ZALIX_ROOT}/lib/string.cpp")
set(ZALIX_LIB_PORTABLE ${ZALIX_LIB_SOURCES})
list(REMOVE_ITEM ZALIX_LIB_PORTABLE "${ZALIX_LIB_STRING_SOURCE}")
# The stub reaches its data PC-relative only and keeps its few globals out of the bss, which
# the decompressor clears and owns.
set(ZALIX_UEFI_STUB_FLAGS -fvisibility=hidden -fno-zero-initialized-in-bss)
