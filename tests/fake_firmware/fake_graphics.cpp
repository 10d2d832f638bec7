// Graphics-output instances of the fake firmware (see fake_graphics.h).
#include "tests/fake_firmware/fake_graphics.h"

#include <cstdlib>
#include <cstring>
#include <map>

namespace {

// The display behind each protocol instance the fake hands out.
std::map<EFI_GRAPHICS_OUTPUT_PROTOCOL *, FakeGraphics::Display *> instances;

// Looks up by address, so `self` must be the `protocol` member inside a registered Display; `at`
// throws for a copy of it.
FakeGraphics::Display *display_of(EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol) {
  return instances.at(protocol);
}

EFI_STATUS EFIAPI fake_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number,
                                  UINTN *size_of_info, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  EFI_STATUS injected;
  FakeFirmware &fw = *FakeFirmware::current();
  auto *d = display_of(self);
  // Recorded before `intercept`, so the list also holds queries that fail by injection or carry a
  // bad number.
  d->queried.push_back(number);
  if (fw.intercept("QueryMode", injected)) return injected;
  if (!size_of_info || !info || number >= d->modes.size()) return EFI_INVALID_PARAMETER;
  const size_t bytes = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  // `aligned_alloc` wants a size that is a multiple of the alignment, so a 36-byte record takes 40
  // bytes.
  void *p = std::aligned_alloc(8, (bytes + 7) & ~size_t(7));
  std::memcpy(p, &d->modes[number].info, bytes);
  // Entering the block in the pool table with its unrounded size makes it a live allocation of the
  // fake, which the caller must release.
  fw.pools_[p] = {EfiBootServicesData, bytes, ++fw.pool_serial_};
  fw.map_changed();
  *size_of_info = UINTN(bytes);
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(p);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number) {
  EFI_STATUS injected;
  auto *d = display_of(self);
  d->set_to.push_back(number);
  if (FakeFirmware::current()->intercept("SetMode", injected)) return injected;
  if (number >= d->modes.size()) return EFI_UNSUPPORTED;
  d->force(number);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *,
                           EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN,
                           UINTN, UINTN) {
  EFI_STATUS injected;
  if (FakeFirmware::current()->intercept("Blt", injected)) return injected;
  return EFI_SUCCESS;
}

// The base packs the resolution: 1024x768 gives 0x80000000 + 0x4000000 + 0x3000 = 0x84003000. A
// `stride` of 0 means no padding, and PixelBltOnly gets base 0, which `force` reads as no
// framebuffer.
FakeGraphics::Mode make_mode(u32 width, u32 height, u32 format, EFI_PIXEL_BITMASK masks, u32 stride) {
  FakeGraphics::Mode m{};
  m.info.Version = 0;
  m.info.HorizontalResolution = width;
  m.info.VerticalResolution = height;
  m.info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(format);
  m.info.PixelInformation = masks;
  m.info.PixelsPerScanLine = stride ? stride : width;
  // Different for each resolution, so that a wrong mode shows in the base.
  m.base = format == PixelBltOnly ? 0 : 0x80000000ull + (u64(width) << 16) + (u64(height) << 4);
  return m;
}

}  // namespace

FakeGraphics::~FakeGraphics() {
  // The map holds raw pointers into the displays, so the entries must go before `displays_` frees
  // them.
  for (auto &d : displays_) instances.erase(&d->protocol);
}

void FakeGraphics::Display::force(u32 number) {
  // `at` throws on a bad number before anything has changed. The record is copied, so Mode.Info
  // keeps one address across mode switches.
  info = modes.at(number).info;
  mode.Mode = number;
  mode.Info = &info;
  mode.SizeOfInfo = sizeof info;
  mode.FrameBufferBase = modes[number].base;
  // Four bytes per pixel over the full scan line, padding included: 1024x768 without padding gives
  // 3145728 bytes.
  mode.FrameBufferSize = modes[number].base ? UINTN(info.PixelsPerScanLine) * 4 * info.VerticalResolution : 0;
}

FakeGraphics::Display &FakeGraphics::add_display(std::vector<Mode> modes, u32 current, bool console_out) {
  auto d = std::make_unique<Display>();
  d->modes = std::move(modes);
  d->protocol.QueryMode = fake_query_mode;
  d->protocol.SetMode = fake_set_mode;
  d->protocol.Blt = fake_blt;
  d->protocol.Mode = &d->mode;
  // Counts the member, since `modes` has been moved from by now.
  d->mode.MaxMode = UINT32(d->modes.size());
  d->force(current);
  // The Display lives on the heap, so this pointer and the returned reference stay valid when
  // `displays_` grows.
  instances[&d->protocol] = d.get();
  d->handle = fw_.add_protocol(fake_guid::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &d->protocol);
  // Passing the handle puts the marker beside the protocol; a null handle would create a second
  // one.
  if (console_out) fw_.add_protocol(fake_guid::EFI_CONSOLE_OUT_DEVICE_GUID, nullptr, d->handle);
  displays_.push_back(std::move(d));
  return *displays_.back();
}

FakeGraphics::Mode FakeGraphics::rgb(u32 width, u32 height, u32 stride) {
  return make_mode(width, height, PixelRedGreenBlueReserved8BitPerColor, {}, stride);
}

FakeGraphics::Mode FakeGraphics::bgr(u32 width, u32 height, u32 stride) {
  return make_mode(width, height, PixelBlueGreenRedReserved8BitPerColor, {}, stride);
}

FakeGraphics::Mode FakeGraphics::bitmask(u32 width, u32 height, u32 red, u32 green, u32 blue,
                                         u32 reserved, u32 stride) {
  return make_mode(width, height, PixelBitMask, {red, green, blue, reserved}, stride);
}

FakeGraphics::Mode FakeGraphics::blt_only(u32 width, u32 height) {
  return make_mode(width, height, PixelBltOnly, {}, 0);
}

// The masks stay zero whatever the format; PixelBitMask with real masks comes from `bitmask`.
FakeGraphics::Mode FakeGraphics::with_format(u32 width, u32 height, u32 pixel_format, u32 stride) {
  return make_mode(width, height, pixel_format, {}, stride);
}
