// The stub's command-line options and the tokenizer (see options.h).
#include "uefi_stub/options.h"

#include "lib/char_class.h"
#include "lib/string.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/log.h"
#include "uefi_stub/services/display_option.h"

u8 opt_noinitrd = 0;
u8 skip_virtual_map = 0;
u8 opt_pci_dma_off = 0;
u8 opt_spare = 0;

namespace {

constexpr s32 quiet_log_threshold = 4;
constexpr s32 debug_log_threshold = 10;
// The only "video" value the stub reads; the display items follow it.
constexpr char video_prefix[] = "efifb:";

// The items are tested in this fixed order, whatever their order in the list, so that
// "no_disable_early_pci_dma" wins over "disable_early_pci_dma".
void apply_efi_items(const char *list) {
    if (list_has_item(list, "novamap")) skip_virtual_map = 1;
    opt_spare = 0;
    if (list_has_item(list, "disable_early_pci_dma")) opt_pci_dma_off = 1;
    if (list_has_item(list, "no_disable_early_pci_dma")) opt_pci_dma_off = 0;
    if (list_has_item(list, "debug")) log_threshold = debug_log_threshold;
}

void apply_argument(const char *name, const char *value) {
    if (strcmp(name, "quiet") == 0)
        log_threshold = quiet_log_threshold;
    else if (strcmp(name, "noinitrd") == 0)
        opt_noinitrd = 1;
    else if (strcmp(name, "efi") == 0 && value)
        apply_efi_items(value);
    else if (strcmp(name, "video") == 0 && value && begins_with(value, video_prefix))
        parse_display_option(value + sizeof video_prefix - 1);
    // "nokaslr" and the efi item "nochunk" are accepted and change nothing; every other
    // argument is the kernel's.
}

}  // namespace

EFI_STATUS apply_command_line_options(const char *line) {
    if (!line) return EFI_SUCCESS;
    const u32 length = static_cast<u32>(strnlen(line, option_copy_max));
    char *copy = nullptr;
    const EFI_STATUS status =
        boot_services()->AllocatePool(EfiLoaderData, length + 1, reinterpret_cast<VOID **>(&copy));
    if (status != EFI_SUCCESS) return status;
    memcpy(copy, line, length);
    copy[length] = '\0';

    for (char *p = skip_blanks(copy); *p;) {
        char *name;
        char *value;
        p = split_argument(p, &name, &value);
        // "--" ends the stub's part of the line; "--=..." is an ordinary argument.
        if (!value && strcmp(name, "--") == 0) break;
        apply_argument(name, value);
    }
    boot_services()->FreePool(copy);
    return EFI_SUCCESS;
}

char *split_argument(char *p, char **name, char **value) {
    const bool quoted_start = *p == '"';
    char *const start = quoted_start ? p + 1 : p;
    bool in_quotes = quoted_start;
    u32 separator = 0;  // 0: none (an "=" at index 0 belongs to the name)
    u32 n = 0;
    for (; start[n] && (in_quotes || !char_is_blank(start[n])); ++n) {
        if (start[n] == '=' && separator == 0 && n > 0) separator = n;
        if (start[n] == '"') in_quotes = !in_quotes;
    }
    const bool ended_at_blank = start[n] != '\0';

    *name = start;
    *value = nullptr;
    if (separator) {
        start[separator] = '\0';
        char *v = start + separator + 1;
        if (*v == '"') {
            ++v;
            if (start[n - 1] == '"') start[n - 1] = '\0';
        }
        *value = v;
    }
    if (quoted_start && n > 0 && start[n - 1] == '"') start[n - 1] = '\0';

    char *next = start + n;
    if (ended_at_blank) *next++ = '\0';
    return skip_blanks(next);
}

char *skip_blanks(char *p) {
    while (char_is_blank(*p)) ++p;
    return p;
}

const char *skip_blanks(const char *p) {
    while (char_is_blank(*p)) ++p;
    return p;
}

s32 list_has_item(const char *list, const char *item) {
    const size_t length = strlen(item);
    for (const char *element = list; *element;) {
        if (strncmp(element, item, length) == 0 && (element[length] == ',' || element[length] == '\0')) return 1;
        while (*element && *element != ',') ++element;
        if (*element == ',') ++element;
    }
    return 0;
}

s32 spare_efi_flag_unset() { return (opt_spare & 1) ^ 1; }
