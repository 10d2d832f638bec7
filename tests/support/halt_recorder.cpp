// Recording halts for the host: the image's halt_with_message loops forever, this one
// throws halt_exit after recording the same three texts.
#include "tests/support/halt_recorder.h"

#include "decompressor/halt.h"

namespace zalix_test {
namespace {
std::vector<std::string> recorded_texts;
std::vector<std::string> recorded_halts;
}  // namespace

void halt_record_clear() {
    recorded_texts.clear();
    recorded_halts.clear();
}

const std::vector<std::string> &boot_texts() { return recorded_texts; }
const std::vector<std::string> &halt_messages() { return recorded_halts; }

}  // namespace zalix_test

extern "C" {

void boot_text_out(const char *text) { zalix_test::recorded_texts.emplace_back(text); }

void halt_with_message(const char *text) {
    boot_text_out("\n\n");
    boot_text_out(text);
    boot_text_out("\n\n -- System halted");
    zalix_test::recorded_halts.emplace_back(text);
    throw zalix_test::halt_exit{text};
}

void halt_divide_by_zero() { halt_with_message("Attempting division by 0!"); }

void halt_buffer_overflow(int) { halt_with_message("detected buffer overflow"); }

}  // extern "C"
