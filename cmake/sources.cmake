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
file(GLOB ZALIX_UEFI_STUB_SOURCES CONFIGURE_DEPENDS "${ZALIX_ROOT}/uefi_stub/*.S" "${ZALIX_ROOT}/uefi_stub/*.cpp")
# Freestanding C library routines: ARM only (the host has its own C library).
file(GLOB ZALIX_LIB_SOURCES CONFIGURE_DEPENDS "${ZALIX_ROOT}/lib/*.cpp")
