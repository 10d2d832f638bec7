// The processor-state record and the long-descriptor check of the UEFI road.
#include "uefi_stub/cpu_state.h"

#include "uefi_stub/firmware.h"
#include "uefi_stub/log.h"
#include "uefi_stub/memory.h"

cpu_mode_record *cpu_mode_record_ptr = nullptr;

#ifndef ZALIX_TARGET_ARM
cpu_register_values host_cpu_registers = {};
#endif

namespace {

bool in_hyp_mode(u32 cpsr) {
    return (cpsr & cpsr_mode_mask) == cpsr_mode_hyp;
}

// HSCTLR exists only to HYP mode; every other mode is governed by SCTLR.
u32 read_control_register(u32 cpsr) {
    return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr();
}

// ID_MMFR0[3:0] read as a signed 4-bit number: 5 and above name the long-descriptor format;
// values with bit 3 set are negative and so refused.
bool has_long_descriptor_format(u32 id_mmfr0) {
    const s32 vmsa = static_cast<s32>((id_mmfr0 & id_mmfr0_vmsa_mask) << 28) >> 28;
    return vmsa >= static_cast<s32>(id_mmfr0_vmsa_long_descriptor);
}

}  // namespace

EFI_STATUS record_entry_cpu_mode() {
    const u32 cpsr = read_cpsr();
    const u32 control = read_control_register(cpsr);
    stub_log(LOG_INFO "Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
             (control & control_mmu_enable) ? "en" : "dis");

    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(cpu_mode_record),
                                         reinterpret_cast<void **>(&cpu_mode_record_ptr));
    if (status != EFI_SUCCESS) {
        stub_log(LOG_ERROR "allocate_pool() failed\n");
        return status;
    }
    cpu_mode_record *record = cpu_mode_record_ptr;
    record->entry_cpsr = cpsr;
    record->entry_control = control;

    status = bs->InstallConfigurationTable(&ZALIX_CPU_MODE_GUID, record);
    if (status != EFI_SUCCESS) {
        stub_log(LOG_ERROR "install_configuration_table() failed\n");
        bs->FreePool(record);
        return status;
    }

    if (!has_long_descriptor_format(read_id_mmfr0())) {
        stub_log(LOG_ERROR "This LPAE kernel is not supported by your CPU\n");
        withdraw_config_table(ZALIX_CPU_MODE_GUID, record);
        return EFI_UNSUPPORTED;
    }
    return EFI_SUCCESS;
}

void record_exit_cpu_mode() {
    const u32 cpsr = read_cpsr();
    cpu_mode_record_ptr->exit_cpsr = cpsr;
    cpu_mode_record_ptr->exit_control = read_control_register(cpsr);
}
