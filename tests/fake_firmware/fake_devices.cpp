// The fake firmware's devices: RNG, PCI I/O with a configuration space, memory attributes.
#include "tests/fake_firmware/fake_devices.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The most recently built live FakeDevices. The protocol functions receive only a protocol
// pointer, so they reach the device lists through this, and one FakeDevices has to be alive
// whenever they run.
FakeDevices *current_devices = nullptr;

// Asked first by each protocol function. True means status has been filled in and is returned at
// once, before arguments are checked or the call is recorded.
bool intercepted(const char *name, EFI_STATUS &status) {
    return FakeFirmware::current()->intercept(name, status, true);
}

// Finds the device whose embedded protocol has this very address. The devices sit behind
// unique_ptr, so the address holds when the vector grows. An unknown pointer is noted as a
// violation and gives null, which callers turn into EFI_INVALID_PARAMETER.
template <typename Device, typename Protocol>
Device *owner(const std::vector<std::unique_ptr<Device>> &devices, Protocol *protocol,
              const char *call) {
    for (auto &d : devices)
        if (&d->protocol == protocol) return d.get();
    FakeFirmware::current()->violation(std::string(call) + " on an unknown protocol");
    return nullptr;
}

// ---- RNG -------------------------------------------------------------------------------------

EFI_STATUS EFIAPI fake_rng_get_info(EFI_RNG_PROTOCOL *, UINTN *, EFI_RNG_ALGORITHM *) {
    EFI_STATUS status;
    if (intercepted("GetInfo", status)) return status;
    FakeFirmware::current()->violation("unexpected RNG GetInfo");
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI fake_get_rng(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm,
                               UINTN length, UINT8 *value) {
    EFI_STATUS status;
    if (intercepted("GetRNG", status)) return status;
    auto *rng = owner(FakeDevices::current()->rngs_, self, "GetRNG");
    if (!rng) return EFI_INVALID_PARAMETER;
    using A = FakeDevices::Algorithm;
    // A null algorithm asks for the firmware's default. A GUID other than RAW becomes other, which
    // ends in EFI_UNSUPPORTED below.
    const A kind = !algorithm ? A::firmware_default
                   : guid_equal(*algorithm, fake_guid::EFI_RNG_ALGORITHM_RAW) ? A::raw
                                                                   : A::other;
    // Recorded before the argument check and the status choice, so refused requests show up in the
    // list too.
    rng->requests.push_back({kind, length});
    if (!value || !length) return EFI_INVALID_PARAMETER;
    status = kind == A::raw ? rng->raw_status
             : kind == A::firmware_default ? rng->default_status
                                           : EFI_UNSUPPORTED;
    if (status != EFI_SUCCESS) return status;
    // handed_out runs on across calls: if it stands at 32, a request for 16 bytes gets bytes 32 to
    // 47 and leaves it at 48. Failed requests do not advance it.
    for (UINTN i = 0; i < length; ++i) value[i] = FakeDevices::Rng::byte_at(rng->handed_out++);
    return EFI_SUCCESS;
}

// ---- PCI I/O ---------------------------------------------------------------------------------

EFI_STATUS EFIAPI fake_pci_get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus,
                                        UINTN *device, UINTN *function) {
    EFI_STATUS status;
    if (intercepted("GetLocation", status)) return status;
    auto *d = owner(FakeDevices::current()->pci_devices_, self, "GetLocation");
    if (!d || !segment || !bus || !device || !function) return EFI_INVALID_PARAMETER;
    // A configured failure leaves the four outputs untouched.
    if (d->location_status != EFI_SUCCESS) return d->location_status;
    *segment = d->segment;
    *bus = d->bus;
    *device = d->device;
    *function = d->function;
    return EFI_SUCCESS;
}

// Width and count checked as the stub uses them: single 8/16/32-bit accesses, aligned.
bool config_access_ok(const FakeDevices::PciDevice &d, EFI_PCI_IO_PROTOCOL_WIDTH width,
                      UINT32 offset, UINTN count, VOID *buffer, size_t *bytes) {
    // The 64-bit, FIFO and fill widths come after Uint32 in the enumeration, so this one
    // comparison refuses them all and bounds the shift below to 1, 2 or 4 bytes.
    if (width > EfiPciIoWidthUint32 || count != 1 || !buffer) return false;
    *bytes = size_t(1) << width;
    // With Uint32, offset 0x3e fails since 0x3e % 4 is 2, while 0x3c passes if config holds at
    // least 0x40 bytes.
    return offset % *bytes == 0 && offset + *bytes <= d.config.size();
}

EFI_STATUS EFIAPI fake_pci_read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                UINT32 offset, UINTN count, VOID *buffer) {
    EFI_STATUS status;
    if (intercepted("Pci.Read", status)) return status;
    auto *d = owner(FakeDevices::current()->pci_devices_, self, "Pci.Read");
    size_t bytes = 0;
    if (!d || !config_access_ok(*d, width, offset, count, buffer, &bytes))
        return EFI_INVALID_PARAMETER;
    // Matches the starting offset only: with 6 configured, a 32-bit read at 4 still succeeds
    // although it covers byte 6.
    if (offset == d->failing_read_offset) return d->read_status;
    std::memcpy(buffer, d->config.data() + offset, bytes);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_pci_write(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                 UINT32 offset, UINTN count, VOID *buffer) {
    EFI_STATUS status;
    if (intercepted("Pci.Write", status)) return status;
    auto *d = owner(FakeDevices::current()->pci_devices_, self, "Pci.Write");
    size_t bytes = 0;
    if (!d || !config_access_ok(*d, width, offset, count, buffer, &bytes))
        return EFI_INVALID_PARAMETER;
    // A configured failure changes neither the configuration space nor the list of writes.
    if (d->write_status != EFI_SUCCESS) return d->write_status;
    std::memcpy(d->config.data() + offset, buffer, bytes);
    // The list keeps at most the first two bytes written. On a little-endian host a 32-bit write
    // of 0x12340006 is listed as 0x0006, while config receives all four bytes; a single byte is
    // zero-extended.
    u16 value = 0;
    std::memcpy(&value, buffer, bytes < 2 ? bytes : 2);
    d->writes.push_back({offset, value});
    return EFI_SUCCESS;
}

// Members the stub never calls.
EFI_STATUS EFIAPI fake_pci_unexpected() {
    EFI_STATUS status;
    if (intercepted("PciIoUnexpected", status)) return status;
    FakeFirmware::current()->violation("unexpected PCI I/O call");
    return EFI_UNSUPPORTED;
}

// Gives the one reporting function the pointer type of whichever member it fills. The step through
// void (*)() is the generic function type that GCC's cast warning accepts.
template <typename F>
F unexpected_member() {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(fake_pci_unexpected));
}

// ---- memory attributes -----------------------------------------------------------------------

EFI_STATUS EFIAPI fake_get_memory_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self,
                                             EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                             UINT64 *attributes) {
    EFI_STATUS status;
    if (intercepted("GetMemoryAttributes", status)) return status;
    auto *p = owner(FakeDevices::current()->attribute_protocols_, self, "GetMemoryAttributes");
    if (!p || !attributes) return EFI_INVALID_PARAMETER;
    // Recorded before get_status is consulted, so failing calls are listed as well; the last field
    // is 0 because Get passes no attributes in.
    p->calls.push_back({"Get", base, length, 0});
    if (p->get_status != EFI_SUCCESS) return p->get_status;
    *attributes = p->reported;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_set_memory_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self,
                                             EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                             UINT64 attributes) {
    EFI_STATUS status;
    if (intercepted("SetMemoryAttributes", status)) return status;
    auto *p = owner(FakeDevices::current()->attribute_protocols_, self, "SetMemoryAttributes");
    if (!p) return EFI_INVALID_PARAMETER;
    // Has to come before the count below, which includes the present call.
    p->calls.push_back({"Set", base, length, attributes});
    unsigned sets = 0;
    // Get and Clear share the list, so only Set entries count. After Get, Set, Clear, Set the
    // count is 2, and failing_set 2 returns set_status for that call alone; failing_set 0 returns
    // it for each Set.
    for (auto &c : p->calls) sets += std::strcmp(c.member, "Set") == 0;
    if (!p->failing_set || p->failing_set == sets) return p->set_status;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_clear_memory_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self,
                                               EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                               UINT64 attributes) {
    EFI_STATUS status;
    if (intercepted("ClearMemoryAttributes", status)) return status;
    auto *p = owner(FakeDevices::current()->attribute_protocols_, self, "ClearMemoryAttributes");
    if (!p) return EFI_INVALID_PARAMETER;
    p->calls.push_back({"Clear", base, length, attributes});
    return p->clear_status;
}

}  // namespace

// Compares member as text, since equal string literals need not share an address.
bool FakeDevices::AttributeCall::operator==(const AttributeCall &o) const {
    return std::strcmp(member, o.member) == 0 && base == o.base && length == o.length &&
           attributes == o.attributes;
}

// Instances nest: the one current before is kept in previous_ and comes back when this one is
// destroyed.
FakeDevices::FakeDevices(FakeFirmware &fw) : fw_(fw), previous_(current_devices) {
    current_devices = this;
}

// Restores only while this instance is still current, so nested instances should be destroyed in
// reverse order of construction.
FakeDevices::~FakeDevices() {
    if (current_devices == this) current_devices = previous_;
}

FakeDevices *FakeDevices::current() { return current_devices; }

// The returned reference stays valid as more RNGs are added, so a test can set statuses and read
// requests through it later.
FakeDevices::Rng &FakeDevices::add_rng() {
    rngs_.push_back(std::make_unique<Rng>());
    Rng &rng = *rngs_.back();
    rng.protocol.GetInfo = fake_rng_get_info;
    rng.protocol.GetRNG = fake_get_rng;
    rng.handle = fw_.add_protocol(fake_guid::EFI_RNG_PROTOCOL_GUID, &rng.protocol);
    return rng;
}

FakeDevices::PciDevice &FakeDevices::add_pci(UINTN bus, UINTN device, UINTN function,
                                             u16 class_code, u16 command) {
    pci_devices_.push_back(std::make_unique<PciDevice>());
    PciDevice &d = *pci_devices_.back();
    EFI_PCI_IO_PROTOCOL &p = d.protocol;
    // Members without a fake behaviour get the reporting function, so a stray call is noted as a
    // violation instead of jumping through an unset pointer.
    p.PollMem = p.PollIo = unexpected_member<EFI_PCI_IO_PROTOCOL_POLL_IO_MEM>();
    p.Mem.Read = p.Mem.Write = p.Io.Read = p.Io.Write =
        unexpected_member<EFI_PCI_IO_PROTOCOL_IO_MEM>();
    p.Pci.Read = fake_pci_read;
    p.Pci.Write = fake_pci_write;
    p.CopyMem = unexpected_member<EFI_PCI_IO_PROTOCOL_COPY_MEM>();
    p.Map = unexpected_member<EFI_PCI_IO_PROTOCOL_MAP>();
    p.Unmap = unexpected_member<EFI_PCI_IO_PROTOCOL_UNMAP>();
    p.AllocateBuffer = unexpected_member<EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER>();
    p.FreeBuffer = unexpected_member<EFI_PCI_IO_PROTOCOL_FREE_BUFFER>();
    p.Flush = unexpected_member<EFI_PCI_IO_PROTOCOL_FLUSH>();
    p.GetLocation = fake_pci_get_location;
    p.Attributes = unexpected_member<EFI_PCI_IO_PROTOCOL_ATTRIBUTES>();
    p.GetBarAttributes = unexpected_member<EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES>();
    p.SetBarAttributes = unexpected_member<EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES>();
    d.bus = bus;
    d.device = device;
    d.function = function;
    d.config[0] = 0xf4;  // vendor 0x1af4
    d.config[1] = 0x1a;
    // Configuration space is little-endian: command goes to offsets 4 and 5, and a class_code of
    // 0x0300 puts subclass 0x00 at 0x0a and base class 0x03 at 0x0b.
    d.config[0x04] = u8(command);
    d.config[0x05] = u8(command >> 8);
    d.config[0x0a] = u8(class_code);
    d.config[0x0b] = u8(class_code >> 8);
    d.handle = fw_.add_protocol(fake_guid::EFI_PCI_IO_PROTOCOL_GUID, &p);
    return d;
}

// reported is what Get hands back; Set and Clear calls are recorded but do not change it.
FakeDevices::MemoryAttributes &FakeDevices::add_memory_attributes(u64 reported) {
    attribute_protocols_.push_back(std::make_unique<MemoryAttributes>());
    MemoryAttributes &m = *attribute_protocols_.back();
    m.protocol.GetMemoryAttributes = fake_get_memory_attributes;
    m.protocol.SetMemoryAttributes = fake_set_memory_attributes;
    m.protocol.ClearMemoryAttributes = fake_clear_memory_attributes;
    m.reported = reported;
    m.handle = fw_.add_protocol(fake_guid::EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &m.protocol);
    return m;
}

void *fake_earlier_pool_block(FakeFirmware &fw, u32 type, size_t bytes, u8 fill) {
    // aligned_alloc wants a multiple of the alignment, so 13 bytes become 16. Zero bytes still
    // take 8, giving the block an address of its own as key in pools_.
    void *p = std::aligned_alloc(8, bytes ? (bytes + 7) & ~size_t(7) : 8);
    std::memset(p, fill, bytes);
    // The entry keeps the requested size, not the rounded one.
    fw.pools_[p] = {type, bytes, ++fw.pool_serial_};
    fw.map_changed();
    return p;
}

// GoogleTest picks this up to show a call in failure messages, in the form Set(0x1000, 0x2000,
// 0x4000).
void PrintTo(const FakeDevices::AttributeCall &call, std::ostream *os) {
    *os << call.member << std::hex << "(0x" << call.base << ", 0x" << call.length << ", 0x"
        << call.attributes << ")" << std::dec;
}
