// The Secure Boot state: "SecureBoot", then "SetupMode", then the shim's "MokSBStateRT".
#include "uefi_stub/services/secure_boot.h"

#include "uefi_stub/firmware.h"
#include "uefi_stub/log.h"
#include "uefi_stub/uefi.h"

namespace {

// Each variable is read as one byte: a longer "SecureBoot" is an unreadable state, a longer
// "SetupMode" or "MokSBStateRT" simply does not turn Secure Boot off.
EFI_STATUS read_byte_variable(const CHAR16 *name, const EFI_GUID *vendor, u32 *attributes,
                              u8 *value) {
    UINTN size = 1;
    return runtime_services()->GetVariable(name, vendor, attributes, &size, value);
}

}  // namespace

sb_state read_secure_boot_state() {
    u8 secure_boot = 0;
    EFI_STATUS status = read_byte_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return sb_state_off;
    if (status != EFI_SUCCESS) {
        stub_log("\0013ERROR: Could not determine UEFI Secure Boot status.\n");
        return sb_state_unknown;
    }

    u8 setup_mode = 0;
    read_byte_variable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1)
        return sb_state_off;

    // The shim's volatile answer counts; a non-volatile one could have been planted.
    u32 attributes = 0;
    u8 mok_state = 0;
    status = read_byte_variable(u"MokSBStateRT", &MOK_VENDOR_GUID, &attributes, &mok_state);
    if (status == EFI_SUCCESS && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1)
        return sb_state_off;

    stub_log("\0016UEFI Secure Boot is enabled.\n");
    return sb_state_on;
}
