// libFuzzer target for the UEFI stub's text paths: the input is used as raw load options
// (UTF-16 of any byte size, NULs, unpaired surrogates, over-long lines) through the
// command-line conversion, the tokenizer, the option parser and the display items; as 8-bit
// text through the number readers and the console output; and as a format string through the
// formatter and the log. A minimal system table stands in for the firmware: pool blocks of
// exactly the asked size from the host heap, and a console that checks every chunk it gets.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/number_reader.h"
#include "uefi_stub/command_line.h"
#include "tests/fuzz/fuzz_firmware.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/format.h"
#include "uefi_stub/log.h"
#include "uefi_stub/options.h"
#include "uefi_stub/services/display_option.h"

namespace {

// No measurement protocol: the load options are not measured.
EFI_STATUS EFIAPI fuzz_locate_protocol(const EFI_GUID *, VOID *, VOID **interface) {
    *interface = nullptr;
    return EFI_NOT_FOUND;
}

// A chunk holds at most 127 units before its NUL.
EFI_STATUS EFIAPI fuzz_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
    size_t n = 0;
    while (text[n]) ++n;
    if (n == 0 || n > 127) abort();
    return EFI_SUCCESS;
}

struct fuzz_firmware : fuzz::firmware {
    fuzz_firmware() {
        boot_services.LocateProtocol = fuzz_locate_protocol;
        con_out.OutputString = fuzz_output_string;
    }
};

using fuzz::check;
using fuzz::fail_allocations;
using fuzz::live_pool_blocks;

// The code point of the UTF-8 sequence at p, which must be valid and in its shortest form;
// p moves past it.
uint32_t decode_utf8(const unsigned char *&p) {
    const unsigned lead = *p++;
    if (lead < 0x80) return lead;
    const int more = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : 1;
    check(lead >= 0xc2 && lead <= 0xf4);
    uint32_t code = lead & (0x3f >> more);
    for (int i = 0; i < more; ++i, ++p) {
        check((*p & 0xc0) == 0x80);
        code = code << 6 | (*p & 0x3f);
    }
    static constexpr uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    check(code >= least[more] && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff));
    return code;
}

// The line holds, in order, the characters of the units (an unpaired surrogate as U+FFFD),
// and fills its block but for the 3 bytes counted for an unpaired high surrogate behind it.
void check_line_against_units(const char *line, s32 line_size, const uint8_t *data, size_t size) {
    const size_t units = size / 2;
    auto unit = [&](size_t i) -> uint32_t { return data[2 * i] | data[2 * i + 1] << 8; };
    const auto *p = reinterpret_cast<const unsigned char *>(line);
    size_t i = 0;
    while (*p) {
        const uint32_t code = decode_utf8(p);
        check(i < units);
        uint32_t want = unit(i++);
        if (want >= 0xd800 && want <= 0xdbff && i < units && unit(i) >= 0xdc00 && unit(i) <= 0xdfff)
            want = 0x10000 + ((want - 0xd800) << 10) + (unit(i++) - 0xdc00);
        else if (want >= 0xd800 && want <= 0xdfff)
            want = 0xfffd;
        check(code == want && code != 0 && code != '\n');
    }
    const size_t unused = static_cast<size_t>(line_size) - 1 - strlen(line);
    check(unused == 0 || (unused == 3 && i < units && unit(i) >= 0xd800 && unit(i) <= 0xdbff));
}

void command_line_paths(const uint8_t *data, size_t size) {
    // The options in a block of exactly their size: a read past LoadOptionsSize is caught.
    std::vector<uint8_t> options(data, data + size);
    EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
    loaded_image.LoadOptions = size ? options.data() : nullptr;
    loaded_image.LoadOptionsSize = static_cast<UINT32>(size);
    s32 line_size = -1;
    char *line = command_line_to_utf8(&loaded_image, &line_size);
    check(line != nullptr);
    check(line_size >= 1 && line_size <= static_cast<s32>(command_line_max));
    check(strlen(line) < static_cast<size_t>(line_size));
    check_line_against_units(line, line_size, data, size);

    log_threshold = 7;
    opt_noinitrd = skip_virtual_map = opt_pci_dma_off = opt_spare = 0;
    const std::vector<char> before(line, line + line_size);
    check(apply_command_line_options(line) == EFI_SUCCESS);
    check(memcmp(before.data(), line, line_size) == 0);
    check(log_threshold == 7 || log_threshold == 4 || log_threshold == 10);
    check(opt_noinitrd <= 1 && skip_virtual_map <= 1 && opt_pci_dma_off <= 1 && opt_spare == 0);
    check(display_request.request_kind <= request_list && display_request.pixel_order >= -1 &&
          display_request.pixel_order <= 1);

    // The tokenizer on its own, over a writable copy: every argument lies inside it.
    std::vector<char> copy(line, line + line_size);
    char *const first = copy.data();
    char *const last = first + line_size - 1;
    for (char *p = skip_blanks(first); *p;) {
        char *name;
        char *value;
        char *next = split_argument(p, &name, &value);
        check(next > p && next <= last);
        check(name >= first && name <= last && (!value || (value > name && value <= last)));
        p = next;
    }
    fuzz::free_pool(line);

    fail_allocations = true;
    check(command_line_to_utf8(&loaded_image, &line_size) == nullptr);
    check(apply_command_line_options("quiet") == EFI_OUT_OF_RESOURCES);
    fail_allocations = false;
}

void number_paths(const char *text, size_t length) {
    const char *end;
    for (u32 base : {0u, 2u, 8u, 10u, 16u, 36u, 256u, 1000u, 0x80000000u}) {
        text_to_u64(text, &end, base);
        check(end >= text && end <= text + length);
        text_to_long(text, &end, base);
        check(end >= text && end <= text + length);
    }
    parse_size_suffix(text, &end);
    check(end >= text && end <= text + length);
    s32 list[6];
    for (s32 n : {0, 1, 2, 6}) {
        end = read_int_list(text, n, list);
        check(end >= text && end <= text + length);
        check(n == 0 || (list[0] >= 0 && list[0] <= n - 1));
    }
}

// Every conversion's argument is the same pointer to text that is valid both as 8-bit and
// as UTF-16, so no format can make the formatter read something that is not there.
constexpr size_t max_conversions = 15;
const char16_t wide_argument[] = {0x0041, 0xd83d, 0xde00, 0x00e9, 0xd800, 0x0042, 0};

s32 format_with_arguments(char *buffer, u32 size, const char *format) {
    const void *a = wide_argument;
#define FOUR a, a, a, a
    return format_into(buffer, size, format, FOUR, FOUR, FOUR, FOUR, FOUR, FOUR, FOUR, FOUR, FOUR, FOUR, FOUR,
                       FOUR, FOUR, FOUR, FOUR, FOUR);
}

s32 log_with_arguments(const char *format) {
    const void *a = wide_argument;
    return stub_log(format, FOUR, FOUR, FOUR, FOUR, FOUR, FOUR, FOUR, FOUR, FOUR, FOUR, FOUR, FOUR, FOUR, FOUR,
                    FOUR, FOUR);
#undef FOUR
}

void format_paths(const uint8_t *data, size_t size) {
    if (size == 0) return;
    const u32 buffer_size = data[0];
    std::vector<char> format(data + 1, data + size);
    format.push_back('\0');
    size_t conversions = 0;
    for (char c : format) conversions += c == '%';
    if (conversions > max_conversions) return;

    std::vector<char> buffer(buffer_size + 16, '\x7e');
    const s32 length = format_with_arguments(buffer.data(), buffer_size, format.data());
    check(length >= 0);
    for (size_t i = buffer_size; i < buffer.size(); ++i) check(buffer[i] == '\x7e');
    if (buffer_size) {
        const size_t stored = strnlen(buffer.data(), buffer_size);
        check(stored < buffer_size && stored <= static_cast<size_t>(length));
        out_text(buffer.data());
    }
    log_threshold = 10;
    const s32 logged = log_with_arguments(format.data());
    check(logged >= -1 && logged <= 255);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzz_firmware firmware;
    console_closed = 0;
    command_line_paths(data, size);
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const size_t length = strlen(text.data());
    number_paths(text.data(), length);
    parse_display_option(text.data());
    out_text(text.data());
    format_paths(data, size);
    check(live_pool_blocks == 0);
    return 0;
}
