// The device tree handed to the kernel: chosen from "dtb=" files, the firmware's table or
// an empty tree, built in a fixed 2 MiB block, finished with the final memory map while
// boot services are left; then the runtime virtual map and the call into the decompressor.
#include "uefi_stub/fdt_handoff.h"

#include <libfdt.h>

#include "lib/string.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/exit_boot.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/log.h"
#include "uefi_stub/memory.h"
#include "uefi_stub/options.h"
#include "uefi_stub/services/option_files.h"
#include "uefi_stub/services/secure_boot.h"

namespace {

inline void *tree_at(u32 address) { return reinterpret_cast<void *>(static_cast<uintptr_t>(address)); }

// A u32 or u64 property value in the tree's big-endian byte order.
struct be32_value {
    u8 bytes[4];
    explicit be32_value(u32 v)
        : bytes{static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8),
                static_cast<u8>(v)} {}
};
struct be64_value {
    be32_value high, low;
    explicit be64_value(u32 v) : high(0), low(v) {}
};
static_assert(sizeof(be32_value) == 4 && sizeof(be64_value) == 8);

}  // namespace

u32 read_be32(const void *address) {
    const u8 *p = static_cast<const u8 *>(address);
    return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 |
           static_cast<u32>(p[2]) << 8 | p[3];
}

const void *find_firmware_tree(u32 *size) {
    const void *t = lookup_config_table(EFI_DTB_TABLE_GUID);
    if (!t) return nullptr;
    if (fdt_check_header(t) != 0) {
        stub_log(LOG_ERROR "Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size = read_be32(static_cast<const u8 *>(t) + 4);
    return t;
}

EFI_STATUS finalize_map_into_tree(memory_map_snapshot *snapshot, exit_context *context) {
    context->snapshot = snapshot;
    const EFI_STATUS planned = plan_runtime_mapping(
        reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(snapshot->descriptors), snapshot->map_size,
        snapshot->descriptor_size,
        context->runtime_map, context->runtime_map_bytes, &context->count);
    if (planned == EFI_LOAD_ERROR) return EFI_LOAD_ERROR;
    context->virtual_map_dropped = planned == EFI_BUFFER_TOO_SMALL;
    void *tree = tree_at(context->new_tree);
    const int node = fdt_path_offset(tree, "/chosen");
    if (node < 0) return EFI_LOAD_ERROR;
    const be64_value start(static_cast<u32>(reinterpret_cast<uintptr_t>(snapshot->descriptors)));
    const be32_value size(snapshot->map_size);
    const be32_value desc_size(snapshot->descriptor_size);
    const be32_value desc_ver(snapshot->descriptor_version);
    if (fdt_setprop_inplace(tree, node, "zalix,uefi-mmap-start", &start, sizeof start) != 0 ||
        fdt_setprop_inplace(tree, node, "zalix,uefi-mmap-size", &size, sizeof size) != 0 ||
        fdt_setprop_inplace(tree, node, "zalix,uefi-mmap-desc-size", &desc_size,
                            sizeof desc_size) != 0 ||
        fdt_setprop_inplace(tree, node, "zalix,uefi-mmap-desc-ver", &desc_ver,
                            sizeof desc_ver) != 0)
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

namespace {

// Copies the source (or creates an empty tree) into the block and writes /chosen. false:
// the tree cannot be built (the caller writes the common line).
bool build_tree(void *tree, const void *source, u32 source_size, const char *command_line) {
    if (source) {
        if (fdt_check_header(source) != 0) {
            stub_log(LOG_ERROR "Device Tree header not valid!\n");
            return false;
        }
        if (source_size != 0 && source_size < read_be32(static_cast<const u8 *>(source) + 4)) {
            stub_log(LOG_ERROR "Truncated device tree! foo!\n");
            return false;
        }
        if (fdt_open_into(source, tree, tree_buffer_bytes) != 0) return false;
    } else {
        if (fdt_create_empty_tree(tree, tree_buffer_bytes) != 0) return false;
        const int root = fdt_path_offset(tree, "/");
        const be32_value two(2);
        fdt_setprop(tree, root, "#address-cells", &two, sizeof two);
        fdt_setprop(tree, root, "#size-cells", &two, sizeof two);
    }

    for (int i = fdt_num_mem_rsv(tree) - 1; i >= 0; --i) fdt_del_mem_rsv(tree, i);

    int node = fdt_subnode_offset(tree, 0, "chosen");
    if (node < 0) node = fdt_add_subnode(tree, 0, "chosen");
    if (node < 0) return false;
    // Unchecked, a tree without room for the command line would hand the kernel the old
    // bootargs, or none.
    if (command_line && strlen(command_line) != 0 &&
        fdt_setprop(tree, node, "bootargs", command_line, static_cast<int>(strlen(command_line) + 1)) != 0)
        return false;
    // No offset is trusted across an edit of the tree: the node is looked up again.
    node = fdt_subnode_offset(tree, 0, "chosen");
    const be64_value system_table(
        static_cast<u32>(reinterpret_cast<uintptr_t>(firmware_system_table)));
    u8 placeholder[8];
    memset(placeholder, 0xff, sizeof placeholder);
    // The memory-map properties get their final lengths now: they are overwritten in
    // place at exit, when the tree must no longer change size.
    if (fdt_setprop(tree, node, "zalix,uefi-system-table", &system_table, sizeof system_table) != 0 ||
        fdt_setprop(tree, node, "zalix,uefi-mmap-start", placeholder, 8) != 0 ||
        fdt_setprop(tree, node, "zalix,uefi-mmap-size", placeholder, 4) != 0 ||
        fdt_setprop(tree, node, "zalix,uefi-mmap-desc-size", placeholder, 4) != 0 ||
        fdt_setprop(tree, node, "zalix,uefi-mmap-desc-ver", placeholder, 4) != 0)
        return false;
    fdt_pack(tree);
    return true;
}

}  // namespace

EFI_STATUS hand_off_to_kernel(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                              u32 image_address, const char *command_line) {
    exit_context context{};
    u32 probe_descriptor_size = 0;  // the copies use the final map's
    u32 descriptor_version = 0;
    if (!skip_virtual_map) {
        const EFI_STATUS status = alloc_runtime_map_buffer(
            &context.runtime_map, &context.runtime_map_bytes, &probe_descriptor_size, &descriptor_version);
        if (status != EFI_SUCCESS) {
            stub_log(LOG_ERROR "Unable to retrieve UEFI memory map.\n");
            stub_log(LOG_ERROR "Failed to update FDT and exit boot services\n");
            return status;
        }
    }

    u32 files_block = 0;  // "dtb=" block: ours to give back on failure
    u32 files_size = 0;
    const void *source = nullptr;
    u32 source_size = 0;
    u32 new_tree = 0;
    if (read_secure_boot_state() == sb_state_off) {
        const EFI_STATUS status = load_option_files(loaded_image, u"dtb=", 8, 0xffffffff,
                                                    0xffffffff, &files_block, &files_size);
        if (status != EFI_SUCCESS && status != EFI_NOT_READY) {
            stub_log(LOG_ERROR "Failed to load device tree!\n");
            goto common_tail;
        }
    } else if (command_line && strstr(command_line, "dtb=")) {
        stub_log(LOG_ERROR "Ignoring DTB from command line.\n");
    }

    if (files_block) {
        stub_log(LOG_INFO "Using DTB from command line\n");
        source = tree_at(files_block);
        source_size = files_size;
    } else {
        source = find_firmware_tree(&source_size);
        if (source)
            stub_log(LOG_INFO "Using DTB from configuration table\n");
        else
            stub_log(LOG_INFO "Generating empty DTB\n");
    }
    stub_log(LOG_INFO "Exiting boot services...\n");

    if (alloc_pages_under(tree_buffer_bytes, &new_tree, 0xffffffff) != EFI_SUCCESS) {
        stub_log(LOG_ERROR "Unable to allocate memory for new device tree.\n");
        goto common_tail;
    }
    if (!build_tree(tree_at(new_tree), source, source_size, command_line)) {
        stub_log(LOG_ERROR "Unable to construct new device tree.\n");
        give_back_pages(tree_buffer_bytes, new_tree);
        goto common_tail;
    }

    context.new_tree = new_tree;
    if (leave_boot_services(image_handle, &context, finalize_map_into_tree) != EFI_SUCCESS) {
        stub_log(LOG_ERROR "Exit boot services failed.\n");
        give_back_pages(tree_buffer_bytes, new_tree);
        goto common_tail;
    }

    // Boot services are gone: only runtime services, no console, nothing released.
    if (!skip_virtual_map && !context.virtual_map_dropped) {
        // The copies were made in steps of the final map's descriptor size, which need not
        // be the probe's.
        const u32 copy_size = context.snapshot->descriptor_size;
        const EFI_STATUS status = runtime_services()->SetVirtualAddressMap(
            context.count * copy_size, copy_size, descriptor_version, context.runtime_map);
        if (status != EFI_SUCCESS) {
            memory_map_snapshot *m = context.snapshot;
            for (u32 off = 0; m->descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && off < m->map_size;
                 off += m->descriptor_size) {
                auto *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(m->descriptors + off);
                if (d->Attribute & EFI_MEMORY_RUNTIME) d->VirtualStart = ~static_cast<u64>(0);
            }
        }
    }
    record_exit_cpu_mode();
    uefi_unpack_entry(image_address, new_tree, read_be32(static_cast<const u8 *>(tree_at(new_tree)) + 4));

common_tail:
    if (files_block) give_back_pages(files_size, files_block);
    if (context.runtime_map) boot_services()->FreePool(context.runtime_map);
    stub_log(LOG_ERROR "Failed to update FDT and exit boot services\n");
    return EFI_LOAD_ERROR;
}
