/*
 * The test loader's parameter block: little-endian words that the QEMU runner places
 * (with -device loader) BLOCK_BELOW_LOADER bytes below the loader's first byte. The
 * runner reads this file for the same numbers (tests/e2e/loader_block.py), so this is
 * the one place that defines them. Every field not written reads as 0.
 *
 * action BLOCK_ACTION_ENTER: enter the image at its first byte with
 *     r0 = BLOCK_R0, r1 = BLOCK_R1 if FLAG_SET_R1 else QEMU's r1,
 *     r2 = BLOCK_R2 if FLAG_SET_R2 else QEMU's r2 (the tree or the tag list).
 * action BLOCK_ACTION_UEFI_UNPACK: enter at image + BLOCK_ENTRY_OFFSET with
 *     r0 = BLOCK_R0 (the kernel address), r1 = BLOCK_R1 if FLAG_SET_R1 else QEMU's tree,
 *     r2 = BLOCK_R2 if FLAG_SET_R2 else the tree's total size read from its header.
 * The image runs from BLOCK_IMAGE, or from BLOCK_COPY_TO after a copy of
 * BLOCK_COPY_SIZE bytes (FLAG_COPY; overlapping ranges are fine).
 * BLOCK_MODE is the CPSR mode field to enter in (0: the mode QEMU started the loader
 * in); HYP only when started in HYP. FLAG_MMU_ON turns the MMU and caches on first:
 * the PL1 short-descriptor map, or in HYP mode the HYP long-descriptor map, both flat,
 * cacheable over [BLOCK_RAM_BASE, +BLOCK_RAM_SIZE) and device memory elsewhere.
 *
 * The loader first moves itself and the block to the top LOADER_HIGH_AREA bytes of RAM
 * (so images may be placed or copied over its load address); BLOCK_RAM_SIZE must not
 * be 0. A bad block ends in the endless loop loader_bad_block.
 */
#pragma once

#define BLOCK_BELOW_LOADER 0x1000
#define BLOCK_MAGIC_VALUE 0x52444c5a /* "ZLDR" */

#define BLOCK_MAGIC 0x00
#define BLOCK_ACTION 0x04
#define BLOCK_MODE 0x08
#define BLOCK_FLAGS 0x0c
#define BLOCK_IMAGE 0x10
#define BLOCK_COPY_TO 0x14
#define BLOCK_COPY_SIZE 0x18
#define BLOCK_R0 0x1c
#define BLOCK_R1 0x20
#define BLOCK_R2 0x24
#define BLOCK_ENTRY_OFFSET 0x28
#define BLOCK_RAM_BASE 0x2c
#define BLOCK_RAM_SIZE 0x30
#define BLOCK_SIZE 0x34

#define BLOCK_ACTION_ENTER 1
#define BLOCK_ACTION_UEFI_UNPACK 2

#define FLAG_SET_R1 0x1
#define FLAG_SET_R2 0x2
#define FLAG_COPY 0x4
#define FLAG_MMU_ON 0x8

/* The loader's area at the top of RAM: its moved code, the block, its stack and its
 * translation tables. */
#define LOADER_HIGH_AREA 0x20000
#define HIGH_CODE 0x0000     /* up to HIGH_BLOCK */
#define HIGH_BLOCK 0x7000
#define HIGH_STACK_TOP 0x8000
#define HIGH_PL1_TABLE 0x10000  /* 16 KB, 16 KB aligned */
#define HIGH_HYP_TABLE 0x14000  /* four 1 GB block entries */
