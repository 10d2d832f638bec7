// The kernel command line from the load options (see command_line.h).
#include "uefi_stub/command_line.h"

#include "lib/char_class.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/format.h"
#include "uefi_stub/log.h"
#include "uefi_stub/services/measure.h"

namespace {

// The UTF-8 length of the line in the first `units` units of options, with the formatter's
// sizes of "%ls"; cut at the last blank outside quotes once it reaches command_line_max.
// Reads no unit at or past `units`.
u32 measure_line(const CHAR16 *options, u32 units) {
    u32 count = 0;
    u32 cut = 0;
    bool quoted = false;
    for (u32 i = 0; i < units;) {
        const u32 u = options[i];
        if (u < 0x80) {
            if (u == 0 || u == '\n') break;
            if (u == '"')
                quoted = !quoted;
            else if (!quoted && char_is_blank(static_cast<char>(u)))
                cut = count;
        }
        // As the last unit it is dropped: its partner lies beyond the options.
        if (is_high_surrogate(u) && i + 1 == units) break;
        const utf16_char c = read_utf16_char(reinterpret_cast<const u16 *>(options + i), units - i);
        i += c.units;
        count += c.bytes;
        if (count >= command_line_max) {
            stub_log(LOG_ERROR "Command line is too long: truncated to %d bytes\n", static_cast<s32>(cut));
            return cut;
        }
    }
    return count;
}

}  // namespace

raw_load_options load_options_of(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
    const auto *text = static_cast<const CHAR16 *>(loaded_image->LoadOptions);
    return {text, text ? loaded_image->LoadOptionsSize : 0};
}

char *command_line_to_utf8(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, s32 *size) {
    const raw_load_options raw = load_options_of(loaded_image);
    const CHAR16 *options = raw.text;
    // All the raw bytes, also those behind a NUL or the cut; a failure has warned already.
    if (raw.bytes != 0)
        extend_pcr_with_event(reinterpret_cast<uintptr_t>(options), raw.bytes, measured_load_options);
    const u32 count = measure_line(options, raw.bytes / 2);

    char *line = nullptr;
    if (boot_services()->AllocatePool(EfiLoaderData, count + 1, reinterpret_cast<VOID **>(&line)) != EFI_SUCCESS)
        return nullptr;
    // The precision in bytes stops the conversion in front of whatever ended the count, so
    // no unit behind it is read.
    format_into(line, count + 1, "%.*ls", static_cast<s32>(count), options);
    *size = static_cast<s32>(count + 1);
    return line;
}

void load_options_hook(VOID **load_options, UINT32 *load_options_size) {
    (void)load_options;
    (void)load_options_size;
}
