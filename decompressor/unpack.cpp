// The unpack driver: decodes the payload in one call straight into the kernel's place and
// turns the decoder's result into its fixed message.
#include "decompressor/unpack.h"

#include "decompressor/arena.h"
#include "decompressor/halt.h"
#include "decompressor/xz/xz_decoder.h"

extern "C" {

void run_unpacker(u32 dest, u32 arena_start_addr, u32 arena_end_addr) {
    arena_start = arena_start_addr;
    arena_end = arena_end_addr;
    boot_text_out("Uncompressing Zalix...");
    // Both are linker symbols: the size word is the last 4 bytes before payload_end.
    const uintptr_t start = reinterpret_cast<uintptr_t>(payload_start);
    const uintptr_t end = reinterpret_cast<uintptr_t>(payload_end);
    // The unpacked size bounds the output: a stream that would write more fails instead
    // of overwriting whatever lies above the kernel's place.
    const u8 *size_word = reinterpret_cast<const u8 *>(end - 4);
    const u32 out_size = size_word[0] | static_cast<u32>(size_word[1]) << 8 |
                         static_cast<u32>(size_word[2]) << 16 | static_cast<u32>(size_word[3]) << 24;
    const s32 r = unpack_xz_stream(payload_start, static_cast<u32>(end - start),
                                   reinterpret_cast<u8 *>(static_cast<uintptr_t>(dest)), out_size,
                                   halt_with_message);
    if (r != 0) halt_with_message("decompressor returned an error");
    boot_text_out(" done, booting the kernel.\n");
}

s32 unpack_xz_stream(const u8 *in, u32 in_size, u8 *out, u32 out_size, unpack_error_fn on_error) {
    crc32_table_build();
    stream_decoder_state *s = stream_decoder_create(single_call_mode, 0);
    if (!s) {
        on_error("XZ decompressor ran out of memory");
        return -1;
    }
    decode_buffers b{in, 0, in_size, out, 0, out_size};
    const decode_result ret = stream_decoder_run(s, &b);
    stream_decoder_release(s);
    switch (ret) {
    case decode_stream_end:
        return 0;
    case decode_out_of_memory:
        on_error("XZ decompressor ran out of memory");
        break;
    case decode_format_error:
        on_error("Input is not in the XZ format (wrong magic bytes)");
        break;
    case decode_options_error:
        on_error("Input was encoded with settings that are not supported by this XZ decoder");
        break;
    case decode_data_error:
    case decode_buffer_error:
        on_error("XZ-compressed data is corrupt");
        break;
    default:
        on_error("Bug in the XZ decompressor");
        break;
    }
    return -1;
}

}  // extern "C"
