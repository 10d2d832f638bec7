// xz-single-call IN OUT [ROOM]: runs the decompressor's XZ decoder once, in
// single_call_mode, over the whole of IN, with exactly ROOM bytes of output (default: the
// uncompressed size that the stream's index declares), writes what it produced to OUT and
// prints the result's name as its last line. Exit status 0 only for decode_stream_end.
// A test tool: the output is one heap block of exactly ROOM bytes, so that a sanitizer
// build sees a write past the room.
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "decompressor/arena.h"
#include "decompressor/xz/xz_decoder.h"

namespace {

using bytes = std::vector<u8>;

u32 le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

// The format's own CRC-32, kept apart from the decoder's so that the tool does not take
// the decoder's word for the stream's layout.
u32 crc32_of(const u8 *p, size_t n) {
    u32 c = 0xFFFFFFFF;
    while (n--) {
        c ^= *p++;
        for (int k = 0; k < 8; ++k) c = c >> 1 ^ (0xEDB88320 & (0 - (c & 1)));
    }
    return ~c;
}

bool read_varint(const bytes &b, size_t &pos, size_t end, u64 &value) {
    value = 0;
    for (int shift = 0; shift < 63 && pos < end; shift += 7) {
        u8 c = b[pos++];
        value |= static_cast<u64>(c & 0x7F) << shift;
        if (!(c & 0x80)) return true;
    }
    return false;
}

// The sum of the uncompressed sizes in the index of the stream that starts at offset 0.
// Bytes after the stream (the image's size word, padding) are allowed: the footer is the
// last 12 bytes, ending at a multiple of 4, whose magic, CRC and index all check out.
std::optional<u64> declared_size(const bytes &b) {
    for (size_t end = b.size() & ~size_t{3}; end >= 12 + 12 + 8; end -= 4) {
        const u8 *f = b.data() + end - 12;
        if (f[10] != 'Y' || f[11] != 'Z' || crc32_of(f + 4, 6) != le32(f)) continue;
        u64 index_size = (static_cast<u64>(le32(f + 4)) + 1) * 4;
        if (index_size + 24 > end) continue;
        size_t start = end - 12 - index_size, stop = end - 12 - 4;
        if (b[start] != 0 || crc32_of(b.data() + start, stop - start) != le32(b.data() + stop)) continue;
        size_t pos = start + 1;
        u64 count, total = 0, unpadded, uncompressed;
        if (!read_varint(b, pos, stop, count)) continue;
        bool ok = true;
        for (u64 i = 0; ok && i < count; ++i) {
            ok = read_varint(b, pos, stop, unpadded) && read_varint(b, pos, stop, uncompressed);
            total += uncompressed;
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

    // The arena words hold 32-bit addresses, as on the target: map the 64 KiB below 4 GiB.
    constexpr size_t arena_size = 64 * 1024;
    void *arena = mmap(nullptr, arena_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (arena == MAP_FAILED) {
        std::perror("xz-single-call: mmap");
        return 2;
    }
    arena_start = static_cast<u32>(reinterpret_cast<uintptr_t>(arena));
    arena_end = arena_start + arena_size;
    arena_cursor = 0;
    arena_live_count = 0;

    std::unique_ptr<u8[]> input(new u8[in.size()]);
    std::copy(in.begin(), in.end(), input.get());
    std::unique_ptr<u8[]> output(new u8[room]);

    crc32_table_build();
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
