// Device protocols of the fake firmware: a random-number generator (EFI_RNG_PROTOCOL), PCI
// devices with a configuration space (EFI_PCI_IO_PROTOCOL) and the memory attribute protocol.
// Built on FakeFirmware: every protocol call is logged there under its UEFI member name
// ("GetRNG", "GetLocation", "Pci.Read", "Pci.Write", "GetMemoryAttributes",
// "SetMemoryAttributes", "ClearMemoryAttributes") and can be failed by injection.
//
//   FakeFirmware fw;
//   FakeDevices devices(fw);
//   auto &rng = devices.add_rng();                       // GetRNG answers with rng.byte_at(i)
//   auto &bridge = devices.add_pci(1, 0, 0, pci_class_bridge, 0x0007);
//   bridge.write_status = EFI_DEVICE_ERROR;              // its Pci.Write fails
//   quiesce_pci_dma();
//   EXPECT_EQ(bridge.command(), 0x0007);
#pragma once

#include <array>
#include <memory>
#include <ostream>
#include <vector>

#include "lib/types.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "uefi_stub/uefi.h"

class FakeDevices {
 public:
    enum class Algorithm { raw, firmware_default, other };

    struct RngRequest {
        Algorithm algorithm;
        UINTN length;
    };

    struct Rng {
        EFI_RNG_PROTOCOL protocol{};  // first member: the stub's pointer is this object's
        EFI_HANDLE handle = nullptr;
        // Answers by algorithm (before any byte is written); a failure writes nothing.
        EFI_STATUS raw_status = EFI_SUCCESS;
        EFI_STATUS default_status = EFI_SUCCESS;
        std::vector<RngRequest> requests;
        u32 handed_out = 0;  // bytes given so far
        // The i-th byte this generator ever hands out.
        static u8 byte_at(u32 i) { return u8(0x5a ^ (i * 7 + 1)); }
    };

    struct ConfigWrite {
        UINT32 offset;
        u16 value;
    };

    struct PciDevice {
        EFI_PCI_IO_PROTOCOL protocol{};  // first member
        EFI_HANDLE handle = nullptr;
        UINTN segment = 0, bus = 0, device = 0, function = 0;
        std::array<u8, 256> config{};
        EFI_STATUS location_status = EFI_SUCCESS;
        // A read of this offset fails with read_status (offset ~0u: none).
        UINT32 failing_read_offset = ~0u;
        EFI_STATUS read_status = EFI_SUCCESS;
        EFI_STATUS write_status = EFI_SUCCESS;  // every Pci.Write fails with this
        std::vector<ConfigWrite> writes;
        u16 config16(u32 offset) const { return u16(config[offset] | config[offset + 1] << 8); }
        u16 command() const { return config16(0x04); }
    };

    struct AttributeCall {
        const char *member;  // "Get", "Set", "Clear"
        u64 base, length, attributes;  // attributes: 0 for Get
        bool operator==(const AttributeCall &o) const;
    };

    struct MemoryAttributes {
        EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol{};  // first member
        EFI_HANDLE handle = nullptr;
        u64 reported = 0;  // what GetMemoryAttributes answers
        EFI_STATUS get_status = EFI_SUCCESS, set_status = EFI_SUCCESS,
                   clear_status = EFI_SUCCESS;
        unsigned failing_set = 0;  // only this Set call (1-based) fails with set_status; 0: all
        std::vector<AttributeCall> calls;
    };

    explicit FakeDevices(FakeFirmware &fw);
    ~FakeDevices();
    FakeDevices(const FakeDevices &) = delete;
    FakeDevices &operator=(const FakeDevices &) = delete;

    // A handle with EFI_RNG_PROTOCOL.
    Rng &add_rng();
    // A handle with EFI_PCI_IO_PROTOCOL at bus/device/function: vendor 0x1af4, the class
    // value (base class in the high byte) at 0x0a, the command register at 0x04.
    PciDevice &add_pci(UINTN bus, UINTN device, UINTN function, u16 class_code, u16 command);
    // A handle with EFI_MEMORY_ATTRIBUTE_PROTOCOL.
    MemoryAttributes &add_memory_attributes(u64 reported);

    // Internals shared with the protocol functions.
    static FakeDevices *current();
    FakeFirmware &fw_;
    std::vector<std::unique_ptr<Rng>> rngs_;
    std::vector<std::unique_ptr<PciDevice>> pci_devices_;
    std::vector<std::unique_ptr<MemoryAttributes>> attribute_protocols_;
    FakeDevices *previous_;
};

// Shows a call in test failures as Member(base, length, attributes).
void PrintTo(const FakeDevices::AttributeCall &call, std::ostream *os);

// A pool block that the firmware (or an earlier stage) allocated before the stub ran: it is
// accounted like any other and FreePool takes it, but no call is logged, so failure
// injection and call counts see only the stub's own calls. Filled with `fill`.
void *fake_earlier_pool_block(FakeFirmware &fw, u32 type, size_t bytes, u8 fill = 0);
