// The random-seed table: up to three sources back to back in one pool block, installed for
// the kernel. Every failure only warns; an earlier stage's table stays unless it was merged.
#include "uefi_stub/services/entropy.h"

#include "lib/string.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/log.h"
#include "uefi_stub/memory.h"

namespace {

constexpr CHAR16 seed_variable[] = u"RandomSeed";

EFI_RNG_PROTOCOL *locate_rng(EFI_STATUS *status) {
    void *interface = nullptr;
    *status = locate_protocol(&EFI_RNG_PROTOCOL_GUID, &interface);
    return *status == EFI_SUCCESS ? static_cast<EFI_RNG_PROTOCOL *>(interface) : nullptr;
}

void warn_retaining(const void *previous) {
    if (previous) stub_log(LOG_WARNING "Retaining bootloader-supplied seed only");
}

}  // namespace

EFI_STATUS rng_fill(u32 length, u8 *buffer) {
    EFI_STATUS status;
    EFI_RNG_PROTOCOL *rng = locate_rng(&status);
    if (!rng) return status;
    return rng->GetRNG(rng, nullptr, length, buffer);
}

EFI_STATUS install_entropy_table() {
    EFI_STATUS status;
    EFI_RNG_PROTOCOL *rng = locate_rng(&status);
    const EFI_STATUS lookup_status = status;

    // Only the size matters here: it stays 0 when there is no such variable.
    UINTN probed = 0;
    runtime_services()->GetVariable(seed_variable, &ZALIX_ENTROPY_TABLE_GUID, nullptr, &probed,
                                    nullptr);
    const u32 variable_size = probed;
    if (!rng && variable_size == 0) return lookup_status;

    auto *previous = static_cast<entropy_table *>(lookup_config_table(ZALIX_ENTROPY_TABLE_GUID));
    // Read once: the length merged is the length wiped.
    const u32 previous_length = previous ? previous->seed_length : 0;
    const bool merge = previous && previous_length <= seed_merge_max;

    // Summed in 64 bits: a variable size that wraps 32 bits with the rest cannot be held by
    // any block, so it takes the allocation-failure road without asking the firmware.
    const u64 block_size = u64(sizeof(entropy_table)) + variable_size + (rng ? rng_seed_bytes : 0) +
                           (merge ? previous_length : 0);
    void *block = nullptr;
    status = block_size > 0xffffffffull
                 ? EFI_OUT_OF_RESOURCES
                 : boot_services()->AllocatePool(EfiACPIReclaimMemory, u32(block_size), &block);
    if (status != EFI_SUCCESS) {
        stub_log(LOG_WARNING "Failed to allocate memory for RNG seed.\n");
        warn_retaining(previous);
        return status;
    }
    auto *table = static_cast<entropy_table *>(block);

    u32 n = 0;
    if (rng) {
        status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, rng_seed_bytes, table->seed_bytes);
        if (status == EFI_UNSUPPORTED)
            status = rng->GetRNG(rng, nullptr, rng_seed_bytes, table->seed_bytes);
        if (status == EFI_SUCCESS) n = rng_seed_bytes;
    }
    if (variable_size > 0) {
        // The variable may have changed since the probe: a grown one does not fit and is
        // refused, a shrunk one counts only the bytes the read wrote. Only the bytes reserved
        // here are ever read, counted or cleared.
        UINTN size = variable_size;
        status = runtime_services()->GetVariable(seed_variable, &ZALIX_ENTROPY_TABLE_GUID, nullptr,
                                                 &size, table->seed_bytes + n);
        // Contents that cannot be deleted could reach a second boot's seed: not used.
        if (status == EFI_SUCCESS)
            status = runtime_services()->SetVariable(seed_variable, &ZALIX_ENTROPY_TABLE_GUID, 0,
                                                     0, nullptr);
        if (status == EFI_SUCCESS)
            n += size < variable_size ? u32(size) : variable_size;
        else
            memset(table->seed_bytes + n, 0, variable_size);
    }

    if (n > 0) {
        if (merge) {
            memcpy(table->seed_bytes + n, previous->seed_bytes, previous_length);
            n += previous_length;
        }
        table->seed_length = n;
        status = boot_services()->InstallConfigurationTable(&ZALIX_ENTROPY_TABLE_GUID, table);
        if (status == EFI_SUCCESS) {
            if (merge) {
                memset(previous->seed_bytes, 0, previous_length);
                boot_services()->FreePool(previous);
            }
            return EFI_SUCCESS;
        }
    }

    memset(block, 0, u32(block_size));
    boot_services()->FreePool(block);
    stub_log(LOG_WARNING "Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    warn_retaining(previous);
    return status;
}
