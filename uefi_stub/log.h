// Console output and the leveled log: every word the stub shows goes through here. Nothing
// here allocates memory, so out-of-memory failures can still be reported.
#pragma once

#include "lib/types.h"
#include "uefi_stub/uefi.h"

#pragma GCC visibility push(hidden)

// A line with a level is written only when its level is below this (signed): 7 at load,
// 4 after "quiet", 10 after the "efi" item "debug".
extern s32 log_threshold;

// Set by the exit code right before it calls ExitBootServices: from then on the console is
// gone, whether or not that call succeeds, and nothing more is written.
extern u8 console_closed;

// The stub's single call of ConOut->OutputString (text: NUL-terminated UTF-16). Returns its
// status; EFI_UNSUPPORTED, writing nothing, when the console is closed or missing.
EFI_STATUS out_utf16(const CHAR16 *text);

// UTF-8 text to the console as UTF-16, a carriage return before each line feed; a byte that
// is not valid UTF-8 shows as the ISO-8859-1 character of the same value.
void out_text(const char *text);

// One log line. The format may start with the byte 0x01 and a level digit "0"-"7" (written
// with the prefix "EFI stub: " when the level is below log_threshold) or 0x01 and "c" (no
// level); both bytes are dropped. At most 255 bytes of formatted text are written; a longer
// text is followed by the line "[Message truncated]\n". Returns 0 when the level holds the
// line back, -1 when the text was cut, else the formatted text's length (prefix excluded).
s32 stub_log(const char *format, ...);

// Level markers that begin log formats, e.g. stub_log(LOG_ERROR "Failed to ...\n"). (A
// literal "\x013" would be the single byte 0x13: the marker and the digit must be apart.)
#define LOG_ERROR "\x01" "3" "ERROR: "
#define LOG_WARNING "\x01" "4" "WARNING: "
#define LOG_INFO "\x01" "6"
#define LOG_DEBUG "\x01" "7" "DEBUG: "
#define LOG_NO_LEVEL "\x01" "c"

#pragma GCC visibility pop
