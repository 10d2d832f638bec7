/* Fixed words of the image header and its information table, shared by the header's
 * assembly and the C++ code. Everything else in the header is computed at link time. */
#pragma once

#define IMAGE_MAGIC 0x016f2818
#define IMAGE_BYTE_ORDER_WORD 0x04030201
#define IMAGE_TABLE_MAGIC 0x45454545
#define IMAGE_PE_HEADER_OFFSET 0x40
#define IMAGE_CODE_OFFSET 0x1000

#define KLSZ_TAG 0x5a534c4b /* "KLSZ" in memory order */
#define KERNEL_LOAD_OFFSET 0x8000
#define UNPACK_ARENA_SIZE 0x10000
#define BOOT_STACK_SIZE 0x1000
#define SECTION_MAP_SIZE 0x4000
#define WRITABLE_DATA_FILE_SIZE 0x200

#define PE_MACHINE_ARM 0x01c2
#define PE_SUBSYSTEM_EFI_APPLICATION 10
