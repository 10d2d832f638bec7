// The decompressor's never-returning stops. There is no output device: texts go to
// boot_text_out, which reads and discards them, and the processor loops forever.
#pragma once

extern "C" {
void boot_text_out(const char *text);
[[noreturn]] void halt_with_message(const char *text);
[[noreturn]] void halt_divide_by_zero();
[[noreturn]] void halt_buffer_overflow(int code);
}
