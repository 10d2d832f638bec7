// Host stand-in for decompressor/halt.h: every text handed to boot_text_out is recorded,
// and a halt leaves through a halt_exit exception carrying its message, so that a test can
// observe the stop that the image would loop in forever.
#pragma once

#include <string>
#include <vector>

namespace zalix_test {

struct halt_exit {
    std::string message;
};

// Forgets every recorded text and halt.
void halt_record_clear();
// Texts given to boot_text_out since the last clear, in order (a halt's three included).
const std::vector<std::string> &boot_texts();
// Messages given to halt_with_message since the last clear, in order.
const std::vector<std::string> &halt_messages();

// Runs f; true when a halt ended it, its message then in *message.
template <class F>
bool runs_until_halt(F &&f, std::string *message) {
    try {
        f();
    } catch (const halt_exit &h) {
        if (message) *message = h.message;
        return true;
    }
    return false;
}

}  // namespace zalix_test
