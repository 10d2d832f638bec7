// Decoding speed of the project's XZ decoder against liblzma on the image's kind of
// payload: several MB of A32 code through the ARM filter and LZMA2 (CRC-32), decoded in one
// call straight into a buffer of the final size. Prints both throughputs and their ratio.
//
//   xz-bench [google benchmark flags]       the timed comparison
//   xz-bench --decode-once=ours|liblzma     one decode, for callgrind (see host_report.py)
#include <benchmark/benchmark.h>
#include <lzma.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "decompressor/arena.h"
#include "decompressor/xz/xz_decoder.h"
#include "tests/support/low_memory.h"

namespace {

using bytes = std::vector<u8>;

bytes read_file(const char *path) {
    std::ifstream f(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct bench_data {
    bytes stream, original;
    bytes out;
};

bench_data &data() {
    static bench_data d = [] {
        bench_data b;
        b.stream = read_file(ZALIX_BENCH_STREAM);
        b.original = read_file(ZALIX_BENCH_ORIGINAL);
        b.out.resize(b.original.size());
        return b;
    }();
    return d;
}

// The decoder's 64 KiB arena, below 4 GiB as its 32-bit words need.
void install_arena() {
    static const zalix_test::host_arena arena(64 * 1024);
    arena.install();
}

}  // namespace

// One decode each, as the boot does it: table, create, one run, release. Not inlined, so
// that callgrind can count exactly these.
extern "C" __attribute__((noinline)) bool zalix_bench_decode_ours(const u8 *in, u32 in_size, u8 *out, u32 out_size) {
    crc32_table_build();
    stream_decoder_state *s = stream_decoder_create(single_call_mode, 0);
    if (!s) return false;
    decode_buffers b{in, 0, in_size, out, 0, out_size};
    decode_result r = stream_decoder_run(s, &b);
    stream_decoder_release(s);
    return r == decode_stream_end && b.out_pos == out_size;
}

extern "C" __attribute__((noinline)) bool zalix_bench_decode_liblzma(const u8 *in, u32 in_size, u8 *out,
                                                                    u32 out_size) {
    u64 memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    return lzma_stream_buffer_decode(&memlimit, 0, nullptr, in, &in_pos, in_size, out, &out_pos, out_size) ==
               LZMA_OK &&
           out_pos == out_size;
}

namespace {

using decode_fn = bool (*)(const u8 *, u32, u8 *, u32);

bool decode_once(decode_fn f) {
    bench_data &d = data();
    install_arena();
    std::memset(d.out.data(), 0, d.out.size());
    return f(d.stream.data(), static_cast<u32>(d.stream.size()), d.out.data(), static_cast<u32>(d.out.size())) &&
           d.out == d.original;
}

void run(benchmark::State &state, decode_fn f) {
    bench_data &d = data();
    if (!decode_once(f)) {
        state.SkipWithError("the decoder does not reproduce the input");
        return;
    }
    for (auto _ : state) {
        install_arena();
        bool ok = f(d.stream.data(), static_cast<u32>(d.stream.size()), d.out.data(), static_cast<u32>(d.out.size()));
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.out.size()));
    state.counters["input_MB"] = static_cast<double>(d.stream.size()) / 1e6;
    state.counters["output_MB"] = static_cast<double>(d.out.size()) / 1e6;
}

void ours(benchmark::State &state) { run(state, zalix_bench_decode_ours); }
void liblzma(benchmark::State &state) { run(state, zalix_bench_decode_liblzma); }

BENCHMARK(ours)->Name("xz_single_call/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(liblzma)->Name("xz_single_call/liblzma")->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's throughput for the summary line: the median when repetitions
// give one, else the last run.
class throughput_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> mb_per_s;
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (r.error_occurred || it == r.counters.end()) continue;
            const std::string name = r.run_name.str();
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (median || (r.run_type == Run::RT_Iteration && !medians.count(name))) {
                mb_per_s[name] = it->second.value / 1e6;
                if (median) medians.insert(name);
            }
        }
    }

private:
    std::set<std::string> medians;
};

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--decode-once=", 14) == 0) {
            std::string which = argv[i] + 14;
            decode_fn f = which == "ours" ? zalix_bench_decode_ours
                          : which == "liblzma" ? zalix_bench_decode_liblzma
                                               : nullptr;
            if (!f) {
                std::fprintf(stderr, "--decode-once takes ours or liblzma\n");
                return 2;
            }
            bool ok = decode_once(f);
            std::printf("%s %zu %zu\n", ok ? "ok" : "FAILED", data().stream.size(), data().out.size());
            return ok ? 0 : 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    if (data().stream.empty() || data().original.empty()) {
        std::fprintf(stderr, "benchmark input missing: %s\n", ZALIX_BENCH_STREAM);
        return 2;
    }
    throughput_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto o = reporter.mb_per_s.find("xz_single_call/ours/real_time");
    auto l = reporter.mb_per_s.find("xz_single_call/liblzma/real_time");
    if (o != reporter.mb_per_s.end() && l != reporter.mb_per_s.end())
        std::printf("throughput (MB/s of output): ours %.1f, liblzma %.1f, ours/liblzma %.3f\n", o->second,
                    l->second, o->second / l->second);
    return 0;
}
