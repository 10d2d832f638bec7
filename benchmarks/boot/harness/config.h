/* config.h of liblzma's single-call decoder for the decode-count harness: the .xz
   decoder with LZMA2, the ARM branch filter and CRC-32 only, for a 32-bit ARM target
   without unaligned access. */
#define HAVE_STDBOOL_H 1
#define HAVE__BOOL 1
#define HAVE_STDINT_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_VISIBILITY 1
#define HAVE___BUILTIN_BSWAPXX 1
#define HAVE___BUILTIN_ASSUME_ALIGNED 1
#define HAVE_CHECK_CRC32 1
#define HAVE_DECODER_LZMA2 1
#define HAVE_DECODER_ARM 1
#define SIZEOF_SIZE_T 4
