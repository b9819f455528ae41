// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The simulated platform's SMM status-code protocol, and the listener behind
// it that turns the driver's debug status codes into the text a serial log
// would show.
//
// Typical use, by a test or a tool:
//
//   SimPlatform platform;
//   StatusCodeProtocol status_code(platform);       // installed from the start
//   platform.Cmos().bytes[0xC0] = 1;                  // DEBUG_ERROR messages
//   platform.Load(driver);
//   for (const DebugMessage &m : status_code.DebugMessages()) puts(m.text.c_str());
//
// The protocol can also start absent (StatusCodeProtocol::kAbsent) and be
// installed later with Install(), and can answer every report with a chosen
// status (`return_status`), or one report with a fault on
// Service::kReportStatusCode (ServiceFaults.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DebugMessageFormat.h"
#include "SimPlatform.h"

extern "C" {
#include <Pi/PiStatusCode.h>
#include <Protocol/SmmStatusCode.h>
}

namespace vok::sim {

// One call of ReportStatusCode, as the protocol received it.
struct StatusCodeReport {
  EFI_STATUS_CODE_TYPE type = 0;
  EFI_STATUS_CODE_VALUE value = 0;
  uint32_t instance = 0;
  std::optional<EFI_GUID> caller_id;   // nullopt: CallerId was null
  const void *data_address = nullptr;  // the Data pointer as passed
  // HeaderSize + Size bytes of Data (the header and the record), copied during
  // the call; empty for null Data. Cut short where the memory was unreadable.
  std::vector<uint8_t> data;
  bool data_readable = true;          // all of HeaderSize + Size bytes could be read
  bool data_in_live_pool = false;     // Data lay in a live SMM pool block during the call
  EFI_STATUS returned = EFI_SUCCESS;  // what the protocol answered
};

// A debug status code decoded by the listener.
struct DebugMessage {
  uint32_t level = 0;  // ErrorLevel of the record
  std::string format;  // the format string the driver sent
  DebugSlots slots{};  // the argument slots as sent
  std::string text;    // the format applied to the slots, as a serial log shows it
};

class StatusCodeProtocol {
 public:
  enum Presence { kAbsent, kInstalled };

  // kInstalled puts the protocol in the platform's SMM protocol database at
  // once; kAbsent leaves it out until Install().
  explicit StatusCodeProtocol(SimPlatform &platform, Presence presence = kInstalled);
  StatusCodeProtocol(const StatusCodeProtocol &) = delete;
  StatusCodeProtocol &operator=(const StatusCodeProtocol &) = delete;

  // Puts the protocol in the platform's SMM protocol database unless it is
  // there already; Remove() takes it out again.
  void Install();
  void Remove();
  bool Installed() const;
  EFI_SMM_STATUS_CODE_PROTOCOL *Interface() { return &instance_.protocol; }

  // What ReportStatusCode answers (the report is recorded either way).
  EFI_STATUS return_status = EFI_SUCCESS;

  const std::vector<StatusCodeReport> &Reports() const { return reports_; }
  void ClearReports() { reports_.clear(); }
  // The debug status codes among the reports, decoded, in order.
  std::vector<DebugMessage> DebugMessages() const;

 private:
  struct Instance {
    EFI_SMM_STATUS_CODE_PROTOCOL protocol;  // first, so This leads back here
    StatusCodeProtocol *owner;
  };
  static EFI_STATUS EFIAPI ReportStatusCodeEntry(const EFI_SMM_STATUS_CODE_PROTOCOL *self,
                                                 EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                                 UINT32 instance, const EFI_GUID *caller_id,
                                                 EFI_STATUS_CODE_DATA *data);

  SimPlatform &platform_;
  Instance instance_;
  std::vector<StatusCodeReport> reports_;
};

// The listener: decodes a report that is a debug status code (type
// EFI_DEBUG_CODE, data of type gEfiStatusCodeDataTypeDebugGuid holding a
// complete record), or nullopt for any other report.
std::optional<DebugMessage> DecodeDebugStatusCode(const StatusCodeReport &report);

}  // namespace vok::sim
