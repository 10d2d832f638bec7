// Graphics-output instances of the fake firmware: each display is a handle carrying an
// EFI_GRAPHICS_OUTPUT_PROTOCOL over a list of modes, optionally marked as a console-out device
// (EFI_CONSOLE_OUT_DEVICE_GUID on the same handle, without an interface, as firmware installs it). Built on FakeFirmware: the protocol's calls
// are logged and can be failed there by their UEFI member names ("QueryMode", "SetMode",
// "Blt"; the text console's QueryMode and SetMode share those names, the stub never calls them).
//
//   FakeFirmware fw;
//   FakeGraphics gfx(fw);
//   auto &ramfb = gfx.add_display({FakeGraphics::bgr(800, 600), FakeGraphics::bgr(1024, 768)},
//                                 0, true);
//
// QueryMode hands back a copy of the mode's record as a pool block of the fake (freed with
// FreePool, so the leak checks see a record the stub keeps). SetMode switches Mode.Mode,
// Mode.Info, FrameBufferBase and FrameBufferSize to the mode; a number not below MaxMode
// gives EFI_UNSUPPORTED. Blt does nothing and succeeds.
#pragma once

#include <memory>
#include <vector>

#include "lib/types.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "uefi_stub/uefi.h"

class FakeGraphics {
 public:
  struct Mode {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    EFI_PHYSICAL_ADDRESS base;  // FrameBufferBase while this mode is in force
  };

  struct Display {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol{};
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};  // what Mode.Info points at
    std::vector<Mode> modes;
    EFI_HANDLE handle = nullptr;
    std::vector<u32> queried;   // QueryMode's mode numbers, in order
    std::vector<u32> set_to;    // SetMode's mode numbers, in order (also refused ones)

    // Puts mode `number` in force (as a successful SetMode does, without a call).
    void force(u32 number);
  };

  explicit FakeGraphics(FakeFirmware &fw) : fw_(fw) {}
  ~FakeGraphics();
  FakeGraphics(const FakeGraphics &) = delete;
  FakeGraphics &operator=(const FakeGraphics &) = delete;

  // A display on a new handle, `current` in force; `console_out` adds the marker.
  Display &add_display(std::vector<Mode> modes, u32 current, bool console_out = false);
  const std::vector<std::unique_ptr<Display>> &displays() const { return displays_; }

  // Mode records: a linear framebuffer with 4-byte pixels, PixelsPerScanLine = width unless
  // `stride` is given, and a base that differs per resolution.
  static Mode rgb(u32 width, u32 height, u32 stride = 0);
  static Mode bgr(u32 width, u32 height, u32 stride = 0);
  static Mode bitmask(u32 width, u32 height, u32 red, u32 green, u32 blue, u32 reserved,
                      u32 stride = 0);
  static Mode blt_only(u32 width, u32 height);
  // Any PixelFormat value, also one outside the enumeration.
  static Mode with_format(u32 width, u32 height, u32 pixel_format, u32 stride = 0);

 private:
  FakeFirmware &fw_;
  std::vector<std::unique_ptr<Display>> displays_;
};
