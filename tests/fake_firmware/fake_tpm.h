// Measurement sources of the fake firmware: the TCG2 protocol and the confidential-computing
// measurement protocol (each on a handle of its own, installed on request), with scripted
// answers, a record of every event handed in, and builders of the TCG event-log records the
// firmware keeps (format-1 and crypto-agile logs, final-events tables). Built on FakeFirmware:
// every protocol call is logged and can be failed there by its UEFI member name
// ("GetEventLog", "HashLogExtendEvent", "MapPcrToMrIndex").
//
//   FakeFirmware fw;
//   FakeTpm tpm(fw);
//   tpm.install_tcg2();
//   tcg_log::Log log({{4, 20}, {11, 32}});          // algorithm header: SHA-1, SHA-256
//   log.add(tcg_log::agile_event(0, 1, {{4, 20}, {11, 32}}, {1, 2, 3}));
//   tpm.tcg2_log[2] = {EFI_SUCCESS, log.location(), log.last_entry()};
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/types.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "uefi_stub/uefi.h"

namespace tcg_log {

struct Digest {
    u16 algorithm;
    u16 bytes;
};
inline constexpr u16 sha1 = 0x0004, sha256 = 0x000b;

// The algorithm header event (a TCG_PCR_EVENT carrying the crypto-agile signature) listing `algorithms`;
// `extra` bytes of vendor data follow the rows.
std::vector<u8> algorithm_header(const std::vector<Digest> &algorithms, u8 extra = 0);
// A TCG_PCR_EVENT2 with one digest per entry (digest bytes filled with a pattern).
std::vector<u8> agile_event(u32 pcr, u32 type, const std::vector<Digest> &digests,
                            const std::vector<u8> &data);
// A TCG_PCR_EVENT (format-1 log) with a 20-byte digest.
std::vector<u8> pcr_event(u32 pcr, u32 type, const std::vector<u8> &data);
// EFI_TCG2_FINAL_EVENTS_TABLE: Version 1, NumberOfEvents `count`, then the events' bytes.
std::vector<u8> final_events_table(u64 count, const std::vector<std::vector<u8>> &events);

// A log in one host buffer: its events back to back, the first at location(). The buffer is
// made exactly as long as the events (so the sanitizer build catches a read past it), once
// location() or last_entry() is first asked for; add nothing after that.
class Log {
  public:
    Log() = default;
    explicit Log(const std::vector<Digest> &algorithms) { add(algorithm_header(algorithms)); }
    void add(const std::vector<u8> &event);
    u64 location();
    // Address of the last event added (0 for an empty log).
    u64 last_entry();
    // Offsets of the events in the buffer.
    const std::vector<size_t> &offsets() const { return offsets_; }
    const std::vector<u8> &bytes() const { return bytes_; }

  private:
    std::vector<u8> bytes_;
    std::vector<size_t> offsets_;
    std::unique_ptr<u8[]> buffer_;
    u8 *placed();
};

}  // namespace tcg_log

class FakeTpm {
  public:
    enum Kind { tcg2, cc };

    explicit FakeTpm(FakeFirmware &fw);
    ~FakeTpm();
    FakeTpm(const FakeTpm &) = delete;
    FakeTpm &operator=(const FakeTpm &) = delete;

    // The protocols, each on a new handle.
    void install_tcg2();
    void install_cc();

    // GetEventLog's answer per log format: the status, and (when `write`) the values written.
    // A format without an entry answers EFI_INVALID_PARAMETER and writes nothing.
    struct LogAnswer {
        EFI_STATUS status = EFI_SUCCESS;
        u64 location = 0;
        u64 last_entry = 0;
        BOOLEAN truncated = 0;
        bool write = true;
    };
    std::map<u32, LogAnswer> tcg2_log, cc_log;

    // What HashLogExtendEvent answers (after recording the call).
    EFI_STATUS extend_status = EFI_SUCCESS;
    // MapPcrToMrIndex writes PCR index + mr_offset and answers map_status.
    u32 mr_offset = 1;
    EFI_STATUS map_status = EFI_SUCCESS;

    struct Extend {
        Kind kind;
        u64 flags;
        u64 address;
        u64 length;
        std::vector<u8> record;  // the record's Size bytes
        std::vector<u8> data;    // the measured bytes
    };
    const std::vector<Extend> &extends() const { return extends_; }
    struct LogRequest {
        Kind kind;
        u32 format;
    };
    const std::vector<LogRequest> &log_requests() const { return log_requests_; }
    const std::vector<u32> &mapped_pcrs() const { return mapped_pcrs_; }

    // Internals shared with the protocol functions.
    FakeFirmware &fw_;
    EFI_TCG2_PROTOCOL tcg2_protocol_{};
    EFI_CC_MEASUREMENT_PROTOCOL cc_protocol_{};
    std::vector<Extend> extends_;
    std::vector<LogRequest> log_requests_;
    std::vector<u32> mapped_pcrs_;

    static FakeTpm *current();
    EFI_STATUS get_event_log(Kind kind, u32 format, EFI_PHYSICAL_ADDRESS *location,
                             EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated);
    EFI_STATUS extend(Kind kind, u64 flags, u64 address, u64 length, const void *record);
};
