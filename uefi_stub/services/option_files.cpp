// The option files loader: every file named by one load option, from its own volume or the
// image's, concatenated into one block of pages that grows as the files come.
#include "uefi_stub/services/option_files.h"

#include "lib/string.h"
#include "uefi_stub/command_line.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/log.h"
#include "uefi_stub/memory.h"

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *path_from_text_proto = nullptr;

namespace {

// EFI_FILE_INFO's fixed part; the name is built behind it and GetInfo answers into the
// same record.
constexpr u32 file_info_fixed_bytes = 0x50;
constexpr u32 file_info_record_bytes = file_info_fixed_bytes + path_units_max * 2;
static_assert(file_info_record_bytes == 0x250);
static_assert(offsetof(EFI_FILE_INFO, FileName) == file_info_fixed_bytes);

// The highest total whose page multiple still fits 32 bits.
constexpr u32 total_bytes_max = 0xfffff000;

constexpr u32 path_node_header_bytes = sizeof(EFI_DEVICE_PATH_PROTOCOL);

inline u32 page_multiple(u32 bytes) {
    return bytes == 0 ? 0 : ((bytes - 1) | 0xfff) + 1;
}

inline u16 node_length(const EFI_DEVICE_PATH_PROTOCOL *node) {
    return static_cast<u16>(node->Length[0] | (node->Length[1] << 8));
}

// Copies one file name from `text`, after `i` separators have been skipped: it ends at a NUL,
// a line feed or a space (consumed, not copied), at the end of the text, or after
// path_units_max - 1 units (the next unit stays). Returns the index after the name.
s32 copy_name(const CHAR16 *text, s32 i, s32 length, CHAR16 *name) {
    const s32 start = i;
    u32 n = 0;
    while (i != start + static_cast<s32>(path_units_max - 1) && i < length) {
        CHAR16 unit = text[i++];
        if (unit == 0 || unit == u'\n' || unit == u' ')
            break;
        name[n++] = unit;
    }
    name[n] = 0;
    return i;
}

// A name of nothing but separators, or of nothing, would open the volume's root directory.
bool names_no_file(const CHAR16 *name) {
    while (*name == u'\\')
        ++name;
    return *name == 0;
}

// Opens the volume that a device-path name lies on and replaces the name by the path's file
// part. EFI_NOT_FOUND and EFI_UNSUPPORTED ask the caller to fall back to the image's volume.
EFI_STATUS open_path_volume(EFI_BOOT_SERVICES *bs, CHAR16 *name, EFI_FILE_PROTOCOL **volume) {
    if (!path_from_text_proto) {
        void *interface = nullptr;
        if (locate_protocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &interface) != EFI_SUCCESS)
            return EFI_UNSUPPORTED;
        path_from_text_proto = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *>(interface);
    }
    EFI_DEVICE_PATH_PROTOCOL *path = path_from_text_proto->ConvertTextToDevicePath(name);
    EFI_HANDLE handle = nullptr;
    if (bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &handle) != EFI_SUCCESS)
        return EFI_NOT_FOUND;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *file_system = nullptr;
    if (handle_protocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                        reinterpret_cast<void **>(&file_system)) != EFI_SUCCESS)
        return EFI_NOT_FOUND;

    // A node shorter than its own header has no name to take.
    const u16 length = node_length(path);
    if (path->Type != MEDIA_DEVICE_PATH || path->SubType != MEDIA_FILEPATH_DP ||
        length < path_node_header_bytes) {
        stub_log("\0014WARNING: Unexpected device path node type: (%x, %x)\n", path->Type,
                 path->SubType);
        return EFI_LOAD_ERROR;
    }
    u32 bytes = length - path_node_header_bytes;
    if (bytes > path_units_max * 2)
        bytes = path_units_max * 2;
    memcpy(name, reinterpret_cast<const u8 *>(path) + path_node_header_bytes, bytes);
    // The node's name need not carry its NUL within the field.
    u32 units = bytes / 2;
    if (units > path_units_max - 1)
        units = path_units_max - 1;
    name[units] = 0;

    EFI_STATUS status = file_system->OpenVolume(file_system, volume);
    if (status != EFI_SUCCESS)
        stub_log("\0013ERROR: Failed to open volume\n");
    return status;
}

EFI_STATUS open_image_volume(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, EFI_FILE_PROTOCOL **volume) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *file_system = nullptr;
    EFI_STATUS status = handle_protocol(loaded_image->DeviceHandle,
                                        &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                        reinterpret_cast<void **>(&file_system));
    if (status != EFI_SUCCESS) {
        stub_log("\0013ERROR: Failed to handle fs_proto\n");
        return status;
    }
    status = file_system->OpenVolume(file_system, volume);
    if (status != EFI_SUCCESS)
        stub_log("\0013ERROR: Failed to open volume\n");
    return status;
}

// Makes the block hold new_total bytes, keeping the first `total`.
EFI_STATUS grow_block(u32 *block, u32 total, u32 new_total, u32 soft_limit, u32 hard_limit) {
    if (page_multiple(new_total) <= page_multiple(total))
        return EFI_SUCCESS;
    u32 new_block = 0;
    EFI_STATUS status;
    if (soft_limit < hard_limit) {
        status = alloc_pages_under(new_total, &new_block, soft_limit);
        if (status == EFI_OUT_OF_RESOURCES)
            status = alloc_pages_under(new_total, &new_block, hard_limit);
    } else {
        status = alloc_pages_under(new_total, &new_block, hard_limit);
    }
    if (status != EFI_SUCCESS)
        return status;
    if (*block) {
        memcpy(reinterpret_cast<void *>(new_block), reinterpret_cast<const void *>(*block), total);
        give_back_pages(total, *block);
    }
    *block = new_block;
    return EFI_SUCCESS;
}

// Reads `size` bytes of the file to `position`. Every successful Read must make progress
// and stay within what was asked, else the file is cut short and the load fails.
EFI_STATUS read_whole(EFI_FILE_PROTOCOL *file, u8 *position, u32 size) {
    u32 remaining = size;
    while (remaining != 0) {
        UINTN n = remaining;
        EFI_STATUS status = file->Read(file, &n, position);
        if (status != EFI_SUCCESS)
            return status;
        if (n == 0 || n > remaining)
            return EFI_LOAD_ERROR;
        position += n;
        remaining -= n;
    }
    return EFI_SUCCESS;
}

// Appends one open file to the block. On a failed read *total already counts the file, so
// that the caller gives back every page of the block.
EFI_STATUS load_one_file(EFI_FILE_PROTOCOL *file, EFI_FILE_INFO *info, u32 *block, u32 *total,
                         u32 soft_limit, u32 hard_limit) {
    UINTN info_size = file_info_record_bytes;
    EFI_STATUS status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, info);
    if (status != EFI_SUCCESS) {
        stub_log("\0013ERROR: Failed to get file info\n");
        return status;
    }

    // A file that would carry the total, or its page multiple, past 32 bits cannot be
    // placed: it is refused like a failed allocation.
    const u64 file_size = info->FileSize;
    const u32 new_total = *total + static_cast<u32>(file_size);
    if (file_size > total_bytes_max - *total)
        status = EFI_OUT_OF_RESOURCES;
    else
        status = grow_block(block, *total, new_total, soft_limit, hard_limit);
    if (status != EFI_SUCCESS) {
        stub_log("\0013ERROR: Failed to allocate memory for files\n");
        return status;
    }

    const u32 old_total = *total;
    *total = new_total;
    status = read_whole(file, reinterpret_cast<u8 *>(*block) + old_total,
                        static_cast<u32>(file_size));
    if (status != EFI_SUCCESS)
        stub_log("\0013ERROR: Failed to read file\n");
    return status;
}

}  // namespace

EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *option_text,
                             s32 option_bytes, u32 soft_limit, u32 hard_limit, u32 *block_address,
                             u32 *total_size) {
    if (!block_address || !total_size)
        return EFI_INVALID_PARAMETER;
    EFI_BOOT_SERVICES *bs = boot_services();

    const raw_load_options raw = load_options_of(loaded_image);
    VOID *options = const_cast<CHAR16 *>(raw.text);
    UINT32 options_bytes = raw.bytes;
    load_options_hook(&options, &options_bytes);
    const CHAR16 *text = static_cast<const CHAR16 *>(options);
    s32 length = static_cast<s32>(options_bytes / 2);
    const s32 option_units = option_bytes / 2;

    u32 block = 0;
    u32 total = 0;
    EFI_STATUS status = EFI_SUCCESS;
    alignas(8) u8 record[file_info_record_bytes];
    EFI_FILE_INFO *info = reinterpret_cast<EFI_FILE_INFO *>(record);
    CHAR16 *name = info->FileName;

    for (;;) {
        s32 i = option_units;
        while (i < length && memcmp(text + (i - option_units), option_text, option_bytes) != 0)
            ++i;
        if (i >= length)
            break;
        while (i < length && (text[i] == u'\\' || text[i] == u'/'))
            ++i;
        i = copy_name(text, i, length, name);
        text += i;
        length -= i;

        EFI_FILE_PROTOCOL *volume = nullptr;
        status = open_path_volume(bs, name, &volume);
        if (status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED)
            status = open_image_volume(loaded_image, &volume);
        if (status != EFI_SUCCESS)
            break;

        for (CHAR16 *c = name; *c; ++c)
            if (*c == u'/')
                *c = u'\\';

        EFI_FILE_PROTOCOL *file = nullptr;
        status = names_no_file(name) ? EFI_NOT_FOUND
                                     : volume->Open(volume, &file, name, EFI_FILE_MODE_READ, 0);
        if (status != EFI_SUCCESS) {
            stub_log("\0013ERROR: Failed to open file: %ls\n", name);
            volume->Close(volume);
            break;
        }
        status = load_one_file(file, info, &block, &total, soft_limit, hard_limit);
        file->Close(file);
        volume->Close(volume);
        if (status != EFI_SUCCESS)
            break;
    }

    if (status != EFI_SUCCESS) {
        give_back_pages(total, block);
        return status;
    }
    *block_address = block;
    *total_size = total;
    return total == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}
