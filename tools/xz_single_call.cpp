// xz-single-call IN OUT [ROOM]: runs the decompressor's XZ decoder once, in
// single_call_mode, over the whole of IN, with exactly ROOM bytes of output (default: the
// uncompressed size that the stream's index declares), writes what it produced to OUT and
// prints the result's name as its last line. Exit status 0 only for decode_stream_end.
// A test tool: the output is one heap block of exactly ROOM bytes, so that a sanitizer
// build sees a write past the room.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "decompressor/xz/stream_decoder.h"
#include "decompressor/xz/xz_decoder.h"
#include "tests/support/low_memory.h"

namespace {

using bytes = std::vector<u8>;

u32 le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

// The sum of the uncompressed sizes in the index of the stream that starts at offset 0.
// Bytes after the stream (the image's size word, padding) are allowed: the footer is the
// last 12 bytes, ending at a multiple of 4, whose magic, CRC and index all check out.
std::optional<u64> declared_size(const bytes &b) {
    for (size_t end = b.size() & ~size_t{3}; end >= 12 + 12 + 8; end -= 4) {
        const u8 *f = b.data() + end - 12;
        if (f[10] != 'Y' || f[11] != 'Z' || crc32_update(f + 4, 6, 0) != le32(f)) continue;
        u64 index_size = (static_cast<u64>(le32(f + 4)) + 1) * 4;
        if (index_size + 24 > end) continue;
        size_t start = end - 12 - index_size, stop = end - 12 - 4;
        if (b[start] != 0 || crc32_update(b.data() + start, stop - start, 0) != le32(b.data() + stop)) continue;
        // The decoder's integer reader keeps its progress in these two fields only.
        stream_decoder_state v{};
        u32 pos = static_cast<u32>(start + 1);
        auto next = [&] { return read_varint(&v, b.data(), &pos, static_cast<u32>(stop)) == decode_stream_end; };
        if (!next()) continue;
        u64 count = v.integer_value, total = 0;
        bool ok = true;
        for (u64 i = 0; ok && i < count; ++i) {
            ok = next() && next();
            total += v.integer_value;
        }
        if (ok) return total;
    }
    return std::nullopt;
}

int usage() {
    std::fprintf(stderr, "usage: xz-single-call IN OUT [ROOM]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) return usage();
    crc32_table_build();  // declared_size reads CRCs with the decoder's crc32_update
    std::ifstream in_file(argv[1], std::ios::binary);
    if (!in_file) {
        std::fprintf(stderr, "xz-single-call: cannot read %s\n", argv[1]);
        return 2;
    }
    bytes in((std::istreambuf_iterator<char>(in_file)), std::istreambuf_iterator<char>());
    if (in.size() > UINT32_MAX) {
        std::fprintf(stderr, "xz-single-call: input larger than 4 GiB\n");
        return 2;
    }

    u64 room;
    if (argc == 4) {
        char *end;
        errno = 0;
        room = std::strtoull(argv[3], &end, 0);
        if (errno || *end || !*argv[3]) return usage();
    } else if (std::optional<u64> size = declared_size(in)) {
        room = *size;
    } else {
        std::fprintf(stderr, "xz-single-call: no stream index found in %s; give ROOM\n", argv[1]);
        return 2;
    }
    if (room > UINT32_MAX) {
        std::fprintf(stderr, "xz-single-call: output room above 4 GiB\n");
        return 2;
    }

    // The arena words hold 32-bit addresses, as on the target.
    zalix_test::host_arena arena(64 * 1024);

    std::unique_ptr<u8[]> input(new u8[in.size()]);
    std::copy(in.begin(), in.end(), input.get());
    std::unique_ptr<u8[]> output(new u8[room]);

    stream_decoder_state *s = stream_decoder_create(single_call_mode, 0);
    if (!s) {
        std::printf("decode_out_of_memory\n");
        return 1;
    }
    decode_buffers b{input.get(), 0, static_cast<u32>(in.size()), output.get(), 0, static_cast<u32>(room)};
    decode_result r = stream_decoder_run(s, &b);
    stream_decoder_release(s);

    std::ofstream out_file(argv[2], std::ios::binary | std::ios::trunc);
    out_file.write(reinterpret_cast<const char *>(output.get()), b.out_pos);
    if (!out_file) {
        std::fprintf(stderr, "xz-single-call: cannot write %s\n", argv[2]);
        return 2;
    }
    std::printf("in_pos %u of %u, out_pos %u of %llu\n", b.in_pos, b.in_size, b.out_pos,
                static_cast<unsigned long long>(room));
    std::printf("%s\n", decode_result_name(r));
    return r == decode_stream_end ? 0 : 1;
}
