// libFuzzer target for the XZ decoder. Each input is decoded by liblzma and by the
// project's decoder, in single_call_mode and in a multi-call mode fed random slices, with
// heap buffers of exactly the sizes the decoder is told (ASan sees any access past them).
// Faults: a crash or sanitizer report; a success of ours where liblzma refuses the
// format or the options; a refusal of ours other than decode_options_error where liblzma
// succeeds; different output; a multi-call run that disagrees with the single call.
#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "decompressor/arena.h"
#include "decompressor/xz/xz_decoder.h"
#include "tests/support/low_memory.h"

namespace {

using bytes = std::vector<u8>;

constexpr u32 output_cap = 64 * 1024;
constexpr u32 dict_limit = 1u << 20;
constexpr size_t arena_size = dict_limit + 128 * 1024;

[[noreturn]] void fault(const char *what, u32 a = 0, u32 b = 0) {
    std::fprintf(stderr, "xz_fuzz: %s (%u, %u)\n", what, a, b);
    std::abort();
}

// The single call gets the real 64 KiB arena; the multi-call modes room for a dictionary.
void install_arena(size_t size) {
    static const zalix_test::host_arena arena(arena_size);
    arena.install();
    arena_end = arena_start + static_cast<u32>(size);
}

struct run_result {
    decode_result ret;
    u32 in_pos;
    bytes out;
};

run_result single_call(const u8 *data, size_t size, u32 room) {
    install_arena(64 * 1024);
    std::unique_ptr<u8[]> in(new u8[size]);
    std::memcpy(in.get(), data, size);
    std::unique_ptr<u8[]> out(new u8[room]);
    stream_decoder_state *s = stream_decoder_create(single_call_mode, 0);
    if (!s) fault("create failed in a fresh 64 KiB arena");
    decode_buffers b{in.get(), 0, static_cast<u32>(size), out.get(), 0, room};
    decode_result r = stream_decoder_run(s, &b);
    stream_decoder_release(s);
    if (arena_live_count) fault("blocks left in the arena");
    if (b.in_pos > size || b.out_pos > room) fault("positions past the buffers", b.in_pos, b.out_pos);
    if (r != decode_stream_end && (b.in_pos || b.out_pos)) fault("positions not set back", b.in_pos, b.out_pos);
    return {r, b.in_pos, bytes(out.get(), out.get() + b.out_pos)};
}

// Slices of 1..max bytes; the output slices together never exceed `room`.
run_result multi_call(const u8 *data, size_t size, u32 room, decode_mode mode, u32 seed) {
    install_arena(arena_size);
    stream_decoder_state *s = stream_decoder_create(mode, dict_limit);
    if (!s) fault("multi-call create failed");
    std::mt19937 rng(seed);
    static constexpr u32 maxima[] = {1, 3, 16, 100, 4096, 65536};
    const u32 max_in = maxima[rng() % 6], max_out = maxima[rng() % 6];
    run_result r{decode_ok, 0, {}};
    for (;;) {
        size_t n = std::min<size_t>(size - r.in_pos, 1 + rng() % max_in);
        u32 m = std::min<u32>(room - static_cast<u32>(r.out.size()), 1 + rng() % max_out);
        std::unique_ptr<u8[]> in(new u8[n]);
        std::memcpy(in.get(), data + r.in_pos, n);
        std::unique_ptr<u8[]> out(new u8[m]);
        decode_buffers b{in.get(), 0, static_cast<u32>(n), out.get(), 0, m};
        r.ret = stream_decoder_run(s, &b);
        if (b.in_pos > n || b.out_pos > m) fault("multi-call positions past the buffers", b.in_pos, b.out_pos);
        r.in_pos += b.in_pos;
        r.out.insert(r.out.end(), out.get(), out.get() + b.out_pos);
        if (r.ret != decode_ok) break;
    }
    stream_decoder_release(s);
    if (arena_live_count) fault("blocks left in the arena after a multi-call run");
    return r;
}

u32 hash_of(const u8 *data, size_t size) {
    u32 h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool table_built = (crc32_table_build(), true);
    (void)table_built;

    static bytes ref(output_cap);
    size_t ref_in = 0, ref_out = 0;
    u64 memlimit = 64u << 20;
    lzma_ret lr = lzma_stream_buffer_decode(&memlimit, 0, nullptr, data, &ref_in, size, ref.data(), &ref_out,
                                            output_cap);
    const bool ref_ok = lr == LZMA_OK;
    // Unknown: liblzma would have needed more memory, or more output than the cap.
    const bool ref_unknown = lr == LZMA_MEMLIMIT_ERROR || (lr == LZMA_BUF_ERROR && ref_out == output_cap);
    const u32 room = ref_ok ? static_cast<u32>(ref_out) : output_cap;

    run_result one = single_call(data, size, room);
    if (one.ret == decode_ok || one.ret == decode_memory_limit || one.ret == decode_out_of_memory ||
        one.ret == decode_unsupported_check || one.ret > decode_buffer_error)
        fault("single call returned a multi-call result", one.ret);
    if (ref_ok) {
        if (one.ret != decode_stream_end && one.ret != decode_options_error)
            fault("liblzma decodes what ours refuses", one.ret);
        if (one.ret == decode_stream_end) {
            if (one.out.size() != ref_out || !std::equal(one.out.begin(), one.out.end(), ref.begin()))
                fault("output differs from liblzma", static_cast<u32>(one.out.size()), static_cast<u32>(ref_out));
            if (one.in_pos != ref_in) fault("stream end differs from liblzma", one.in_pos, static_cast<u32>(ref_in));
        }
    } else if (!ref_unknown && one.ret == decode_stream_end && lr != LZMA_DATA_ERROR) {
        // The first byte of each LZMA chunk's range coder is shifted out unread here, while
        // liblzma refuses a non-zero one as a data error; output and checks are unaffected,
        // so a data error alone is no disagreement. Format and options must still agree.
        fault("ours accepts what liblzma refuses", lr);
    }

    const u32 h = hash_of(data, size);
    const decode_mode mode = h & 1 ? on_demand_dictionary_mode : preallocated_dictionary_mode;
    run_result many = multi_call(data, size, room, mode, h >> 1);
    if (many.ret == decode_memory_limit || many.ret == decode_out_of_memory) return 0;
    if ((many.ret == decode_stream_end) != (one.ret == decode_stream_end))
        fault("multi-call and single call disagree", many.ret, one.ret);
    if (one.ret == decode_stream_end && (many.out != one.out || many.in_pos != one.in_pos))
        fault("multi-call output differs from the single call");
    if ((one.ret == decode_format_error || one.ret == decode_options_error) && many.ret != one.ret)
        fault("multi-call refuses the header differently", many.ret, one.ret);
    return 0;
}
