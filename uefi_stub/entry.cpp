// The EFI application's entry point and the common flow of the UEFI road. Every failure
// before the hand-off comes back here and goes to the firmware as a status, after the
// kernel's memory has been given back.
#include "uefi_stub/entry.h"

#include "uefi_stub/command_line.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/exit_boot.h"
#include "uefi_stub/fdt_handoff.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/kernel_placement.h"
#include "uefi_stub/log.h"
#include "uefi_stub/memory.h"
#include "uefi_stub/options.h"
#include "uefi_stub/services/event_log.h"
#include "uefi_stub/services/entropy.h"
#include "uefi_stub/services/graphics.h"
#include "uefi_stub/services/initrd.h"

namespace {

// The built-in option text applied when the command line is empty: it sets nothing.
constexpr char default_option_text[] = "";

}  // namespace

EFI_STATUS load_command_line(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char **command_line) {
    s32 size = 0;
    char *text = command_line_to_utf8(loaded_image, &size);
    if (!text) {
        stub_log(LOG_ERROR "getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }
    EFI_STATUS status = EFI_SUCCESS;
    if (text[0] == '\0') status = apply_command_line_options(default_option_text);
    if (status == EFI_SUCCESS && size > 0) status = apply_command_line_options(text);
    if (status != EFI_SUCCESS) {
        stub_log(LOG_ERROR "Failed to parse options\n");
        boot_services()->FreePool(text);
        return status;
    }
    *command_line = text;
    return EFI_SUCCESS;
}

u32 initrd_hard_limit(u32 image_address) {
    constexpr u32 reach = 0x20000000;
    const u32 base = image_address & ~0x3fffffu;
    return base > 0xffffffffu - reach ? 0xffffffffu : base + reach;
}

EFI_STATUS prepare_and_boot(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                            u32 image_address, char *command_line) {
    const EFI_STATUS cpu = record_entry_cpu_mode();
    if (cpu != EFI_SUCCESS) return cpu;

    // Only a graphics-output handle gets a framebuffer description; one that cannot be
    // made is withdrawn without a message.
    fb_description *description = nullptr;
    UINTN handles_size = 0;
    if (boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                      &handles_size, nullptr) == EFI_BUFFER_TOO_SMALL) {
        description = fb_description_alloc();
        if (description &&
            configure_display(description, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, handles_size) !=
                EFI_SUCCESS) {
            fb_description_free(description);
            description = nullptr;
        }
    }

    // Before the initrd, so that its measurement follows the copied log.
    capture_measure_log();

    fetch_initrd(loaded_image, 0xffffffff, initrd_hard_limit(image_address), nullptr);

    install_entropy_table();

    const auto *properties =
        static_cast<const EFI_RT_PROPERTIES_TABLE *>(lookup_config_table(EFI_RT_PROPERTIES_TABLE_GUID));
    if (properties &&
        !(properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP))
        skip_virtual_map = 1;

    void *block = nullptr;
    if (boot_services()->AllocatePool(EfiLoaderData, sizeof(reserved_list_head), &block) !=
        EFI_SUCCESS) {
        stub_log(LOG_ERROR "Failed to allocate memreserve entry!\n");
    } else {
        *static_cast<reserved_list_head *>(block) = reserved_list_head{0, 0, 0};
        if (boot_services()->InstallConfigurationTable(&ZALIX_RESERVED_LIST_GUID, block) !=
            EFI_SUCCESS)
            stub_log(LOG_ERROR "Failed to install memreserve config table!\n");
    }

    const EFI_STATUS status =
        hand_off_to_kernel(image_handle, loaded_image, image_address, command_line);
    // Withdrawing the description is no memory service: after a refused ExitBootServices it
    // stays installed, and its pool with it.
    if (!exit_boot_services_called()) fb_description_free(description);
    return status;
}

EFI_STATUS firmware_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
    firmware_system_table = system_table;
    if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) return EFI_INVALID_PARAMETER;

    void *interface = nullptr;
    EFI_STATUS status = handle_protocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
    if (status != EFI_SUCCESS) {
        stub_log(LOG_ERROR "Failed to get loaded image protocol\n");
        return status;
    }
    auto *loaded_image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface);

    char *command_line = nullptr;
    status = load_command_line(loaded_image, &command_line);
    if (status != EFI_SUCCESS) return status;

    stub_log(LOG_INFO "Booting Zalix Kernel...\n");

    u32 image_address = 0;
    u32 image_size = 0;
    u32 reserve_address = 0;
    u32 reserve_size = 0;
    status = reserve_kernel_region(&image_address, &image_size, &reserve_address, &reserve_size);
    if (status != EFI_SUCCESS) {
        stub_log(LOG_ERROR "Failed to relocate kernel\n");
        return status;
    }
    // What the decompressor uses beside the image (bss, stack, arena) and the firmware did
    // not allocate with it becomes ours too.
    u32 room_address = 0;
    u32 room_size = 0;
    status = claim_decompressor_room(loaded_image, image_address, reserve_address, reserve_size,
                                     &room_address, &room_size);
    if (status == EFI_SUCCESS)
        status = prepare_and_boot(image_handle, loaded_image, image_address, command_line);
    else
        stub_log(LOG_ERROR "Failed to relocate kernel\n");
    give_back_pages(image_size, image_address);
    give_back_pages(reserve_size, reserve_address);
    give_back_pages(room_size, room_address);
    return status;
}
