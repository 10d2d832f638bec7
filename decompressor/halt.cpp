// The decompressor's final stops. There is no output device: boot_text_out reads each
// text and writes it nowhere, and the processor then branches to itself forever.
#include "decompressor/halt.h"

extern "C" {

void boot_text_out(const char *text) {
    // Volatile, so that the text is really read although nothing is done with it.
    const volatile char *p = text;
    while (*p) p++;
}

void halt_with_message(const char *text) {
    boot_text_out("\n\n");
    boot_text_out(text);
    boot_text_out("\n\n -- System halted");
    // An empty volatile statement keeps the loop: it leaves registers, masks and memory alone.
    for (;;) __asm__ volatile("");
}

void halt_divide_by_zero() { halt_with_message("Attempting division by 0!"); }

void halt_buffer_overflow(int) { halt_with_message("detected buffer overflow"); }

#if ZALIX_TARGET_ARM
// The run-time ABI's division routines call these when the divisor is 0.
int __aeabi_idiv0(int) { halt_divide_by_zero(); }
long long __aeabi_ldiv0(long long) { halt_divide_by_zero(); }
#endif

}  // extern "C"
