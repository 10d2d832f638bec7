// The decode-count harness: decodes each payload that the driver (decode_icount.py) placed
// in memory with this project's decoder and with liblzma's single-call decoder in two
// builds, counting the instructions of each decode with PMU event 0x08 (exact under QEMU's
// -icount shift=0), and checks every output's CRC-32 against the original's. One line per
// decode goes out through semihosting; the driver turns the lines into the table.
//
// Given a table of test cases instead (tests/xz/target_cases.py), it decodes each with
// this project's decoder only, the room being the entry's size, and reports the result,
// the end positions and the CRC-32 of the output, for comparison with the host build.
//
// All three decoders are compiled with the image's flags and call the image's own memory
// routines (lib/string.cpp); liblzma's allocations come from a bump heap.
#include "decompressor/arena.h"
#include "decompressor/xz/xz_decoder.h"

extern "C" {
u32 semihost_call(u32 op, const void *argument);
int harness_main();
void *malloc(size_t size);
void *calloc(size_t count, size_t size);
void free(void *block);
void *memset(void *dst, int c, size_t n);
// liblzma's lzma_stream_buffer_decode, renamed in each build (harness/CMakeLists.txt).
int lzma_same_flags_stream_buffer_decode(u64 *memlimit, u32 flags, const void *allocator, const u8 *in,
                                         size_t *in_pos, size_t in_size, u8 *out, size_t *out_pos,
                                         size_t out_size);
int lzma_usual_stream_buffer_decode(u64 *memlimit, u32 flags, const void *allocator, const u8 *in,
                                    size_t *in_pos, size_t in_size, u8 *out, size_t *out_pos, size_t out_size);
}

namespace {

// Where the driver puts the payload table and where the harness decodes to (virt RAM).
constexpr u32 table_address = 0x41000000;
constexpr u32 output_address = 0x4C000000;
constexpr u32 output_room = 0x04000000;
constexpr u32 heap_start = 0x50000000;
constexpr u32 heap_end = 0x7F000000;
constexpr u32 table_magic = 0x5458425A;   // "ZBXT": payloads to count
constexpr u32 cases_magic = 0x5658425A;   // "ZBXV": test cases to decode
constexpr u32 semihost_write0 = 0x04;

struct payload_entry {
    char name[16];
    u32 stream_address;
    u32 stream_size;
    u32 original_size;
    u32 original_crc;
};
static_assert(sizeof(payload_entry) == 32, "payload entry layout shared with decode_icount.py");

struct payload_table {
    u32 magic;
    u32 count;
    payload_entry entries[];
};

alignas(8) u8 arena_block[64 * 1024];
u32 heap_cursor;
u32 check_table[256];

void put(const char *text) { semihost_call(semihost_write0, text); }

void put_u32(u32 v) {
    char digits[12];
    char *p = digits + sizeof(digits) - 1;
    *p = 0;
    do *--p = static_cast<char>('0' + v % 10);
    while (v /= 10);
    put(p);
}

// The harness's own CRC-32 (bitwise table), independent of the decoders' routines.
u32 check_crc(const u8 *p, u32 n) {
    u32 c = ~0u;
    while (n--) c = check_table[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

void pmu_start() {
    asm volatile(
        "mcr p15, 0, %0, c9, c12, 5\n\t"   // PMSELR: counter 0
        "mcr p15, 0, %1, c9, c13, 1\n\t"   // PMXEVTYPER: instructions architecturally executed
        "mcr p15, 0, %2, c9, c12, 1\n\t"   // PMCNTENSET: counter 0
        "mcr p15, 0, %3, c9, c12, 0\n\t"   // PMCR: enable, reset the event counters
        "isb"
        :
        : "r"(0), "r"(0x08), "r"(1), "r"(3)
        : "memory");
}

inline u32 pmu_count() {
    u32 v;
    asm volatile("mcr p15, 0, %1, c9, c12, 5\n\tisb\n\tmrc p15, 0, %0, c9, c13, 2" : "=r"(v) : "r"(0) : "memory");
    return v;
}

// Counter 0's overflow flag, cleared on reading.
bool pmu_overflowed() {
    u32 v;
    asm volatile("mrc p15, 0, %0, c9, c12, 3" : "=r"(v));
    asm volatile("mcr p15, 0, %0, c9, c12, 3" : : "r"(1u));
    return v & 1;
}

// One decode as the boot makes it: table, create, one run, release.
__attribute__((noinline)) decode_result decode_ours_into(decode_buffers &b) {
    arena_start = reinterpret_cast<u32>(arena_block);
    arena_end = arena_start + sizeof(arena_block);
    crc32_table_build();
    stream_decoder_state *s = stream_decoder_create(single_call_mode, 0);
    if (!s) return decode_out_of_memory;
    const decode_result r = stream_decoder_run(s, &b);
    stream_decoder_release(s);
    return r;
}

bool decode_ours(const u8 *in, u32 in_size, u8 *out, u32 out_size) {
    decode_buffers b{in, 0, in_size, out, 0, out_size};
    return decode_ours_into(b) == decode_stream_end && b.out_pos == out_size && arena_live_count == 0;
}

template <int (*decode)(u64 *, u32, const void *, const u8 *, size_t *, size_t, u8 *, size_t *, size_t)>
__attribute__((noinline)) bool decode_liblzma(const u8 *in, u32 in_size, u8 *out, u32 out_size) {
    u64 memlimit = ~0ull;
    size_t in_pos = 0, out_pos = 0;
    return decode(&memlimit, 0, nullptr, in, &in_pos, in_size, out, &out_pos, out_size) == 0 && out_pos == out_size;
}

struct decoder {
    const char *name;
    bool (*decode)(const u8 *, u32, u8 *, u32);
};

constexpr decoder decoders[] = {
    {"ours", decode_ours},
    {"liblzma-same-flags", decode_liblzma<lzma_same_flags_stream_buffer_decode>},
    {"liblzma-usual", decode_liblzma<lzma_usual_stream_buffer_decode>},
};

}  // namespace

extern "C" {

void *malloc(size_t size) {
    const u32 p = (heap_cursor + 15) & ~15u;
    if (size > heap_end - p) return nullptr;
    heap_cursor = p + size;
    return reinterpret_cast<void *>(p);
}

void *calloc(size_t count, size_t size) {
    if (size && count > 0xFFFFFFFFu / size) return nullptr;
    void *p = malloc(count * size);
    if (p) memset(p, 0, count * size);
    return p;
}

void free(void *) {}

// Prints "row PAYLOAD DECODER INSTRUCTIONS OUTPUT_BYTES ok|FAILED" per decode; returns 0
// when every decode reproduced its original.
int harness_main() {
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        check_table[i] = c;
    }
    const auto *table = reinterpret_cast<const payload_table *>(table_address);
    u8 *out = reinterpret_cast<u8 *>(output_address);
    if (table->magic == cases_magic) {
        // "case INDEX RESULT IN_POS OUT_POS CRC ARENA_LIVE" per case.
        for (u32 i = 0; i < table->count; i++) {
            const payload_entry &e = table->entries[i];
            if (e.original_size > output_room) {
                put("error case room too large\n");
                return 1;
            }
            memset(out, 0xA5, e.original_size);
            decode_buffers b{reinterpret_cast<const u8 *>(e.stream_address), 0, e.stream_size, out, 0,
                             e.original_size};
            const decode_result r = decode_ours_into(b);
            const u32 fields[] = {i, r, b.in_pos, b.out_pos, check_crc(out, b.out_pos), arena_live_count};
            put("case");
            for (u32 f : fields) {
                put(" ");
                put_u32(f);
            }
            put("\n");
        }
        return 0;
    }
    if (table->magic != table_magic) {
        put("error no payload table\n");
        return 1;
    }
    pmu_start();
    int failures = 0;
    for (u32 i = 0; i < table->count; i++) {
        const payload_entry &e = table->entries[i];
        if (e.original_size > output_room) {
            put("error payload too large\n");
            return 1;
        }
        for (const decoder &d : decoders) {
            memset(out, 0xA5, e.original_size);
            heap_cursor = heap_start;
            pmu_overflowed();
            const u32 before = pmu_count();
            const bool decoded =
                d.decode(reinterpret_cast<const u8 *>(e.stream_address), e.stream_size, out, e.original_size);
            const u32 count = pmu_count() - before;
            const bool ok = decoded && !pmu_overflowed() && check_crc(out, e.original_size) == e.original_crc;
            failures += !ok;
            put("row ");
            put(e.name);
            put(" ");
            put(d.name);
            put(" ");
            put_u32(count);
            put(" ");
            put_u32(e.original_size);
            put(ok ? " ok\n" : " FAILED\n");
        }
    }
    return failures != 0;
}

}  // extern "C"
