// make-xz-seed-corpus DIR: writes small streams of every shape the decoder accepts (and a
// few it refuses) into DIR, one file each, as the fuzzer's starting corpus.
#include <cstdio>
#include <fstream>
#include <string>

#include "xz_fixtures.h"

using namespace xzt;

namespace {

// Builds XZ streams from fixture data and writes each to its own file, varying the integrity
// check, the sizes given in block headers, the filter, the block count and the LZMA2 chunk types.
// Simple shapes come from this one-block helper or from payload_stream; main fills in a
// stream_spec by hand for the others. Every result passes through the put lambda, which counts the
// files written, and that count decides the exit status.
stream_layout one_block(bytes data, bool arm, u8 check = LZMA_CHECK_CRC32, header_sizes sizes = header_sizes::both) {
    stream_spec s;
    s.check = check;
    block_spec b;
    b.data = std::move(data);
    b.arm = arm;
    b.sizes = sizes;
    s.blocks = {b};
    return build_stream(s);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-xz-seed-corpus DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    int count = 0;
    auto put = [&](const char *name, const bytes &b) {
        std::ofstream f(dir + "/" + name + ".xz", std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
        // A file that cannot be opened or written adds 0, and the remaining seeds are still
        // attempted.
        count += f.good();
    };

    put("payload", payload_stream(a32_code(0, 3000)).bytes);
    // 4099 is 4096 + 3, so the code ends in the middle of a 4-byte instruction.
    put("payload_4k_plus_3", payload_stream(a32_code(3000, 4099), header_sizes::none).bytes);
    put("sizes_absent", one_block(a32_code(8000, 2000), true, LZMA_CHECK_CRC32, header_sizes::none).bytes);
    put("check_none", one_block(text_bytes(2000, 1), false, LZMA_CHECK_NONE).bytes);
    put("check_crc64", one_block(text_bytes(500, 2), false, LZMA_CHECK_CRC64).bytes);
    put("stored", one_block(random_bytes(700, 3), false).bytes);
    put("synthetic_bl", payload_stream(synthetic_a32(2048, 4)).bytes);
    put("no_blocks", build_stream(stream_spec{}).bytes);
    put("empty_block", one_block({}, true).bytes);
    {
        stream_spec s;
        block_spec a, b, c;
        a.data = a32_code(12000, 1200);
        a.arm = true;
        b.data = random_bytes(300, 5);
        b.sizes = header_sizes::uncompressed_only;
        c.data = text_bytes(900, 6);
        c.sizes = header_sizes::compressed_only;
        s.blocks = {a, b, c};
        put("three_blocks", build_stream(s).bytes);
    }
    {
        stream_spec s;
        block_spec b;
        b.data = text_bytes(6000, 7);
        // The 6000 bytes of text exceed this 4096-byte dictionary, so decoding has to go on after
        // the window has filled.
        b.dict_size = 4096;
        b.lc = 0;
        b.lp = 2;
        b.pb = 0;
        s.blocks = {b};
        put("small_dictionary_lp2", build_stream(s).bytes);
    }
    {
        stream_spec s;
        block_spec b;
        // An LZMA2 stored chunk: control 0x01 resets the dictionary, and the big-endian 00 03 is
        // the size minus one, so four bytes follow.
        bytes stored{0x01, 0x00, 0x03, 'a', 'b', 'c', 'd'};
        bytes lzma = lzma2_encode(text_bytes(1000, 8), false, 6, 4096, 0, 0, 2);
        // Turns the control byte's reset bits into 0xC0, new properties and state but no
        // dictionary reset, so abcd stays in the dictionary. The low five bits hold the top of the
        // uncompressed size and must be kept.
        lzma[0] = static_cast<u8>(0xC0 | (lzma[0] & 0x1F));
        b.lzma2 = stored;
        b.lzma2->insert(b.lzma2->end(), lzma.begin(), lzma.end());
        // data has to match what the hand-made chunks decode to: abcd, then the same 1000 bytes of
        // text.
        b.data = {'a', 'b', 'c', 'd'};
        bytes t = text_bytes(1000, 8);
        b.data.insert(b.data.end(), t.begin(), t.end());
        s.blocks = {b};
        put("stored_then_lzma", build_stream(s).bytes);
    }
    {
        stream_layout s = payload_stream(a32_code(20000, 1000));
        // Little-endian 0x3E8, which is 1000, the length of the code packed above; it lies behind
        // the end of the stream.
        s.bytes.insert(s.bytes.end(), {0xE8, 0x03, 0x00, 0x00});
        put("size_word_after", s.bytes);
    }
    std::printf("%d seed streams in %s\n", count, dir.c_str());
    // Fails only if not one file was written; a partial failure shows just in the printed count.
    return count ? 0 : 1;
}
