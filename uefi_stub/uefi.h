// UEFI types, status values, memory types, protocols and GUIDs used by the UEFI stub, under
// the UEFI and TCG standards' own names so the code can be held against them. The target is
// 32-bit ARM: UINTN and pointers are 32 bits, 64-bit fields are 8-byte aligned (AAPCS). The
// host tests compile this header with -m32, where the i386 ABI would align 64-bit fields to 4;
// UINT64 and INT64 carry an explicit 8-byte alignment so both builds share one layout.
#pragma once

#include <stddef.h>
#include <stdint.h>

#pragma GCC visibility push(hidden)

#define EFIAPI

// Describes the firmware's binary interface as C++ types, so the stub can call firmware functions
// through tables of pointers and read the records they fill in. Control starts at the system
// table, which leads to the boot and runtime services and to the array of configuration tables.
// Boot services then turn a GUID and a handle into a protocol structure, whose functions mostly
// take that structure back as their first argument. Member order, widths and padding are the
// contract here, and the static asserts stop the build when one of the checked sizes or offsets
// moves. Apart from the small status test EFI_ERROR, nothing here runs.
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
// The attribute sits on the typedef, so a field declared as plain uint64_t would not get it.
// Without it an i386 build would place PhysicalStart of EFI_MEMORY_DESCRIPTOR at offset 4 instead
// of 8 and shrink the record from 40 to 36 bytes.
typedef uint64_t UINT64 __attribute__((aligned(8)));
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64 __attribute__((aligned(8)));
// Natural-width integer of the target, used for sizes, counts and status values. It is half as
// wide as UINT64, so a file size or physical address loses its upper 32 bits when stored in one.
typedef uint32_t UINTN;
typedef int32_t INTN;
// One byte rather than C++ bool, because the other side of the call may store a nonzero value
// other than 1, which a bool object must not hold. Test it against zero, not against 1.
typedef uint8_t BOOLEAN;
typedef char CHAR8;
// Being char16_t, it lets u"..." literals pass to the firmware without a cast, as
// read_secure_boot_state does with u"SecureBoot". An L"..." literal has a different element type
// and would not compile here.
typedef char16_t CHAR16;
typedef void VOID;

// A plain alias of UINTN, so the compiler accepts a size or count where a status is meant, and the
// reverse.
typedef UINTN EFI_STATUS;
// Handles and events are both aliases of void *. Swapping one for the other, or passing a protocol
// pointer where a handle belongs, compiles without a warning, so argument order needs checking by
// eye.
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
// Stays 64 bits wide although pointers have 32. An output parameter of this type needs a full
// 8-byte variable behind it: pointing it at a 32-bit one lets the firmware overwrite the four
// bytes that follow. Narrow to a pointer after the call, and just for addresses below 4 GiB.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;
typedef UINT64 EFI_LBA;

// A build for a 64-bit host stops with this message, which explains the offset failures that would
// follow it: each pointer member would take 8 bytes instead of 4.
static_assert(sizeof(UINTN) == 4 && sizeof(VOID *) == 4, "32-bit target layout");
static_assert(alignof(UINT64) == 8, "64-bit fields are 8-byte aligned on the target");

// The first three groups are integers, so on a little-endian machine their bytes lie reversed in
// memory. EFI_GLOBAL_VARIABLE, written 8be4df61-93ca-11d2-..., is stored as 61 df e4 8b ca 93 d2
// 11 and then Data4 in its written order. Code that compares with a raw byte copy of a GUID must
// expect that order.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
// 4 + 2 + 2 + 8 gives 16 bytes with no padding, so two GUIDs may be compared as raw memory. The
// alignment of 4 means a GUID found at an odd address must be copied or compared by bytes, not
// read through an EFI_GUID pointer.
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);

// ---------------------------------------------------------------------------------------------
// Status values: errors have the top bit set.
inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x80000000u;
// Tests the top bit alone: EFI_NOT_FOUND, 0x8000000e, is an error, while EFI_SUCCESS and positive
// warning codes are not. This differs from comparing with EFI_SUCCESS, as quiesce_pci_dma does,
// which also rejects warnings.
constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
// The expected answer to a size query rather than a real failure. quiesce_pci_dma first calls
// LocateHandle with a size of 0 and no buffer, and goes on to allocate just when this status comes
// back.
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
inline constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFI_ERROR_BIT | 10;
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EFI_ERROR_BIT | 11;
inline constexpr EFI_STATUS EFI_NO_MEDIA = EFI_ERROR_BIT | 12;
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EFI_ERROR_BIT | 13;
// Often an ordinary answer. quiesce_pci_dma returns quietly on it because there are no PCI handles
// to handle, and read_secure_boot_state takes a missing "SecureBoot" variable as off, where other
// failures give unknown.
inline constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EFI_ERROR_BIT | 16;
inline constexpr EFI_STATUS EFI_NO_MAPPING = EFI_ERROR_BIT | 17;
inline constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_BIT | 18;
inline constexpr EFI_STATUS EFI_NOT_STARTED = EFI_ERROR_BIT | 19;
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;
inline constexpr EFI_STATUS EFI_ABORTED = EFI_ERROR_BIT | 21;
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EFI_ERROR_BIT | 22;
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EFI_ERROR_BIT | 23;
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EFI_ERROR_BIT | 24;
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EFI_ERROR_BIT | 25;
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;
inline constexpr EFI_STATUS EFI_CRC_ERROR = EFI_ERROR_BIT | 27;
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EFI_ERROR_BIT | 28;
// The number jumps from 28 to 31 here. The values are fixed by the firmware interface, so they
// must not be renumbered into a gapless sequence.
inline constexpr EFI_STATUS EFI_END_OF_FILE = EFI_ERROR_BIT | 31;
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EFI_ERROR_BIT | 32;
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EFI_ERROR_BIT | 33;

// ---------------------------------------------------------------------------------------------
// Memory: types, allocation types, attributes, descriptors.
enum EFI_MEMORY_TYPE : UINT32 {
  // The fixed UINT32 base makes the enum exactly 4 bytes wide in calls and structures. It also
  // lets a variable hold a number outside this list, such as a vendor-defined type, without
  // undefined behaviour.
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  // The type quiesce_pci_dma gives its handle buffer, and the one load_option_files promises for
  // its block of pages.
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  // Free memory as the firmware reports it. The type describes the moment the map was taken: a
  // later allocation can turn part of such a range into another type.
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
  // One past the last type listed, not a type itself. A memory map can carry larger numbers for
  // vendor-defined types, so a table indexed by type needs a range check against this value first.
  EfiMaxMemoryType = 16,
};

// Decides how AllocatePages reads the address variable on entry: ignored for AllocateAnyPages, the
// highest acceptable address for AllocateMaxAddress, the exact start for AllocateAddress.
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
  MaxAllocateType = 3,
};

inline constexpr UINT32 EFI_PAGE_SIZE = 4096;
// Must stay the base-2 logarithm of EFI_PAGE_SIZE, 1 << 12 = 4096. Page counts are rounded up:
// 5000 bytes give (5000 + 4095) >> 12 = 2 pages. In 32-bit arithmetic that sum wraps for sizes
// above 0xfffff001, so such sizes need a check or 64-bit arithmetic.
inline constexpr UINT32 EFI_PAGE_SHIFT = 12;

// Attribute bits share one 64-bit word. In a memory descriptor the cache bits tell what the range
// is capable of, not which mode is in use at the moment.
inline constexpr UINT64 EFI_MEMORY_UC = 0x1;
inline constexpr UINT64 EFI_MEMORY_WC = 0x2;
inline constexpr UINT64 EFI_MEMORY_WT = 0x4;
inline constexpr UINT64 EFI_MEMORY_WB = 0x8;
inline constexpr UINT64 EFI_MEMORY_UCE = 0x10;
inline constexpr UINT64 EFI_MEMORY_WP = 0x1000;
inline constexpr UINT64 EFI_MEMORY_RP = 0x2000;
inline constexpr UINT64 EFI_MEMORY_XP = 0x4000;
inline constexpr UINT64 EFI_MEMORY_NV = 0x8000;
inline constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
inline constexpr UINT64 EFI_MEMORY_RO = 0x20000;
inline constexpr UINT64 EFI_MEMORY_SP = 0x40000;
inline constexpr UINT64 EFI_MEMORY_CPU_CRYPTO = 0x80000;
inline constexpr UINT64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
// Bit 63, so the test must be made in 64 bits: storing Attribute in a UINTN first drops this bit
// and makes runtime regions look like ordinary ones. These are the regions the firmware still
// needs after boot services end.
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

inline constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// One entry of the memory map. Walk the map with the DescriptorSize that GetMemoryMap returns, not
// with sizeof, since firmware may use larger entries. With a DescriptorSize of 48 the entry at
// index 2 starts at byte 96, whereas indexing an array of this struct would read byte 80.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
// 4 bytes of Type, 4 of padding and four 64-bit fields make 40. The hole after Type is not a
// field, so its content means nothing and raw comparison of two descriptors is unreliable.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Type) == 0);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

// ---------------------------------------------------------------------------------------------
// Tables.
inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;
// Compared with Signature in the table header as one 64-bit number, which tells the kinds of table
// apart before their function pointers are used.
inline constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;
inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;

// Opens the system, boot services and runtime services tables. 8 + 4 * 4 = 24 bytes, which is why
// the first own member of each of those tables lies at offset 24.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8);
static_assert(offsetof(EFI_TABLE_HEADER, HeaderSize) == 12);
static_assert(offsetof(EFI_TABLE_HEADER, CRC32) == 16);

// One entry of the array that the system table points to. The GUID decides what VendorTable points
// at, for instance an EFI_RT_PROPERTIES_TABLE, so match the GUID before casting. Entries are 20
// bytes apart on this target, with no padding after the pointer.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

// The padding is spelled out as fields: Year and five single bytes end at offset 7, and Pad1
// brings Nanosecond to 8. TimeZone is signed, since a zone can lie on either side of UTC. Three of
// these records sit inside EFI_FILE_INFO, so a change of size here would move its later fields.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Nanosecond) == 8);
static_assert(offsetof(EFI_TIME, TimeZone) == 12);

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};
// Nine bytes of data, rounded up to 12 by the 4-byte alignment of the first two fields.
static_assert(sizeof(EFI_TIME_CAPABILITIES) == 12);

// These names are needed before their definitions, because the system table and the function types
// refer to them by pointer. EFI_CAPSULE_HEADER and EFI_OPEN_PROTOCOL_INFORMATION_ENTRY stay
// incomplete in this header: code can pass such pointers along but cannot read their fields.
struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_RUNTIME_SERVICES;
struct EFI_BOOT_SERVICES;
struct EFI_CAPSULE_HEADER;
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;

// The root from which the rest is reached. After a successful ExitBootServices the BootServices
// pointer and the console protocols must no longer be used, while RuntimeServices and the
// configuration tables remain. InstallConfigurationTable can add or remove entries, so read
// NumberOfTableEntries and ConfigurationTable afresh after calling it.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
// The 24-byte header plus twelve 4-byte members gives 72. FirmwareRevision needs no padding after
// it because handles and pointers are 4 bytes here.
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 28);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 32);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleOutHandle) == 40);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44);
static_assert(offsetof(EFI_SYSTEM_TABLE, StandardErrorHandle) == 48);
static_assert(offsetof(EFI_SYSTEM_TABLE, StdErr) == 52);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);

// ---------------------------------------------------------------------------------------------
// Boot services.
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE = 0 };
// Selects which other arguments count in a handle search. With ByProtocol the GUID is used and
// SearchKey is not, so quiesce_pci_dma passes a null key; with ByRegisterNotify the key from the
// registration is what matters.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };
// TimerRelative fires once and TimerPeriodic repeats. TimerCancel stops the timer, and the trigger
// time passed with it has no effect.
enum EFI_TIMER_DELAY : UINT32 { TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2 };

// Larger numbers mean higher priority. Code running at a raised level holds back notifications of
// that level and below, and many boot services may not be called there, so raised sections must be
// short.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

inline constexpr UINT32 EVT_TIMER = 0x80000000u;
inline constexpr UINT32 EVT_RUNTIME = 0x40000000u;
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;
// A compound value that contains the EVT_NOTIFY_SIGNAL bit: 0x200 | 0x1. Testing a type with a
// mask of 0x200 therefore also matches this one, so compare the whole value to recognise it.
inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201u;
// Also compound: it includes EVT_RUNTIME, 0x40000000, and EVT_NOTIFY_SIGNAL, 0x200, along with
// bits of its own. Pass it unchanged as the type instead of combining it with those two again.
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202u;

// Values for the Attributes argument of OpenProtocol. They are separate bits because the driver
// and exclusive modes can be requested together, as 0x10 | 0x20 = 0x30.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

// EFIAPI expands to nothing, so a callback is an ordinary function under the target's default
// calling convention. Keeping the marker in the function types shows which calls cross into or out
// of firmware.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

// Returns the level that was in force before the call. Keep that value and hand it to RestoreTPL,
// so that nested raise and restore pairs unwind to the right level; the new level must not be
// lower than the current one.
typedef EFI_TPL(EFIAPI *EFI_RAISE_TPL)(EFI_TPL NewTpl);
typedef VOID(EFIAPI *EFI_RESTORE_TPL)(EFI_TPL OldTpl);
// Memory is read and written by the same call: a limit or address goes in, depending on the
// allocation type, and the start of the block comes out. Set it again before a second request, or
// the previous result will serve as the new limit. Pages is a page count, not a byte count.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                               UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
// The address comes first here, the count second. The address is a 64-bit value, so under AAPCS it
// occupies two registers; a prototype with a 32-bit address would put Pages in the wrong register.
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// Called with a buffer that is too small, it reports the size needed. Allocating that buffer can
// itself add descriptors, so leave room for a few more. MapKey identifies this state of the map
// and is what ExitBootServices checks.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_MAP)(UINTN *MemoryMapSize,
                                               EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                               UINTN *DescriptorSize, UINT32 *DescriptorVersion);
// Takes the address of a VOID pointer, so callers receive into a void * and cast afterwards, as
// quiesce_pci_dma does with its handle list. The block is returned with FreePool, not FreePages.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl,
                                             EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                             EFI_EVENT *Event);
// TriggerTime counts units of 100 nanoseconds: a delay of 10 milliseconds is 100000.
typedef EFI_STATUS(EFIAPI *EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type,
                                          UINT64 TriggerTime);
// Blocks until one of the events is signalled and stores its position in the array in Index.
// NumberOfEvents counts array elements, so a single event is passed as its address and a count of
// 1.
typedef EFI_STATUS(EFIAPI *EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event,
                                               UINTN *Index);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CHECK_EVENT)(EFI_EVENT Event);
// The handle is passed by address because a null handle on entry asks the firmware to create one
// and store it there. GUID parameters are const in these types, so the constexpr GUIDs below can
// be passed without a cast.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle,
                                                           const EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             const EFI_GUID *Protocol,
                                                             VOID *OldInterface,
                                                             VOID *NewInterface);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             const EFI_GUID *Protocol,
                                                             VOID *Interface);
// The interface pointer that comes back still belongs to whoever installed it: callers use it but
// do not free it. pci_io_of turns a failed lookup into a null pointer, which makes its caller skip
// that handle.
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                         VOID **Registration);
// BufferSize is in bytes, both in and out. Three handles need 3 * 4 = 12 bytes, and
// quiesce_pci_dma divides by sizeof(EFI_HANDLE) to get its loop count.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                              const EFI_GUID *Protocol, VOID *SearchKey,
                                              UINTN *BufferSize, EFI_HANDLE *Buffer);
// Moves the caller's DevicePath pointer forward to the part that the found device did not match.
// Pass a copy if the start of the path is needed again, for example to free it.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(const EFI_GUID *Protocol,
                                                   EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                   EFI_HANDLE *Device);
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(const EFI_GUID *Guid, VOID *Table);
// With a null SourceBuffer the image is read through DevicePath; otherwise it is taken from
// memory. Loading does not run it: that takes a separate StartImage call with the returned handle.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                           VOID *SourceBuffer, UINTN SourceSize,
                                           EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                            CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus,
                                     UINTN ExitDataSize, CHAR16 *ExitData);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
// Succeeds just when MapKey still matches the current memory map. An allocation or release after
// GetMemoryMap can make the key stale, so on failure the map has to be fetched again before a
// retry. Work that needs boot services, such as quiesce_pci_dma, must come before this call.
typedef EFI_STATUS(EFIAPI *EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_MONOTONIC_COUNT)(UINT64 *Count);
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
// Timeout is in seconds, unlike the microseconds of Stall and the 100-nanosecond units of
// SetTimer. Zero turns the watchdog off.
typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode,
                                                   UINTN DataSize, CHAR16 *WatchdogData);
typedef EFI_STATUS(EFIAPI *EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle,
                                                   EFI_HANDLE *DriverImageHandle,
                                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                                   BOOLEAN Recursive);
// Null for both the driver and the child means that every driver managing the controller is
// disconnected, together with its children. quiesce_pci_dma calls it that way.
typedef EFI_STATUS(EFIAPI *EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle,
                                                      EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                              VOID **Interface, EFI_HANDLE AgentHandle,
                                              EFI_HANDLE ControllerHandle, UINT32 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                               EFI_HANDLE AgentHandle,
                                               EFI_HANDLE ControllerHandle);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL_INFORMATION)(
    EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
    UINTN *EntryCount);
typedef EFI_STATUS(EFIAPI *EFI_PROTOCOLS_PER_HANDLE)(EFI_HANDLE Handle,
                                                     EFI_GUID ***ProtocolBuffer,
                                                     UINTN *ProtocolBufferCount);
// Unlike LocateHandle, it allocates the array itself and reports a number of handles, not bytes.
// The caller releases the array with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                     const EFI_GUID *Protocol, VOID *SearchKey,
                                                     UINTN *NoHandles, EFI_HANDLE **Buffer);
// Finds an interface without naming a handle. When several handles carry the protocol the caller
// cannot choose between them, so device-specific work needs a handle search instead.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration,
                                                VOID **Interface);
// The variable part is a run of GUID pointer and interface pointer pairs, ended by a null pointer.
// The compiler checks neither the pairs nor the terminator. Installing takes the address of a
// handle, while uninstalling takes the handle itself.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE *Handle, ...);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);
typedef EFI_STATUS(EFIAPI *EFI_CALCULATE_CRC32)(VOID *Data, UINTN DataSize, UINT32 *Crc32);
typedef VOID(EFIAPI *EFI_COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
// The size comes before the fill value, the opposite of memset. Both are integers, so swapped
// arguments still compile.
typedef VOID(EFIAPI *EFI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl,
                                                EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID *NotifyContext,
                                                const EFI_GUID *EventGroup, EFI_EVENT *Event);

// The firmware fills this table and callers find each function by position, so entries must not be
// moved, removed or inserted, even those the stub does not call. The offset follows from the
// index: HandleProtocol has index 16, hence 24 + 16 * 4 = 88.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // An unused slot that holds its place at offset 92. Dropping it would shift each later entry
  // down by 4, so a call to LocateHandle would run a different function.
  VOID *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
  EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
  EFI_CALCULATE_CRC32 CalculateCrc32;
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
};
// 24 bytes of header and 44 pointers of 4 bytes make 200, which catches an added or lost entry.
// The offset checks below catch entries that have changed places.
static_assert(sizeof(EFI_BOOT_SERVICES) == 200);
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePages) == 36);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 48);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52);
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 56);
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 60);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 76);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88);
static_assert(offsetof(EFI_BOOT_SERVICES, Reserved) == 92);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 104);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 112);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 136);
static_assert(offsetof(EFI_BOOT_SERVICES, SetWatchdogTimer) == 140);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 148);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseProtocol) == 156);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 168);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172);
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 184);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 196);

// ---------------------------------------------------------------------------------------------
// Runtime services.
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
// Attributes combine as bits. For "MokSBStateRT", a value of 0x6 (boot and runtime access) has the
// non-volatile bit clear, so read_secure_boot_state takes its answer into account; with 0x7 it
// ignores the variable.
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

enum EFI_RESET_TYPE : UINT32 {
  EfiResetCold = 0,
  EfiResetWarm = 1,
  EfiResetShutdown = 2,
  EfiResetPlatformSpecific = 3,
};

typedef EFI_STATUS(EFIAPI *EFI_GET_TIME)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
typedef EFI_STATUS(EFIAPI *EFI_SET_TIME)(EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_GET_WAKEUP_TIME)(BOOLEAN *Enabled, BOOLEAN *Pending,
                                                EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_SET_WAKEUP_TIME)(BOOLEAN Enable, EFI_TIME *Time);
// VirtualMap uses the same entry stride as the memory map, DescriptorSize, and the caller fills in
// VirtualStart beforehand. It is meant for a single call after boot services have ended; from then
// on, runtime services are entered at the virtual addresses.
typedef EFI_STATUS(EFIAPI *EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize,
                                                        UINTN DescriptorSize,
                                                        UINT32 DescriptorVersion,
                                                        EFI_MEMORY_DESCRIPTOR *VirtualMap);
// Takes the address of a pointer and rewrites that pointer in place, so passing the pointer's own
// value would change whatever it points to.
typedef EFI_STATUS(EFIAPI *EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID **Address);
// DataSize is the buffer size on entry and the variable's size on return. read_byte_variable
// passes 1, so a two-byte variable yields EFI_BUFFER_TOO_SMALL instead of a truncated value.
// Attributes may be null when the caller does not need them, as in the "SecureBoot" and
// "SetupMode" reads.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             UINT32 *Attributes, UINTN *DataSize, VOID *Data);
// Walks the variables one at a time: start with an empty name, then pass the returned name and
// GUID back unchanged to get the next. The size is in bytes, not characters, and has to be set to
// the buffer's size again before each step.
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize,
                                                       CHAR16 *VariableName,
                                                       EFI_GUID *VendorGuid);
// Also serves to delete: a DataSize of 0 removes the variable. A size computed as zero by mistake
// therefore erases the value instead of storing an empty one.
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32 *HighCount);
// Has no status to return, because a successful reset does not come back to the caller.
typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                       UINTN DataSize, VOID *ResetData);
typedef EFI_STATUS(EFIAPI *EFI_UPDATE_CAPSULE)(EFI_CAPSULE_HEADER **CapsuleHeaderArray,
                                               UINTN CapsuleCount,
                                               EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_CAPSULE_CAPABILITIES)(EFI_CAPSULE_HEADER **CapsuleHeaderArray,
                                                           UINTN CapsuleCount,
                                                           UINT64 *MaximumCapsuleSize,
                                                           EFI_RESET_TYPE *ResetType);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes,
                                                    UINT64 *MaximumVariableStorageSize,
                                                    UINT64 *RemainingVariableStorageSize,
                                                    UINT64 *MaximumVariableSize);

// Also matched by position. 24 bytes of header and fourteen pointers make 80, and GetVariable, at
// index 6, lies at 24 + 6 * 4 = 48.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_GET_TIME GetTime;
  EFI_SET_TIME SetTime;
  EFI_GET_WAKEUP_TIME GetWakeupTime;
  EFI_SET_WAKEUP_TIME SetWakeupTime;
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  EFI_UPDATE_CAPSULE UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ConvertPointer) == 44);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 56);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 64);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 76);

// Runtime-properties table: which runtime services stay usable after boot services end.
inline constexpr UINT16 EFI_RT_PROPERTIES_TABLE_VERSION = 0x1;
// Bit numbers do not follow the member order of EFI_RUNTIME_SERVICES throughout. GetVariable is
// member 6 but bit 4, and SetVirtualAddressMap is member 4 but bit 7, so a mask cannot be derived
// from a member's index. A set bit means the service is supported.
inline constexpr UINT32 EFI_RT_SUPPORTED_GET_TIME = 0x0001;
inline constexpr UINT32 EFI_RT_SUPPORTED_SET_TIME = 0x0002;
inline constexpr UINT32 EFI_RT_SUPPORTED_GET_WAKEUP_TIME = 0x0004;
inline constexpr UINT32 EFI_RT_SUPPORTED_SET_WAKEUP_TIME = 0x0008;
inline constexpr UINT32 EFI_RT_SUPPORTED_GET_VARIABLE = 0x0010;
inline constexpr UINT32 EFI_RT_SUPPORTED_GET_NEXT_VARIABLE_NAME = 0x0020;
inline constexpr UINT32 EFI_RT_SUPPORTED_SET_VARIABLE = 0x0040;
inline constexpr UINT32 EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x0080;
inline constexpr UINT32 EFI_RT_SUPPORTED_CONVERT_POINTER = 0x0100;
inline constexpr UINT32 EFI_RT_SUPPORTED_GET_NEXT_HIGH_MONOTONIC_COUNT = 0x0200;
inline constexpr UINT32 EFI_RT_SUPPORTED_RESET_SYSTEM = 0x0400;
inline constexpr UINT32 EFI_RT_SUPPORTED_UPDATE_CAPSULE = 0x0800;
inline constexpr UINT32 EFI_RT_SUPPORTED_QUERY_CAPSULE_CAPABILITIES = 0x1000;
inline constexpr UINT32 EFI_RT_SUPPORTED_QUERY_VARIABLE_INFO = 0x2000;

// Reached through the configuration table entry that carries EFI_RT_PROPERTIES_TABLE_GUID. If no
// such entry exists, there is no mask to test, which is not the same as a mask of zero.
struct EFI_RT_PROPERTIES_TABLE {
  UINT16 Version;
  UINT16 Length;
  UINT32 RuntimeServicesSupported;
};
static_assert(sizeof(EFI_RT_PROPERTIES_TABLE) == 8);
static_assert(offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4);

// ---------------------------------------------------------------------------------------------
// Device paths.
struct EFI_DEVICE_PATH_PROTOCOL {
  // A path is a run of variable-length nodes, and the type and subtype together decide what
  // follows this common header.
  UINT8 Type;
  UINT8 SubType;
  // Little-endian length of the whole node including these four header bytes, kept as two bytes so
  // that nodes can start at odd addresses. Compute it as Length[0] | Length[1] << 8: {0x14, 0x00}
  // is 20. A walker must reject values below 4, since a zero would keep it on the same node for
  // ever.
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);

inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;
// Marks an end node, but the subtype decides of what. 0xff finishes the path, while 0x01 just
// separates two instances, and more nodes follow it. A loop that stops on the type alone would
// miss the later instances.
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7f;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
// Subtypes have a meaning just within their type. The value 3 here is a subtype of
// MEDIA_DEVICE_PATH and has nothing to do with MESSAGING_DEVICE_PATH, which is also 3.
inline constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;

// Vendor-defined media node: the header, then the vendor GUID (byte-aligned in a path).
struct VENDOR_DEVICE_PATH {
  // Its length field must hold 20, the header plus the GUID, when no vendor data follows.
  EFI_DEVICE_PATH_PROTOCOL Header;
  // A byte array instead of EFI_GUID keeps the alignment at 1, so the node can follow one of odd
  // length. The bytes are in memory order, as described at EFI_GUID, and can be copied directly
  // from a GUID object on this little-endian target.
  UINT8 Guid[16];
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20 && offsetof(VENDOR_DEVICE_PATH, Guid) == 4);

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL;
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_FROM_TEXT_NODE)(
    const CHAR16 *TextDeviceNode);
// Returns a newly allocated path, or null when the conversion fails. The caller owns the result
// and releases it with FreePool.
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_FROM_TEXT_PATH)(
    const CHAR16 *TextDevicePath);
// Its functions take no This pointer, unlike those of the other protocols here that have
// functions, so the text is the first argument.
struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
  EFI_DEVICE_PATH_FROM_TEXT_NODE ConvertTextToDeviceNode;
  EFI_DEVICE_PATH_FROM_TEXT_PATH ConvertTextToDevicePath;
};
static_assert(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL) == 8);
static_assert(offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath) == 4);

// ---------------------------------------------------------------------------------------------
// Loaded image.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // A size in bytes although the options are usually UTF-16 text: "dtb=" takes 8 bytes. Bound a
  // scan with this value, because a terminating NUL is not guaranteed.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  // ImageBase ends at offset 36, and the 8-byte alignment puts this field at 40. Without the
  // explicit alignment an i386 build would place it at 36 and shift the fields after it.
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
};
// Unload ends at 60, and the 8-byte alignment of ImageSize rounds the record up to 64.
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle) == 4);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 8);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 16);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType) == 52);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56);

// ---------------------------------------------------------------------------------------------
// Simple text output and input.
struct SIMPLE_TEXT_OUTPUT_MODE {
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};
// Five 4-byte integers and one byte are 21 bytes, padded to 24.
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, CursorVisible) == 20);

typedef EFI_STATUS(EFIAPI *EFI_TEXT_RESET)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                           BOOLEAN ExtendedVerification);
// The string must end with a NUL, since no length is passed. The console treats carriage return
// and line feed separately, so a new line at the left margin needs both characters.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                            const CHAR16 *String);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_TEST_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                 const CHAR16 *String);
// Columns and Rows are outputs for the mode asked about, which need not be the current one. An
// unsupported mode number gives an error and no dimensions.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_QUERY_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                UINTN ModeNumber, UINTN *Columns, UINTN *Rows);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                              UINTN ModeNumber);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_ATTRIBUTE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                   UINTN Attribute);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_CLEAR_SCREEN)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_CURSOR_POSITION)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                         UINTN Column, UINTN Row);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_ENABLE_CURSOR)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                   BOOLEAN Visible);

// Pass the same structure pointer the function was read from as This. Nine function pointers come
// before Mode, hence its offset 36; Mode points to state that the firmware updates, so read it
// again after changing mode or moving the cursor.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_TEXT_RESET Reset;
  EFI_TEXT_STRING OutputString;
  EFI_TEXT_TEST_STRING TestString;
  EFI_TEXT_QUERY_MODE QueryMode;
  EFI_TEXT_SET_MODE SetMode;
  EFI_TEXT_SET_ATTRIBUTE SetAttribute;
  EFI_TEXT_CLEAR_SCREEN ClearScreen;
  EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
  EFI_TEXT_ENABLE_CURSOR EnableCursor;
  SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, ClearScreen) == 24);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 36);

// For keys without a character, such as arrows, UnicodeChar is 0 and ScanCode tells which key it
// was. For ordinary characters it is the other way round.
struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4 && offsetof(EFI_INPUT_KEY, UnicodeChar) == 2);

typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                            BOOLEAN ExtendedVerification);
// Does not wait: with no key pending it returns EFI_NOT_READY. To block, wait on WaitForKey with
// WaitForEvent and then read the key.
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                               EFI_INPUT_KEY *Key);
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_INPUT_RESET Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  EFI_EVENT WaitForKey;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 12);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 4);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8);

// ---------------------------------------------------------------------------------------------
// Graphics output.
enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
  // The name lists the bytes of a pixel from the lowest address up: red at byte 0, green at 1,
  // blue at 2. Read as a little-endian 32-bit word, red is therefore in the low 8 bits.
  PixelRedGreenBlueReserved8BitPerColor = 0,
  PixelBlueGreenRedReserved8BitPerColor = 1,
  // The one format in which PixelInformation describes the colours; for the two fixed formats
  // above, the layout follows from the format itself.
  PixelBitMask = 2,
  // No linear frame buffer can be used in this format, so drawing has to go through Blt, which
  // ends with boot services.
  PixelBltOnly = 3,
  PixelFormatMax = 4,
};

// Masks over one pixel value, each covering the bits of its channel. For comparison, the fixed
// blue-green-red layout corresponds to a red mask of 0x00ff0000, a green one of 0x0000ff00 and a
// blue one of 0x000000ff.
struct EFI_PIXEL_BITMASK {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);

// Rows are PixelsPerScanLine apart, which can exceed HorizontalResolution. With 1366 visible
// pixels, 1376 per line and 4 bytes each, the second row starts at byte 1376 * 4 = 5504; using the
// visible width would slant the picture.
struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  UINT32 PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);

// Describes the mode in force, so values copied from it are out of date after SetMode.
// FrameBufferBase is a 64-bit physical address and can lie beyond what a 32-bit pointer reaches.
// The record ends at 28 and is padded to 32.
struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  UINT32 MaxMode;
  UINT32 Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
  UINTN SizeOfInfo;
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24);

// Blt buffers use this blue-first order whatever pixel format the mode has; the firmware converts.
// Code that writes the frame buffer directly has to follow PixelFormat instead.
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4);

// Also decides what the coordinates of Blt refer to. For a buffer-to-video copy the source
// position lies in the buffer and the destination on the screen; for video-to-buffer it is the
// reverse. A fill reads a single pixel from the buffer.
enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : UINT32 {
  EfiBltVideoFill = 0,
  EfiBltVideoToBltBuffer = 1,
  EfiBltBufferToVideo = 2,
  EfiBltVideoToVideo = 3,
  EfiGraphicsOutputBltOperationMax = 4,
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE)(
    EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE)(
    EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber);
// Delta is the length in bytes of a full row of BltBuffer. Zero says that the rows are exactly
// Width pixels long, so copying a part of a wider buffer needs the real value: 100 pixels per row
// means 400.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT)(
    EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
    EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
    UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Blt;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12);

// ---------------------------------------------------------------------------------------------
// Simple file system and file.
inline constexpr UINT64 EFI_FILE_MODE_READ = 0x1;
// Writing is not accepted on its own: combine it with read access, as 0x1 | 0x2 = 0x3, and add the
// create bit on top of both to make a new file.
inline constexpr UINT64 EFI_FILE_MODE_WRITE = 0x2;
inline constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;
// File attributes, a separate set from the open modes above although the numbers overlap: 0x1 is
// both EFI_FILE_MODE_READ and EFI_FILE_READ_ONLY. Both arguments of Open are UINT64, so the
// compiler does not notice when they are swapped.
inline constexpr UINT64 EFI_FILE_READ_ONLY = 0x01;
inline constexpr UINT64 EFI_FILE_HIDDEN = 0x02;
inline constexpr UINT64 EFI_FILE_SYSTEM = 0x04;
inline constexpr UINT64 EFI_FILE_RESERVED = 0x08;
inline constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;
inline constexpr UINT64 EFI_FILE_ARCHIVE = 0x20;

// EFI_FILE_IO_TOKEN is not defined in this header, which is enough for the function types below
// but not for building a token.
struct EFI_FILE_PROTOCOL;
struct EFI_FILE_IO_TOKEN;
// FileName is taken relative to This, which may be a directory or the volume's root; a leading
// backslash starts from the root. The new handle is independent of This and needs its own Close.
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                          const CHAR16 *FileName, UINT64 OpenMode,
                                          UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
// Closes the handle even when the file could not be deleted, so Close must not follow it.
typedef EFI_STATUS(EFIAPI *EFI_FILE_DELETE)(EFI_FILE_PROTOCOL *This);
// BufferSize holds the room on entry and the number of bytes read on return. A read at the end of
// the file succeeds with 0 bytes, so a loop has to stop on a zero count as well as on an error.
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize,
                                          VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize,
                                           VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
// A position with all 64 bits set means the end of the file. AAPCS passes the 64-bit argument in
// an even-odd register pair, r2 and r3, leaving r1 unused, so the declared width has to match
// exactly.
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 Position);
// For EFI_FILE_INFO_ID the buffer must hold the fixed part and the name with its NUL: a name of 10
// characters takes 80 + 11 * 2 = 102 bytes. If it is too small, the status is EFI_BUFFER_TOO_SMALL
// and BufferSize gives the size needed.
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL *This,
                                              const EFI_GUID *InformationType, UINTN *BufferSize,
                                              VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_INFO)(EFI_FILE_PROTOCOL *This,
                                              const EFI_GUID *InformationType, UINTN BufferSize,
                                              VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH)(EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN_EX)(EFI_FILE_PROTOCOL *This,
                                             EFI_FILE_PROTOCOL **NewHandle,
                                             const CHAR16 *FileName, UINT64 OpenMode,
                                             UINT64 Attributes, EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_FILE_DELETE Delete;
  EFI_FILE_READ Read;
  EFI_FILE_WRITE Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  EFI_FILE_SET_INFO SetInfo;
  EFI_FILE_FLUSH Flush;
  // This entry and the three after it belong to the second revision of the protocol. Check
  // Revision before using them, because a table of the first revision ends with Flush.
  EFI_FILE_OPEN_EX OpenEx;
  EFI_FILE_READ_EX ReadEx;
  EFI_FILE_WRITE_EX WriteEx;
  EFI_FILE_FLUSH_EX FlushEx;
};
// An 8-byte Revision and fourteen pointers give 64.
static_assert(sizeof(EFI_FILE_PROTOCOL) == 64);
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 12);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20);
static_assert(offsetof(EFI_FILE_PROTOCOL, SetPosition) == 32);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36);
static_assert(offsetof(EFI_FILE_PROTOCOL, FlushEx) == 60);

// Size counts this record including the name, while FileSize is the length of the contents.
// FileSize has 64 bits and buffer sizes have 32: 0x100000010 cut to a UINTN becomes 0x10, so check
// the upper half before allocating.
struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[];
};
// Three 8-byte sizes, three 16-byte times and one 8-byte attribute word make 24 + 48 + 8 = 80. The
// name starts right there and adds nothing to sizeof, so room for it has to be added by hand.
static_assert(sizeof(EFI_FILE_INFO) == 80);
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, PhysicalSize) == 16);
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
// OpenVolume hands out the root directory as a file handle, which the caller closes like a file it
// has opened. The 8-byte Revision rounds the 12 bytes of content up to 16.
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

// ---------------------------------------------------------------------------------------------
// Load file 2.
struct EFI_LOAD_FILE2_PROTOCOL;
// With a null Buffer the call reports the needed size in BufferSize and returns
// EFI_BUFFER_TOO_SMALL; a second call with that much room loads the data. BootPolicy has to be
// false for this protocol.
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE2)(EFI_LOAD_FILE2_PROTOCOL *This,
                                           EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                           UINTN *BufferSize, VOID *Buffer);
struct EFI_LOAD_FILE2_PROTOCOL {
  EFI_LOAD_FILE2 LoadFile;
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4);

// ---------------------------------------------------------------------------------------------
// Random numbers.
typedef EFI_GUID EFI_RNG_ALGORITHM;
struct EFI_RNG_PROTOCOL;
// The list size is in bytes, 16 for each algorithm GUID, and follows the usual pattern of asking
// for the size first.
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_INFO)(EFI_RNG_PROTOCOL *This,
                                             UINTN *RNGAlgorithmListSize,
                                             EFI_RNG_ALGORITHM *RNGAlgorithmList);
// A null algorithm pointer asks for the firmware's default generator. A named one, such as
// EFI_RNG_ALGORITHM_RAW, can be refused as unsupported, so callers need a fallback.
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_RNG)(EFI_RNG_PROTOCOL *This,
                                            const EFI_RNG_ALGORITHM *RNGAlgorithm,
                                            UINTN RNGValueLength, UINT8 *RNGValue);
struct EFI_RNG_PROTOCOL {
  EFI_RNG_GET_INFO GetInfo;
  EFI_RNG_GET_RNG GetRNG;
};
static_assert(sizeof(EFI_RNG_PROTOCOL) == 8 && offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4);

// ---------------------------------------------------------------------------------------------
// TCG2 (TPM 2.0) protocol. Its records are packed.
inline constexpr UINT32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
// The formats are single bits, so the same constants serve as the one format requested from
// GetEventLog and as masks on SupportedEventLogs.
inline constexpr UINT32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;
inline constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;
// Events of this type are recorded in the log without extending a measurement register, so a
// replay of the log has to skip them.
inline constexpr UINT32 EV_NO_ACTION = 0x3;
inline constexpr UINT32 EV_EVENT_TAG = 0x6;
typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
typedef UINT32 EFI_TCG2_EVENT_LOG_BITMAP;
typedef UINT32 EFI_TCG2_EVENT_ALGORITHM_BITMAP;

struct [[gnu::packed]] EFI_TCG2_VERSION {
  UINT8 Major;
  UINT8 Minor;
};

// Packing matters: Size and the two versions take 1 + 2 + 2 = 5 bytes, and HashAlgorithmBitmap
// follows at 5, where normal alignment would put it at 8. Read such fields through the struct, not
// through a UINT32 pointer, which would be misaligned. The caller stores the record's size in Size
// before asking for the capabilities.
struct [[gnu::packed]] EFI_TCG2_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  EFI_TCG2_VERSION StructureVersion;
  EFI_TCG2_VERSION ProtocolVersion;
  EFI_TCG2_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
  EFI_TCG2_EVENT_LOG_BITMAP SupportedEventLogs;
  BOOLEAN TPMPresentFlag;
  UINT16 MaxCommandSize;
  UINT16 MaxResponseSize;
  UINT32 ManufacturerID;
  UINT32 NumberOfPCRBanks;
  EFI_TCG2_EVENT_ALGORITHM_BITMAP ActivePcrBanks;
};
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 30);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 5);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 13);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks) == 26);

// 4 + 2 + 4 + 4 = 14 bytes when packed; without the attribute PCRIndex would move from 6 to 8.
// HeaderSize holds the size of this header alone, not that of the event.
struct [[gnu::packed]] EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  UINT32 PCRIndex;
  UINT32 EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, PCRIndex) == 6);
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, EventType) == 10);

// Size covers itself, the header and the data: an event with 5 bytes of data has 4 + 14 + 5 = 23.
// The data follows directly at 18, so one allocation holds the whole record.
struct [[gnu::packed]] EFI_TCG2_EVENT {
  UINT32 Size;
  EFI_TCG2_EVENT_HEADER Header;
  UINT8 Event[];
};
static_assert(sizeof(EFI_TCG2_EVENT) == 18);
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18);

// Final-events table (TCG2; the confidential-computing one has the same layout).
struct EFI_TCG2_FINAL_EVENTS_TABLE {
  UINT64 Version;
  // Counts records, not bytes. The records have different lengths, so the end of the table is
  // found by parsing them one after another.
  UINT64 NumberOfEvents;
  UINT8 Event[];
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents) == 8);

struct EFI_TCG2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_CAPABILITY)(
    EFI_TCG2_PROTOCOL *This, EFI_TCG2_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
// Gives the start of the log and the start of its last entry, not the end of the log. The full
// length therefore needs the size of that last entry, which has to be parsed. Both addresses need
// 64-bit variables.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_EVENT_LOG)(EFI_TCG2_PROTOCOL *This,
                                                   EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                                   EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                                   EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                                   BOOLEAN *EventLogTruncated);
// Hashes the given data, extends the register named in the event header and appends the event to
// the log. The data hashed and the data logged are separate, so the event can describe a large
// buffer briefly.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_HASH_LOG_EXTEND_EVENT)(EFI_TCG2_PROTOCOL *This, UINT64 Flags,
                                                           EFI_PHYSICAL_ADDRESS DataToHash,
                                                           UINT64 DataToHashLen,
                                                           EFI_TCG2_EVENT *EfiTcgEvent);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_SUBMIT_COMMAND)(EFI_TCG2_PROTOCOL *This,
                                                    UINT32 InputParameterBlockSize,
                                                    UINT8 *InputParameterBlock,
                                                    UINT32 OutputParameterBlockSize,
                                                    UINT8 *OutputParameterBlock);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This,
                                                          UINT32 *ActivePcrBanks);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This,
                                                          UINT32 ActivePcrBanks);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This,
                                                                        UINT32 *OperationPresent,
                                                                        UINT32 *Response);
struct EFI_TCG2_PROTOCOL {
  EFI_TCG2_GET_CAPABILITY GetCapability;
  EFI_TCG2_GET_EVENT_LOG GetEventLog;
  EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
  EFI_TCG2_SUBMIT_COMMAND SubmitCommand;
  EFI_TCG2_GET_ACTIVE_PCR_BANKS GetActivePcrBanks;
  EFI_TCG2_SET_ACTIVE_PCR_BANKS SetActivePcrBanks;
  EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS GetResultOfSetActivePcrBanks;
};
// Seven function pointers and no revision field; the protocol's version comes from GetCapability
// instead.
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 28);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4);
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 8);

// ---------------------------------------------------------------------------------------------
// Confidential-computing measurement protocol. Its records are packed like TCG2's.
inline constexpr UINT32 EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x2;
inline constexpr UINT16 EFI_CC_EVENT_HEADER_VERSION = 1;
// A measurement register index, not a PCR number, though both are plain UINT32 values and the
// compiler accepts either. Obtain it from MapPcrToMrIndex.
typedef UINT32 EFI_CC_MR_INDEX;
typedef UINT32 EFI_CC_EVENT_LOG_FORMAT;
typedef UINT32 EFI_CC_EVENT_LOG_BITMAP;
typedef UINT32 EFI_CC_EVENT_ALGORITHM_BITMAP;

struct [[gnu::packed]] EFI_CC_VERSION {
  UINT8 Major;
  UINT8 Minor;
};

struct [[gnu::packed]] EFI_CC_TYPE {
  UINT8 Type;
  UINT8 SubType;
};

// Starts like the TCG2 record, with both bitmaps at offsets 5 and 9, but goes on with a two-byte
// CcType at 13 and ends at 15. The two types are therefore not interchangeable although their
// first fields agree.
struct [[gnu::packed]] EFI_CC_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  EFI_CC_VERSION StructureVersion;
  EFI_CC_VERSION ProtocolVersion;
  EFI_CC_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
  EFI_CC_EVENT_LOG_BITMAP SupportedEventLogs;
  EFI_CC_TYPE CcType;
};
static_assert(sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY) == 15);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 9);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, CcType) == 13);

// Byte for byte the same shape as EFI_TCG2_EVENT_HEADER, with the field at offset 6 holding a
// measurement register index instead of a PCR number.
struct [[gnu::packed]] EFI_CC_EVENT_HEADER {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  EFI_CC_MR_INDEX MrIndex;
  UINT32 EventType;
};
static_assert(sizeof(EFI_CC_EVENT_HEADER) == 14);
static_assert(offsetof(EFI_CC_EVENT_HEADER, MrIndex) == 6);
static_assert(offsetof(EFI_CC_EVENT_HEADER, EventType) == 10);

// Size has the same meaning as in EFI_TCG2_EVENT: the four bytes of Size, the 14-byte header and
// the data together.
struct [[gnu::packed]] EFI_CC_EVENT {
  UINT32 Size;
  EFI_CC_EVENT_HEADER Header;
  UINT8 Event[];
};
static_assert(sizeof(EFI_CC_EVENT) == 18);
static_assert(offsetof(EFI_CC_EVENT, Header) == 4);

struct EFI_CC_MEASUREMENT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_CC_GET_CAPABILITY)(EFI_CC_MEASUREMENT_PROTOCOL *This,
                                                  EFI_CC_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
typedef EFI_STATUS(EFIAPI *EFI_CC_GET_EVENT_LOG)(EFI_CC_MEASUREMENT_PROTOCOL *This,
                                                 EFI_CC_EVENT_LOG_FORMAT EventLogFormat,
                                                 EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                                 EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                                 BOOLEAN *EventLogTruncated);
typedef EFI_STATUS(EFIAPI *EFI_CC_HASH_LOG_EXTEND_EVENT)(EFI_CC_MEASUREMENT_PROTOCOL *This,
                                                         UINT64 Flags,
                                                         EFI_PHYSICAL_ADDRESS DataToHash,
                                                         UINT64 DataToHashLen,
                                                         EFI_CC_EVENT *CcEvent);
// Translates a PCR number for use in the event header. Call it before HashLogExtendEvent, since
// the index depends on the platform and a PCR without a counterpart gives an error.
typedef EFI_STATUS(EFIAPI *EFI_CC_MAP_PCR_TO_MR_INDEX)(EFI_CC_MEASUREMENT_PROTOCOL *This,
                                                       UINT32 PcrIndex,
                                                       EFI_CC_MR_INDEX *MrIndex);
// The first three slots play the same roles as in EFI_TCG2_PROTOCOL, but offset 12 holds
// MapPcrToMrIndex where the other has SubmitCommand. A pointer to one protocol must not be treated
// as the other.
struct EFI_CC_MEASUREMENT_PROTOCOL {
  EFI_CC_GET_CAPABILITY GetCapability;
  EFI_CC_GET_EVENT_LOG GetEventLog;
  EFI_CC_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
  EFI_CC_MAP_PCR_TO_MR_INDEX MapPcrToMrIndex;
};
static_assert(sizeof(EFI_CC_MEASUREMENT_PROTOCOL) == 16);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent) == 8);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 12);

// ---------------------------------------------------------------------------------------------
// PCI I/O.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  // The values form three groups of four, and the low two bits give the access size as 1 << (width
  // & 3): EfiPciIoWidthUint16 is 2 bytes, and EfiPciIoWidthFifoUint32, 6, is 1 << 2 = 4.
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
  // In the Fifo group the device address stays put while the buffer advances, as for a data port.
  EfiPciIoWidthFifoUint8 = 4,
  EfiPciIoWidthFifoUint16 = 5,
  EfiPciIoWidthFifoUint32 = 6,
  EfiPciIoWidthFifoUint64 = 7,
  // In the Fill group the buffer stays put while the device address advances, so one value is
  // repeated over a range.
  EfiPciIoWidthFillUint8 = 8,
  EfiPciIoWidthFillUint16 = 9,
  EfiPciIoWidthFillUint32 = 10,
  EfiPciIoWidthFillUint64 = 11,
  EfiPciIoWidthMaximum = 12,
};

// Directions are seen from the device: in a bus-master read the device reads system memory, so it
// carries data from the host to the device. Choosing the wrong one can leave caches or bounce
// buffers unsynchronised.
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
  EfiPciIoOperationBusMasterRead = 0,
  EfiPciIoOperationBusMasterWrite = 1,
  EfiPciIoOperationBusMasterCommonBuffer = 2,
  EfiPciIoOperationMaximum = 3,
};

enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet = 0,
  EfiPciIoAttributeOperationSet = 1,
  EfiPciIoAttributeOperationEnable = 2,
  EfiPciIoAttributeOperationDisable = 3,
  EfiPciIoAttributeOperationSupported = 4,
  EfiPciIoAttributeOperationMaximum = 5,
};

struct EFI_PCI_IO_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_POLL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This,
                                                            EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                            UINT8 BarIndex, UINT64 Offset,
                                                            UINT64 Mask, UINT64 Value,
                                                            UINT64 Delay, UINT64 *Result);
// Count is a number of elements of the given width, not bytes: a width of EfiPciIoWidthUint32 and
// a count of 4 move 16 bytes.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This,
                                                       EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT8 BarIndex, UINT64 Offset,
                                                       UINTN Count, VOID *Buffer);
// Configuration space has no BAR argument and a 32-bit offset, so it needs its own type.
// read_config16 passes a count of 1 with the 16-bit width, which moves 2 bytes and so matches its
// u16 buffer.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This,
                                                       EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_COPY_MEM)(EFI_PCI_IO_PROTOCOL *This,
                                                         EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                         UINT8 DestBarIndex, UINT64 DestOffset,
                                                         UINT8 SrcBarIndex, UINT64 SrcOffset,
                                                         UINTN Count);
// NumberOfBytes may come back smaller than requested, in which case the rest needs another
// mapping. Program the device with DeviceAddress, which can differ from the host address, and keep
// Mapping for the later Unmap.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_MAP)(EFI_PCI_IO_PROTOCOL *This,
                                                    EFI_PCI_IO_PROTOCOL_OPERATION Operation,
                                                    VOID *HostAddress, UINTN *NumberOfBytes,
                                                    EFI_PHYSICAL_ADDRESS *DeviceAddress,
                                                    VOID **Mapping);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_UNMAP)(EFI_PCI_IO_PROTOCOL *This, VOID *Mapping);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER)(EFI_PCI_IO_PROTOCOL *This,
                                                                EFI_ALLOCATE_TYPE Type,
                                                                EFI_MEMORY_TYPE MemoryType,
                                                                UINTN Pages, VOID **HostAddress,
                                                                UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_FREE_BUFFER)(EFI_PCI_IO_PROTOCOL *This,
                                                            UINTN Pages, VOID *HostAddress);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_FLUSH)(EFI_PCI_IO_PROTOCOL *This);
// Fills four separate outputs. quiesce_pci_dma looks at the bus number alone, so bus 0 of each
// segment keeps its drivers in the first pass.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_GET_LOCATION)(EFI_PCI_IO_PROTOCOL *This,
                                                             UINTN *SegmentNumber,
                                                             UINTN *BusNumber,
                                                             UINTN *DeviceNumber,
                                                             UINTN *FunctionNumber);
// Result receives the answer for the Get and Supported operations. The operations that change
// attributes have nothing to report there.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_ATTRIBUTES)(
    EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
    UINT64 Attributes, UINT64 *Result);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This,
                                                                   UINT8 BarIndex,
                                                                   UINT64 *Supports,
                                                                   VOID **Resources);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This,
                                                                   UINT64 Attributes,
                                                                   UINT8 BarIndex, UINT64 *Offset,
                                                                   UINT64 *Length);

struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};
// The read and write pair is stored inline, not behind a pointer, so Pci.Read lies at offset 24 of
// the protocol and Pci.Write at 28.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

// Two poll functions take 8 bytes and the three inline pairs 8 each, which brings CopyMem to 32.
// The ten pointers from there end at 72, already a multiple of 8, so RomSize needs no hole before
// it; RomImage ends at 84 and the record is padded to 88.
struct EFI_PCI_IO_PROTOCOL {
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_PCI_IO_PROTOCOL_COPY_MEM CopyMem;
  EFI_PCI_IO_PROTOCOL_MAP Map;
  EFI_PCI_IO_PROTOCOL_UNMAP Unmap;
  EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
  EFI_PCI_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
  EFI_PCI_IO_PROTOCOL_FLUSH Flush;
  EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
  EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
  EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES GetBarAttributes;
  EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES SetBarAttributes;
  UINT64 RomSize;
  VOID *RomImage;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 8);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Io) == 16);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, CopyMem) == 32);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 60);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, SetBarAttributes) == 68);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 80);

// ---------------------------------------------------------------------------------------------
// Memory attribute protocol.
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                      EFI_PHYSICAL_ADDRESS BaseAddress,
                                                      UINT64 Length, UINT64 *Attributes);
// Adds the given attributes and leaves the others as they are. Turning writable data into
// executable code thus takes two steps: set EFI_MEMORY_RO here and remove EFI_MEMORY_XP with the
// clear function. Address and length have to be page-aligned.
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                      EFI_PHYSICAL_ADDRESS BaseAddress,
                                                      UINT64 Length, UINT64 Attributes);
// Removes just the attributes named in the mask. It has the same parameter types as the set
// function, so calling the wrong one compiles and does the opposite.
typedef EFI_STATUS(EFIAPI *EFI_CLEAR_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                        EFI_PHYSICAL_ADDRESS BaseAddress,
                                                        UINT64 Length, UINT64 Attributes);
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
  EFI_GET_MEMORY_ATTRIBUTES GetMemoryAttributes;
  EFI_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
  EFI_CLEAR_MEMORY_ATTRIBUTES ClearMemoryAttributes;
};
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 12);
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes) == 8);

// ---------------------------------------------------------------------------------------------
// GUIDs of the stub, in the UEFI byte order (first three groups little-endian). Plain constexpr
// (internal linkage, a copy in each file that takes an address): an inline variable would be a
// weak definition, which the compiler reaches through the global offset table.
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
// Identifies an entry of the configuration table array, not a protocol, so it is compared with
// VendorGuid and not passed to HandleProtocol.
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = {
    0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};
constexpr EFI_GUID ZALIX_RESERVED_LIST_GUID = {
    0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};
constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
constexpr EFI_GUID ZALIX_MEMORY_MAP_GUID = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Not a protocol: it is passed to GetInfo as the information type and selects EFI_FILE_INFO as the
// layout of the result.
constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr EFI_GUID ZALIX_FB_DESCRIPTION_GUID = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};
constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
// Names an algorithm for GetRNG and is not something to look up on a handle.
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
constexpr EFI_GUID ZALIX_ENTROPY_TABLE_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
// The namespace in which read_secure_boot_state looks up "SecureBoot" and "SetupMode". A variable
// is identified by name and GUID together, so the same name under another GUID is a different
// variable.
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
// The separate namespace for "MokSBStateRT"; looking that name up under EFI_GLOBAL_VARIABLE would
// address a different variable.
constexpr EFI_GUID MOK_VENDOR_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
constexpr EFI_GUID ZALIX_MEASURE_LOG_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID = {
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID = {
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};
constexpr EFI_GUID ZALIX_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
// Used twice by quiesce_pci_dma: to find the handles, and again through pci_io_of to get the
// interface of each one. The second lookup is made afresh in both passes, because disconnecting a
// driver may have changed which handles still carry the protocol.
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
constexpr EFI_GUID ZALIX_CPU_MODE_GUID = {
    0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};

#pragma GCC visibility pop
