// The .xz stream framing: stream header, block headers, block data through the filter
// chain or LZMA2, block checks, the index and the stream footer, with every validation in
// the order that decides which result a broken header reports.
#include "decompressor/arena.h"
#include "decompressor/xz/stream_decoder.h"

#if ZALIX_TARGET_ARM
#include "decompressor/image_header.h"

namespace {
// Decoding runs as a resumable state machine: stream_decoder_run calls run_steps, which loops over
// s->step until input or output runs short, a check fails or the footer is verified. Headers and
// footer collect in header_buffer before they are parsed, while block data goes straight from the
// caller's buffers through lzma2_decode or filter_chain_run. Finished blocks feed block_digest and
// index records feed index_digest, so the two lists can be compared without storing any sizes per
// block. The steps share bit_position, running_crc and count_start, so a step must leave them
// ready for the next user.
constexpr u32 arena_block(u32 size) { return (size + 7) & ~7u; }
}  // namespace
// Sizes are rounded up to a multiple of eight before they are added, so 13 bytes count as 16. A
// state structure that outgrows the arena stops the ARM build here instead of failing in
// arena_alloc at run time.
static_assert(arena_block(sizeof(stream_decoder_state)) + arena_block(sizeof(filter_state)) +
                      arena_block(sizeof(lzma2_state)) <=
                  UNPACK_ARENA_SIZE,
              "the single-call decoder's three blocks must fit the arena");
#endif

namespace {

constexpr u8 stream_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr u8 lzma2_filter_id = 0x21;
constexpr u32 check_crc32 = 1;
constexpr u8 block_flag_two_filters = 0x01;
constexpr u8 block_flag_unsupported = 0x3E;  // three or four filters, or reserved bits
constexpr u8 block_flag_compressed_size = 0x40;
constexpr u8 block_flag_uncompressed_size = 0x80;

// Reading byte by byte works at any alignment. The casts come before the shifts because a top byte
// of 0x80 or more, shifted by 24 as an int, would not fit an int.
inline u32 read_le32(const u8 *p) {
    return p[0] | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

inline void put_le64(u8 *p, u64 v) {
    const u32 lo = static_cast<u32>(v), hi = static_cast<u32>(v >> 32);
    for (u32 i = 0; i < 4; i++) {
        p[i] = static_cast<u8>(lo >> (8 * i));
        p[4 + i] = static_cast<u8>(hi >> (8 * i));
    }
}

// ORs a 7-bit group into a 64-bit value at a shift of 0 to 56, in 32-bit halves (no
// variable 64-bit shift, which the ARM image would need a library helper for).
inline u64 or_group(u64 value, u32 group, u32 shift) {
    u32 lo = static_cast<u32>(value), hi = static_cast<u32>(value >> 32);
    if (shift < 32) {
        lo |= group << shift;
        // A 7-bit group crosses the halves only when shift + 7 exceeds 32, which for multiples of
        // 7 means shift 28. Group 0x7F then puts four bits into lo (0xF0000000) and three into hi
        // (7). The test also keeps out shift 0, where a shift by 32 would be undefined.
        if (shift > 25) hi |= group >> (32 - shift);
    } else {
        hi |= group << (shift - 32);
    }
    return static_cast<u64>(hi) << 32 | lo;
}

// Feeds one block or one index record into a digest: the sums, then the CRC-32 over the
// record's own bytes, laid out the same way for both digests.
void size_digest_update(size_digest *d, u64 unpadded, u64 uncompressed) {
    d->unpadded += unpadded;
    d->uncompressed += uncompressed;
    // Eight bytes per sum plus four of the previous CRC. Chaining the CRC makes the digest depend
    // on the order of the records, which the sums alone would not show.
    u8 bytes[20];
    put_le64(bytes, d->unpadded);
    put_le64(bytes + 8, d->uncompressed);
    for (u32 i = 0; i < 4; i++) bytes[16 + i] = static_cast<u8>(d->crc >> (8 * i));
    d->crc = crc32_update(bytes, sizeof(bytes), d->crc);
}

// Compares input bytes with the running CRC, least significant byte first. True once all
// four matched; *result is decode_data_error on a mismatch, decode_ok when input ran out.
bool compare_crc(stream_decoder_state *s, decode_buffers *b, decode_result *result) {
    while (s->bit_position < 32) {
        if (b->in_pos == b->in_size) {
            *result = decode_ok;
            return false;
        }
        // The byte is consumed before the result is known. bit_position selects the CRC byte to
        // compare, 8 meaning bits 8 to 15, and keeps its value if the input ends between two
        // bytes.
        if (b->in[b->in_pos++] != static_cast<u8>(s->running_crc >> s->bit_position)) {
            *result = decode_data_error;
            return false;
        }
        s->bit_position += 8;
    }
    // The next block or the index accumulates its CRC from zero, and read_varint takes a
    // bit_position of zero as the start of a new integer.
    s->running_crc = 0;
    s->bit_position = 0;
    return true;
}

// Index bytes taken since count start go into the index size and the running CRC.
void fold_index_bytes(stream_decoder_state *s, decode_buffers *b) {
    // This must run before a return from the index steps, because stream_decoder_run moves
    // count_start to the new input position on the next call and unfolded bytes would be lost.
    const u32 n = b->in_pos - s->count_start;
    s->index_size += n;
    s->running_crc = crc32_update(b->in + s->count_start, n, s->running_crc);
    s->count_start = b->in_pos;
}

// The order separates three cases: wrong magic is a format error, a damaged header fails its CRC
// as a data error, and intact flags that this decoder does not handle are an options error. Only
// check types 0 and 1 pass.
decode_result check_stream_header(stream_decoder_state *s) {
    const u8 *h = s->header_buffer;
    for (u32 i = 0; i < sizeof(stream_magic); i++)
        if (h[i] != stream_magic[i]) return decode_format_error;
    if (crc32_update(h + 6, 2, 0) != read_le32(h + 8)) return decode_data_error;
    if (h[6] != 0) return decode_options_error;
    if (h[7] > 15) return decode_options_error;
    s->check_type = h[7];
    if (s->check_type > check_crc32) return decode_options_error;
    return decode_ok;
}

// Expects the whole header in header_buffer, size byte first and CRC last. An 8-byte header gives
// end = 4: the flags leave pos at 2, the LZMA2 id and property size take it to 4, and the missing
// property byte is then a data error.
decode_result parse_block_header(stream_decoder_state *s) {
    const u8 *h = s->header_buffer;
    u32 end = s->header_size - 4;
    if (crc32_update(h, end, 0) != read_le32(h + end)) return decode_data_error;
    const u8 flags = h[1];
    u32 pos = 2;
    if (flags & block_flag_unsupported) return decode_options_error;
    s->header_compressed = size_unknown;
    if (flags & block_flag_compressed_size) {
        // The header is complete, so decode_ok, meaning the integer ran into the end, is as much
        // an error as a malformed integer.
        if (read_varint(s, h, &pos, end) != decode_stream_end) return decode_data_error;
        s->header_compressed = s->integer_value;
    }
    s->header_uncompressed = size_unknown;
    if (flags & block_flag_uncompressed_size) {
        if (read_varint(s, h, &pos, end) != decode_stream_end) return decode_data_error;
        s->header_uncompressed = s->integer_value;
    }
    s->filter_active = (flags & block_flag_two_filters) != 0;
    if (s->filter_active) {
        if (end - pos < 2) return decode_options_error;
        if (filter_state_reset(s->filter, h[pos++]) != decode_ok) return decode_options_error;
        // The property size must be zero. A filter that carries properties is refused as an
        // unsupported option, not as damage.
        if (h[pos++] != 0) return decode_options_error;
    }
    if (end - pos < 2) return decode_data_error;
    if (h[pos] != lzma2_filter_id || h[pos + 1] != 1) return decode_options_error;
    pos += 2;
    if (pos == end) return decode_data_error;
    const decode_result r = lzma2_state_reset(s->lzma2, h[pos++]);
    if (r != decode_ok) return r;
    // The rest is padding. The CRC has already matched, so a nonzero byte here is reported as an
    // option rather than as corruption.
    for (; pos < end; pos++)
        if (h[pos] != 0) return decode_options_error;
    s->block_compressed = 0;
    s->block_uncompressed = 0;
    return decode_ok;
}

// The stored size is compared with the index size in units of four bytes, leaving out the index
// CRC: an index of 8 bytes before its CRC must be stored as 2. The flags must repeat the check
// type from the stream header.
decode_result check_stream_footer(stream_decoder_state *s) {
    const u8 *f = s->header_buffer;
    if (f[10] != 'Y' || f[11] != 'Z') return decode_data_error;
    if (crc32_update(f + 4, 6, 0) != read_le32(f)) return decode_data_error;
    if (static_cast<u64>(read_le32(f + 4)) != s->index_size >> 2) return decode_data_error;
    if (f[8] != 0) return decode_data_error;
    if (f[9] != s->check_type) return decode_data_error;
    return decode_stream_end;
}

// Runs the stream steps until one needs more input (decode_ok), fails, or the footer is
// verified (decode_stream_end).
decode_result run_steps(stream_decoder_state *s, decode_buffers *b) {
    decode_result r;
    for (;;) {
        switch (s->step) {
        case read_stream_header:
            if (!gather_header_bytes(s, b)) return decode_ok;
            r = check_stream_header(s);
            if (r != decode_ok) return r;
            s->step = await_block_or_index;
            break;

        case await_block_or_index:
            if (b->in_pos == b->in_size) return decode_ok;
            if (b->in[b->in_pos] != 0) {
                // The size byte is only peeked at, so that gather_header_bytes stores it as h[0],
                // where the header CRC covers it. A value of 2 means 12 bytes, and 255 the largest
                // header, 1024 bytes.
                s->header_size = s->header_target = (static_cast<u32>(b->in[b->in_pos]) + 1) * 4;
                s->header_fill = 0;
                s->step = read_block_header;
            } else {
                // The zero byte that marks the index is consumed, but count_start stays on it so
                // that it enters the index size and CRC.
                s->count_start = b->in_pos++;
                s->step = read_index_records;
            }
            break;

        case read_block_header:
            if (!gather_header_bytes(s, b)) return decode_ok;
            r = parse_block_header(s);
            if (r != decode_ok) return r;
            s->step = decode_block_data;
            break;

        case decode_block_data: {
            s->count_start = b->in_pos;
            s->output_start = b->out_pos;
            r = s->filter_active ? filter_chain_run(s->filter, s->lzma2, b) : lzma2_decode(s->lzma2, b);
            const u32 produced = b->out_pos - s->output_start;
            s->block_compressed += b->in_pos - s->count_start;
            s->block_uncompressed += produced;
            // Tested on each pass, before r is looked at, so a block that outgrows its declared
            // sizes is stopped without waiting for its end.
            if (s->block_compressed > s->header_compressed ||
                s->block_uncompressed > s->header_uncompressed)
                return decode_data_error;
            // The CRC covers the final output, after any filter, and grows by whatever this pass
            // produced.
            if (s->check_type == check_crc32)
                s->running_crc = crc32_update(b->out + s->output_start, produced, s->running_crc);
            if (r != decode_stream_end) return r;
            if (s->header_compressed != size_unknown && s->header_compressed != s->block_compressed)
                return decode_data_error;
            if (s->header_uncompressed != size_unknown &&
                s->header_uncompressed != s->block_uncompressed)
                return decode_data_error;
            // The unpadded size must be taken before skip_block_alignment changes
            // block_compressed. A 12-byte header, 50 compressed bytes and a CRC-32 give 66,
            // although two alignment bytes follow the data.
            size_digest_update(&s->block_digest,
                               s->header_size + s->block_compressed + (s->check_type == check_crc32 ? 4 : 0),
                               s->block_uncompressed);
            s->block_count++;
            s->step = skip_block_alignment;
            break;
        }

        case skip_block_alignment:
            // The header length is a multiple of four, so the compressed count alone decides the
            // padding. Counting the zero bytes lets the loop resume after a call that ran out of
            // input.
            while (s->block_compressed & 3) {
                if (b->in_pos == b->in_size) return decode_ok;
                if (b->in[b->in_pos++] != 0) return decode_data_error;
                s->block_compressed++;
            }
            s->step = verify_block_check;
            break;

        case verify_block_check:
            if (s->check_type == check_crc32 && !compare_crc(s, b, &r)) return r;
            s->step = await_block_or_index;
            break;

        case read_index_records:
            // index_step 0 forces the record count to be read once. With a count of zero the loop
            // then ends without reading a record.
            while (s->records_left != 0 || s->index_step == 0) {
                r = read_varint(s, b->in, &b->in_pos, b->in_size);
                if (r != decode_stream_end) {
                    fold_index_bytes(s, b);
                    return r;
                }
                switch (s->index_step) {
                case 0:
                    s->records_left = s->integer_value;
                    // Refusing a wrong count at once bounds the loop by the number of blocks
                    // really decoded.
                    if (s->records_left != s->block_count) return decode_data_error;
                    s->index_step = 1;
                    break;
                case 1:
                    s->index_digest.unpadded += s->integer_value;
                    s->index_step = 2;
                    break;
                default:
                    // The unpadded size was already added in step 1, hence the 0. The CRC
                    // therefore runs once per record over both new sums, just as it does for a
                    // block.
                    size_digest_update(&s->index_digest, 0, s->integer_value);
                    s->records_left--;
                    s->index_step = 1;
                    break;
                }
            }
            s->step = skip_index_alignment;
            break;

        case skip_index_alignment:
            // Bytes taken in this call are not yet in index_size, so they are added for the test.
            // An index of 5 bytes needs three zero bytes to reach 8.
            while ((s->index_size + (b->in_pos - s->count_start)) & 3) {
                if (b->in_pos == b->in_size) {
                    fold_index_bytes(s, b);
                    return decode_ok;
                }
                if (b->in[b->in_pos++] != 0) return decode_data_error;
            }
            // Folding here completes the CRC before verify_index_crc reads the stored value, which
            // must not be part of it.
            fold_index_bytes(s, b);
            if (s->block_digest.unpadded != s->index_digest.unpadded ||
                s->block_digest.uncompressed != s->index_digest.uncompressed ||
                s->block_digest.crc != s->index_digest.crc)
                return decode_data_error;
            s->step = verify_index_crc;
            break;

        case verify_index_crc:
            if (!compare_crc(s, b, &r)) return r;
            // The last block header may have left another target. header_fill is already zero from
            // the previous gather.
            s->header_target = 12;
            s->step = read_stream_footer;
            break;

        case read_stream_footer:
            if (!gather_header_bytes(s, b)) return decode_ok;
            return check_stream_footer(s);

        default:
            return decode_data_error;
        }
    }
}

}  // namespace

// Returns decode_stream_end for a complete integer and decode_ok when the bytes run out, keeping
// the partial value and bit_position for the next call. The lowest seven bits come first: 0x96
// 0x01 gives 22 + (1 << 7) = 150.
decode_result read_varint(stream_decoder_state *s, const u8 *bytes, u32 *position, u32 size) {
    if (s->bit_position == 0) s->integer_value = 0;
    while (*position < size) {
        const u32 byte = bytes[(*position)++];
        s->integer_value = or_group(s->integer_value, byte & 0x7F, s->bit_position);
        if (byte < 0x80) {
            // A final zero byte adds nothing, so it would be a longer spelling of the same number.
            // A single zero byte is the valid value 0.
            if (byte == 0 && s->bit_position != 0) return decode_data_error;
            s->bit_position = 0;
            return decode_stream_end;
        }
        s->bit_position += 7;
        // Nine bytes carry 63 bits. A ninth byte that still announces another one is an error.
        if (s->bit_position == 63) return decode_data_error;
    }
    return decode_ok;
}

// Copies no more than the target still lacks, so following bytes stay in the input. False means
// that more input is needed; the fill level survives until then. On completion the fill returns to
// zero, but the target stays, so a step that needs another length must set it.
bool gather_header_bytes(stream_decoder_state *s, decode_buffers *b) {
    u32 n = b->in_size - b->in_pos;
    if (n > s->header_target - s->header_fill) n = s->header_target - s->header_fill;
    if (n) __builtin_memcpy(s->header_buffer + s->header_fill, b->in + b->in_pos, n);
    b->in_pos += n;
    s->header_fill += n;
    if (s->header_fill < s->header_target) return false;
    s->header_fill = 0;
    return true;
}

extern "C" {

// Returns null for an unknown mode or when an allocation fails, after giving back what was already
// allocated.
stream_decoder_state *stream_decoder_create(decode_mode mode, u32 dict_limit) {
    if (mode > on_demand_dictionary_mode) return nullptr;
    auto *s = static_cast<stream_decoder_state *>(arena_alloc(sizeof(stream_decoder_state)));
    if (!s) return nullptr;
    s->mode = mode;
    s->filter = filter_state_create(mode == single_call_mode);
    if (!s->filter) {
        arena_release(s);
        return nullptr;
    }
    s->lzma2 = lzma2_state_create(mode, dict_limit);
    if (!s->lzma2) {
        arena_release(s->filter);
        arena_release(s);
        return nullptr;
    }
    stream_decoder_reset(s);
    return s;
}

// Leaves the mode, filter and LZMA2 state alone; parse_block_header resets the latter two as a
// block needs them. The target of 12 is the stream header: six magic bytes, two flag bytes and a
// CRC.
void stream_decoder_reset(stream_decoder_state *s) {
    s->step = read_stream_header;
    s->bit_position = 0;
    s->integer_value = 0;
    s->running_crc = 0;
    s->allow_buffer_error = false;
    s->header_compressed = size_unknown;
    s->header_uncompressed = size_unknown;
    s->header_size = 0;
    s->block_compressed = 0;
    s->block_uncompressed = 0;
    s->block_count = 0;
    __builtin_memset(&s->block_digest, 0, sizeof(s->block_digest));
    s->index_step = 0;
    s->index_size = 0;
    s->records_left = 0;
    __builtin_memset(&s->index_digest, 0, sizeof(s->index_digest));
    s->header_fill = 0;
    s->header_target = 12;
    s->filter_active = false;
}

decode_result stream_decoder_run(stream_decoder_state *s, decode_buffers *b) {
    if (s->mode == single_call_mode) stream_decoder_reset(s);
    const u32 in_start = b->in_pos;
    const u32 out_start = b->out_pos;
    s->count_start = b->in_pos;
    decode_result r = run_steps(s, b);

    if (s->mode == single_call_mode) {
        // There is no later call to continue in. If all input was used, the stream is truncated;
        // if some is left, the output space was what ran out.
        if (r == decode_ok) r = b->in_pos == b->in_size ? decode_data_error : decode_buffer_error;
        if (r != decode_stream_end) {
            // A failed single call puts both positions back, so the caller sees nothing consumed
            // or produced, though the output buffer may have been written to.
            b->in_pos = in_start;
            b->out_pos = out_start;
        }
        return r;
    }
    if (r == decode_ok) {
        // The first call without progress still returns decode_ok, and a second one in a row
        // returns decode_buffer_error. Any progress clears the flag, so one empty call is
        // tolerated but a caller looping without new buffers is stopped.
        if (b->in_pos == in_start && b->out_pos == out_start) {
            r = s->allow_buffer_error ? decode_buffer_error : decode_ok;
            s->allow_buffer_error = true;
        } else {
            s->allow_buffer_error = false;
        }
        return r;
    }
    s->allow_buffer_error = false;
    return r;
}

void stream_decoder_release(stream_decoder_state *s) {
    if (!s) return;
    lzma2_state_release(s->lzma2);
    arena_release(s->filter);
    arena_release(s);
}

}  // extern "C"

// Walks past one terminator per step, so the texts must stay in the numeric order of the results.
// Values above decode_buffer_error are clamped to the last text, which keeps the walk inside the
// array.
const char *decode_result_name(u32 result) {
    // One block of texts rather than a table of pointers: position independent as it is.
    static const char names[] =
        "decode_ok\0decode_stream_end\0decode_unsupported_check\0decode_out_of_memory\0"
        "decode_memory_limit\0decode_format_error\0decode_options_error\0decode_data_error\0"
        "decode_buffer_error\0decode_unknown_result";
    const char *p = names;
    if (result > decode_buffer_error) result = decode_buffer_error + 1;
    for (; result; result--)
        while (*p++) {
        }
    return p;
}
