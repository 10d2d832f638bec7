// File sources of the fake firmware: volumes (simple file system and file protocol over an
// in-memory tree) with their device paths, the device-path-from-text protocol, and a RAM disk
// offered through EFI_LOAD_FILE2_PROTOCOL on the initrd vendor media path. Built on FakeFirmware:
// every protocol call is logged and can be failed there by its UEFI member name ("OpenVolume",
// "Open", "Close", "Read", "GetInfo", "ConvertTextToDevicePath", "LoadFile").
//
//   FakeFirmware fw;
//   FakeFiles files(fw);
//   auto &boot = files.add_volume(u"HD(1)", true);     // the image's own volume
//   boot.put(u"boot\\x.dtb", bytes);                   // names use backslashes
//   files.install_path_from_text();
//   files.set_load_options(u"dtb=HD(1)/boot/x.dtb");
//
// Device-path text. ConvertTextToDevicePath turns "<volume text>" followed by a slash or
// backslash and a name into the volume's path, one media file-path node holding the rest of the
// text from that separator on (as the text stands), and the end node; a text registered with
// `map_text` gives its bytes; any other text gives NULL. Converted paths live in this object
// (they are not pool blocks, so they do not show in the leak checks).
//
// Files. Open takes a name relative to the root (leading backslashes ignored) and matches it
// exactly, backslash-separated: a slash in a name is no separator and matches nothing. Every
// OpenVolume and Open makes a new handle that must be closed exactly once; a second Close, or any
// call on a closed handle, is a violation of FakeFirmware.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/types.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "uefi_stub/uefi.h"

class FakeFiles {
 public:
    struct File {
        std::vector<u8> data;
        // What GetInfo reports as FileSize; the data's length unless set. A larger value makes
        // Read succeed with 0 bytes once the data is used up.
        u64 reported_size = ~0ull;
        // Largest number of bytes one Read hands out (0: all that is asked).
        UINTN read_chunk = 0;
        // The next Read reports this many bytes more than it gave (once).
        UINTN over_read = 0;
    };

    struct Volume {
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol{};
        EFI_HANDLE handle = nullptr;
        std::u16string text;      // device-path text that names it
        std::vector<u8> path;     // its device path, end node included
        std::vector<std::pair<std::u16string, File>> files;
        File &put(const std::u16string &name, std::vector<u8> data);
    };

    struct LoadFileCall {
        std::vector<u8> file_path;  // the path handed in, up to and including its end node
        BOOLEAN boot_policy;
        UINTN buffer_size;          // *BufferSize on entry
        bool buffer;                // a buffer was given
    };

    // The RAM disk behind EFI_LOAD_FILE2_PROTOCOL.
    struct InitrdDevice {
        EFI_LOAD_FILE2_PROTOCOL protocol{};
        EFI_HANDLE handle = nullptr;
        std::vector<u8> data;
        // Answer to the size probe (no buffer): EFI_BUFFER_TOO_SMALL with the data's size.
        EFI_STATUS probe_status = EFI_BUFFER_TOO_SMALL;
        UINTN probe_size = ~0u;     // size reported by the probe; the data's size unless set
        // Answer to the load into a buffer; on a failure *BufferSize becomes failed_size.
        EFI_STATUS load_status = EFI_SUCCESS;
        UINTN failed_size = 0;
        // Size that a successful load reports; the data's size unless set.
        UINTN loaded_size = ~0u;
        std::vector<LoadFileCall> calls;
    };

    explicit FakeFiles(FakeFirmware &fw);
    ~FakeFiles();
    FakeFiles(const FakeFiles &) = delete;
    FakeFiles &operator=(const FakeFiles &) = delete;

    // A new volume: a handle with the simple file system and a device path (one hardware vendor
    // node of its own, then the end node). `image_volume` makes it the loaded image's
    // DeviceHandle.
    Volume &add_volume(const std::u16string &text, bool image_volume = false);

    // EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL on a handle of its own.
    void install_path_from_text();
    // ConvertTextToDevicePath answers `text` with these bytes exactly.
    void map_text(const std::u16string &text, std::vector<u8> path);
    // Texts handed to ConvertTextToDevicePath, in order.
    const std::vector<std::u16string> &converted_texts() const { return converted_texts_; }

    // A handle with EFI_LOAD_FILE2_PROTOCOL and the vendor media path 5568e427-...
    InitrdDevice &add_initrd_device(std::vector<u8> data);

    // Sets the loaded image's LoadOptions to these units (kept here) and LoadOptionsSize to
    // their byte count (no NUL is added).
    void set_load_options(const std::u16string &units);

    // Names handed to Open, in order, and the handles not closed yet.
    const std::vector<std::u16string> &opened_names() const { return opened_names_; }
    // What each Close closed, in order: a file by its name, a volume's root by the volume's text.
    const std::vector<std::u16string> &closed() const { return closed_; }
    size_t open_handles() const;

    // Device-path building blocks (bytes): a media file-path node of `name` with its NUL, any
    // node, and the end node.
    static std::vector<u8> file_path_node(const std::u16string &name);
    static std::vector<u8> node(u8 type, u8 subtype, const std::vector<u8> &body);
    static std::vector<u8> end_node();

    // Internals shared with the protocol functions.
    struct OpenFile {
        EFI_FILE_PROTOCOL protocol{};  // first member: the stub's pointer is this object's
        Volume *volume = nullptr;
        File *file = nullptr;          // null for the root directory
        size_t position = 0;
        bool open = true;
    };
    FakeFirmware &fw_;
    std::vector<std::unique_ptr<Volume>> volumes_;
    std::vector<std::unique_ptr<OpenFile>> handles_;
    std::vector<std::unique_ptr<InitrdDevice>> initrd_devices_;
    std::vector<std::pair<std::u16string, std::vector<u8>>> mapped_texts_;
    std::vector<std::unique_ptr<std::vector<u8>>> converted_paths_;
    std::vector<std::u16string> converted_texts_;
    std::vector<std::u16string> opened_names_;
    std::vector<std::u16string> closed_;
    std::u16string load_options_;
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL path_from_text_{};

    static FakeFiles *current();
    OpenFile *new_handle(Volume *volume, File *file);
    OpenFile *live(EFI_FILE_PROTOCOL *protocol, const char *call);
};
