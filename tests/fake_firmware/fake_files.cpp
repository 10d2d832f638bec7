// The fake firmware's file sources: volumes and files, device paths from text, and the
// load-file-2 RAM disk.
#include "tests/fake_firmware/fake_files.h"

#include <algorithm>
#include <cstring>

namespace {

// The protocol functions are plain callbacks that get only a protocol pointer, so they reach the
// volumes, handles and logs through this one. The newest FakeFiles sets it; a call with no live
// object has nothing to work on.
FakeFiles *current_files = nullptr;

// Bytes of EFI_FILE_INFO ahead of FileName: three 8-byte sizes, three 16-byte times and the 8-byte
// attribute, 24 + 48 + 8.
constexpr UINTN file_info_fixed_bytes = 80;

// Logs the call and applies injected failures and the exit rule of FakeFirmware.
bool intercepted(const char *name, EFI_STATUS &status) {
    // True means the caller must return at once. The callbacks ask this before they look at their
    // arguments, so an injected failure changes no handle, position or list here.
    return FakeFirmware::current()->intercept(name, status, true);
}

// The length is little-endian and covers the 4-byte header. It is put together from bytes because
// nodes need not be aligned.
u16 node_length(const u8 *node) { return static_cast<u16>(node[2] | (node[3] << 8)); }

// Bytes of a device path including its end node; 0 when malformed.
size_t whole_path_bytes(const u8 *path) {
    size_t at = 0;
    // The path comes without a size, so the node count bounds the walk when no end node turns up.
    for (int nodes = 0; nodes < 4096; ++nodes) {
        const size_t length = node_length(path + at);
        // A length below the header size is malformed, and a length of 0 would keep the walk on
        // the same node.
        if (length < 4) return 0;
        if (path[at] == END_DEVICE_PATH_TYPE && path[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
            return at + length;
        at += length;
    }
    return 0;
}

// Appends b to a (resize and copy: GCC 12 misreads vector::insert of small vectors at -O2).
void append(std::vector<u8> &a, const std::vector<u8> &b) {
    const size_t at = a.size();
    a.resize(at + b.size());
    // An empty vector may have a null data(), which memcpy must not be given even for 0 bytes.
    if (!b.empty()) std::memcpy(a.data() + at, b.data(), b.size());
}

EFI_STATUS EFIAPI fake_file_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **new_handle,
                                 const CHAR16 *name, UINT64 mode, UINT64) {
    EFI_STATUS status;
    if (intercepted("Open", status)) return status;
    FakeFiles &files = *FakeFiles::current();
    FakeFiles::OpenFile *dir = files.live(self, "Open");
    if (!dir) return EFI_INVALID_PARAMETER;
    if (!new_handle || !name) return EFI_INVALID_PARAMETER;
    std::u16string wanted = units_of(name);
    // Logged ahead of the mode check and the lookup, so names that fail to open are listed too.
    files.opened_names_.push_back(wanted);
    if (mode != EFI_FILE_MODE_READ) return EFI_WRITE_PROTECTED;
    if (dir->file) return EFI_NOT_FOUND;  // files are no directories
    size_t skip = 0;
    while (skip < wanted.size() && wanted[skip] == u'\\') ++skip;
    // Both "\boot\x.dtb" and "boot\x.dtb" end up as "boot\x.dtb", the form in which put stores
    // names.
    wanted.erase(0, skip);
    for (auto &entry : dir->volume->files)
        if (entry.first == wanted) {
            *new_handle = &files.new_handle(dir->volume, &entry.second)->protocol;
            return EFI_SUCCESS;
        }
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI fake_file_close(EFI_FILE_PROTOCOL *self) {
    EFI_STATUS status;
    if (intercepted("Close", status)) return status;
    FakeFiles::OpenFile *f = FakeFiles::current()->live(self, "Close");
    if (!f) return EFI_INVALID_PARAMETER;
    // The handle is only marked and stays in handles_, so a later call on it is reported as use of
    // a closed handle and its address is not given to a new one.
    f->open = false;
    std::u16string what = f->volume->text;
    // An open file does not know its name; it is found by comparing the address of the volume's
    // entry.
    if (f->file)
        for (auto &entry : f->volume->files)
            if (&entry.second == f->file) what = entry.first;
    FakeFiles::current()->closed_.push_back(what);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_file_read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer) {
    EFI_STATUS status;
    if (intercepted("Read", status)) return status;
    FakeFiles::OpenFile *f = FakeFiles::current()->live(self, "Read");
    // A null buffer is accepted when 0 bytes are asked for.
    if (!f || !size || (*size && !buffer)) return EFI_INVALID_PARAMETER;
    if (!f->file) return EFI_UNSUPPORTED;
    const std::vector<u8> &data = f->file->data;
    // The position moves only by what was copied, so it does not pass the end of unchanged data
    // and the subtraction cannot wrap. At the end n is 0 and the call still succeeds, which is how
    // end of file shows.
    size_t n = std::min<size_t>(*size, data.size() - f->position);
    // With 10 bytes of data and a chunk of 4, large reads give 4, 4, 2 and then 0 bytes.
    if (f->file->read_chunk) n = std::min<size_t>(n, f->file->read_chunk);
    if (n) std::memcpy(buffer, data.data() + f->position, n);
    f->position += n;
    *size = UINTN(n + f->file->over_read);
    // The surplus goes into the reported size only; the position above moved by the bytes really
    // given.
    f->file->over_read = 0;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size,
                                     VOID *buffer) {
    EFI_STATUS status;
    if (intercepted("GetInfo", status)) return status;
    FakeFiles::OpenFile *f = FakeFiles::current()->live(self, "GetInfo");
    if (!f || !type || !size) return EFI_INVALID_PARAMETER;
    if (!guid_equal(*type, fake_guid::EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
    std::u16string base;
    if (f->file)
        for (auto &entry : f->volume->files)
            if (&entry.second == f->file) {
                // FileName holds the last component alone: "boot\x.dtb" gives "x.dtb". Without a
                // backslash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the
                // whole name. The root keeps an empty name.
                base = entry.first.substr(entry.first.find_last_of(u'\\') + 1);
                break;
            }
    // The name counts with its NUL at 2 bytes a unit: "x.dtb" needs 80 + 6 * 2 = 92 bytes.
    const UINTN needed = UINTN(file_info_fixed_bytes + (base.size() + 1) * 2);
    // Checked before the buffer, so a caller can ask for the size with a null buffer and a size of
    // 0.
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer) return EFI_INVALID_PARAMETER;
    // Clears the fields that are not set below, such as the times.
    std::memset(buffer, 0, needed);
    auto *info = static_cast<EFI_FILE_INFO *>(buffer);
    info->Size = needed;
    if (f->file) {
        const u64 bytes = f->file->reported_size != ~0ull ? f->file->reported_size
                                                          : f->file->data.size();
        info->FileSize = bytes;
        // Rounds up to whole 512-byte blocks: 1000 gives 1024, and 1024 stays 1024.
        info->PhysicalSize = (bytes + 511) & ~u64(511);
        info->Attribute = EFI_FILE_ARCHIVE;
    } else {
        info->Attribute = EFI_FILE_DIRECTORY;
    }
    // The extra unit copied from c_str() is the NUL.
    std::memcpy(info->FileName, base.c_str(), (base.size() + 1) * 2);
    *size = needed;
    return EFI_SUCCESS;
}

// Fills the Delete and Flush slots, so that a call there is recorded as a violation instead of
// jumping through a null pointer.
EFI_STATUS EFIAPI fake_file_unexpected(EFI_FILE_PROTOCOL *) {
    FakeFirmware::current()->violation("unexpected file protocol call");
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI fake_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root) {
    EFI_STATUS status;
    if (intercepted("OpenVolume", status)) return status;
    if (!root) return EFI_INVALID_PARAMETER;
    FakeFiles &files = *FakeFiles::current();
    // The volume is recognised by the address of its protocol. A null file in the new handle marks
    // it as the root directory.
    for (auto &v : files.volumes_)
        if (&v->protocol == self) {
            *root = &files.new_handle(v.get(), nullptr)->protocol;
            return EFI_SUCCESS;
        }
    FakeFirmware::current()->violation("OpenVolume on an unknown file system");
    return EFI_INVALID_PARAMETER;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI fake_text_to_path(const CHAR16 *text) {
    EFI_STATUS status;
    if (intercepted("ConvertTextToDevicePath", status)) return nullptr;
    FakeFiles &files = *FakeFiles::current();
    const std::u16string t = units_of(text);
    // Texts that fail to convert are recorded as well.
    files.converted_texts_.push_back(t);
    std::vector<u8> path;
    // There is no break, so the last mapping of a text wins. Mappings go before volumes, but one
    // with empty bytes counts as no match.
    for (auto &m : files.mapped_texts_)
        if (m.first == t) path = m.second;
    if (path.empty())
        for (auto &v : files.volumes_) {
            const size_t n = v->text.size();
            // At least one unit must follow the separator: for the volume "HD(1)", "HD(1)/x"
            // matches while "HD(1)/" does not.
            if (t.size() > n + 1 && t.compare(0, n, v->text) == 0 && (t[n] == u'/' || t[n] == u'\\')) {
                // Drops the volume's 4-byte end node so that the file node can follow the hardware
                // node.
                path.assign(v->path.begin(), v->path.end() - 4);
                append(path, FakeFiles::file_path_node(t.substr(n)));
                append(path, FakeFiles::end_node());
                break;
            }
        }
    if (path.empty()) return nullptr;
    // Each path has its own heap vector, so pointers already handed out stay valid while the list
    // grows.
    files.converted_paths_.push_back(std::make_unique<std::vector<u8>>(std::move(path)));
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(files.converted_paths_.back()->data());
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI fake_text_to_node(const CHAR16 *) {
    FakeFirmware::current()->violation("unexpected ConvertTextToDeviceNode");
    return nullptr;
}

EFI_STATUS EFIAPI fake_load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path,
                                 BOOLEAN boot_policy, UINTN *size, VOID *buffer) {
    EFI_STATUS status;
    if (intercepted("LoadFile", status)) return status;
    FakeFiles::InitrdDevice *d = nullptr;
    for (auto &device : FakeFiles::current()->initrd_devices_)
        if (&device->protocol == self) d = device.get();
    if (!d) {
        FakeFirmware::current()->violation("LoadFile on an unknown protocol");
        return EFI_INVALID_PARAMETER;
    }
    // The call is recorded before its arguments are judged, so tests also see rejected ones. A
    // malformed path is recorded as empty and then fails the end-node comparison.
    FakeFiles::LoadFileCall call{};
    if (file_path) {
        auto *p = reinterpret_cast<const u8 *>(file_path);
        call.file_path.assign(p, p + whole_path_bytes(p));
    }
    call.boot_policy = boot_policy;
    call.buffer_size = size ? *size : 0;
    call.buffer = buffer != nullptr;
    d->calls.push_back(call);
    if (!file_path || !size) return EFI_INVALID_PARAMETER;
    if (boot_policy) return EFI_UNSUPPORTED;
    // The RAM disk is the device itself: the remaining path must be just the end node.
    if (call.file_path != FakeFiles::end_node()) return EFI_NOT_FOUND;
    const UINTN bytes = UINTN(d->data.size());
    if (!buffer) {
        *size = d->probe_size != ~0u ? d->probe_size : bytes;
        return d->probe_status;
    }
    // A configured failure comes before the size check, so it shows even when the buffer is too
    // small.
    if (d->load_status != EFI_SUCCESS) {
        *size = d->failed_size;
        return d->load_status;
    }
    if (*size < bytes) {
        *size = bytes;
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, d->data.data(), bytes);
    *size = d->loaded_size != ~0u ? d->loaded_size : bytes;
    return EFI_SUCCESS;
}

}  // namespace

FakeFiles::File &FakeFiles::Volume::put(const std::u16string &name, std::vector<u8> data) {
    // Nothing is replaced: with a duplicate name, Open finds the first entry. Growing the vector
    // can move the entries, so references from earlier put calls and open handles on this volume's
    // files must not be used after another put.
    files.push_back({name, File{std::move(data)}});
    return files.back().second;
}

FakeFiles::FakeFiles(FakeFirmware &fw) : fw_(fw) {
    current_files = this;
    // Only fills the table; the stub can find the protocol once install_path_from_text has
    // registered it.
    path_from_text_.ConvertTextToDeviceNode = fake_text_to_node;
    path_from_text_.ConvertTextToDevicePath = fake_text_to_path;
}

FakeFiles::~FakeFiles() {
    // A newer object may have taken over, and its registration must survive this one's end.
    if (current_files == this) current_files = nullptr;
}

FakeFiles *FakeFiles::current() { return current_files; }

FakeFiles::Volume &FakeFiles::add_volume(const std::u16string &text, bool image_volume) {
    // On the heap, because the firmware gets pointers to the protocol and the path bytes, which
    // must not move when volumes_ grows.
    auto v = std::make_unique<Volume>();
    v->protocol.Revision = 0x00010000;
    v->protocol.OpenVolume = fake_open_volume;
    v->text = text;
    // A hardware vendor node whose GUID differs per volume.
    std::vector<u8> guid(16, 0x5a);
    // The first volume gets 1, the second 2, and so on.
    guid[0] = u8(volumes_.size() + 1);
    v->path = node(HARDWARE_DEVICE_PATH, 4, guid);
    append(v->path, end_node());
    v->handle = fw_.add_protocol(fake_guid::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &v->protocol);
    // Passing the handle puts the path on the same handle as the file system. The end node is
    // already appended, as growing the path later could move its bytes.
    fw_.add_protocol(EFI_DEVICE_PATH_PROTOCOL_GUID, v->path.data(), v->handle);
    if (image_volume) fw_.loaded_image.DeviceHandle = v->handle;
    volumes_.push_back(std::move(v));
    return *volumes_.back();
}

void FakeFiles::install_path_from_text() {
    fw_.add_protocol(fake_guid::EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &path_from_text_);
}

void FakeFiles::map_text(const std::u16string &text, std::vector<u8> path) {
    mapped_texts_.push_back({text, std::move(path)});
}

FakeFiles::InitrdDevice &FakeFiles::add_initrd_device(std::vector<u8> data) {
    auto d = std::make_unique<InitrdDevice>();
    d->protocol.LoadFile = fake_load_file;
    d->data = std::move(data);
    // The vendor media path, spelled out here rather than taken from the stub.
    static const u8 vendor_path[] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55,
                                     0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55,
                                     0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
    d->handle = fw_.add_protocol(fake_guid::EFI_LOAD_FILE2_PROTOCOL_GUID, &d->protocol);
    // The bytes are static, so the registered pointer outlives this call.
    fw_.add_protocol(EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<u8 *>(vendor_path), d->handle);
    initrd_devices_.push_back(std::move(d));
    return *initrd_devices_.back();
}

void FakeFiles::set_load_options(const std::u16string &units) {
    // LoadOptions points into this copy, so the copy comes first, and a later call replaces what
    // an earlier pointer showed.
    load_options_ = units;
    fw_.loaded_image.LoadOptions = load_options_.empty() ? nullptr : load_options_.data();
    fw_.loaded_image.LoadOptionsSize = UINT32(load_options_.size() * 2);
}

size_t FakeFiles::open_handles() const {
    return size_t(std::count_if(handles_.begin(), handles_.end(),
                                [](const std::unique_ptr<OpenFile> &h) { return h->open; }));
}

std::vector<u8> FakeFiles::node(u8 type, u8 subtype, const std::vector<u8> &body) {
    // The length includes the header: a 16-byte body gives 20, stored as 0x14, 0x00. Only 16 bits
    // are stored, so a body may have at most 65531 bytes.
    const size_t length = body.size() + 4;
    std::vector<u8> n = {type, subtype, u8(length), u8(length >> 8)};
    append(n, body);
    return n;
}

std::vector<u8> FakeFiles::file_path_node(const std::u16string &name) {
    // One zeroed unit more than the name serves as its NUL: "/x" gives a 6-byte body and a 10-byte
    // node.
    std::vector<u8> body((name.size() + 1) * 2, 0);
    std::memcpy(body.data(), name.data(), name.size() * 2);
    return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, body);
}

std::vector<u8> FakeFiles::end_node() {
    return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
}

FakeFiles::OpenFile *FakeFiles::new_handle(Volume *volume, File *file) {
    auto h = std::make_unique<OpenFile>();
    h->protocol.Revision = 0x00010000;
    h->protocol.Open = fake_file_open;
    h->protocol.Close = fake_file_close;
    h->protocol.Delete = fake_file_unexpected;
    h->protocol.Read = fake_file_read;
    h->protocol.GetInfo = fake_file_get_info;
    h->protocol.Flush = fake_file_unexpected;
    h->volume = volume;
    h->file = file;
    // Moving the unique_ptr leaves the OpenFile where it is, so the protocol pointer given to the
    // stub stays valid.
    handles_.push_back(std::move(h));
    return handles_.back().get();
}

FakeFiles::OpenFile *FakeFiles::live(EFI_FILE_PROTOCOL *protocol, const char *call) {
    // Looks the pointer up by address without reading through it, so a stray one is reported
    // rather than followed. Callers turn the null result into EFI_INVALID_PARAMETER.
    for (auto &h : handles_)
        if (&h->protocol == protocol) {
            if (h->open) return h.get();
            fw_.violation(std::string(call) + " on a closed file handle");
            return nullptr;
        }
    fw_.violation(std::string(call) + " on an unknown file handle");
    return nullptr;
}
