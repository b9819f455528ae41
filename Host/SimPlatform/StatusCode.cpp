// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The simulated SMM status-code protocol and its debug listener.
#include "StatusCode.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "DebugMessageFormat.h"
#include "ProcessMemory.h"

namespace vok::sim {
namespace {

// Records every ReportStatusCode call made through the simulated protocol and turns the debug ones
// among them into readable messages. A call enters through the function pointer in
// instance_.protocol, finds its StatusCodeProtocol object through the owner pointer beside it,
// copies the caller's memory and appends a report to reports_. DebugMessages decodes only those
// copies later, so the caller may free or reuse its buffers once the call is over.
constexpr size_t kHeaderSize = sizeof(EFI_STATUS_CODE_DATA);
constexpr size_t kRecordSlotsOffset = VOK_DEBUG_RECORD_SLOTS_OFFSET;
constexpr size_t kRecordFormatOffset = VOK_DEBUG_RECORD_FORMAT_OFFSET;
constexpr uint32_t kStatusCodeTypeMask = 0xFF;

// Copies instead of casting the pointer, because a record may start at any alignment. The caller
// must have checked that sizeof(T) bytes are there.
template <typename T>
T Load(const uint8_t *bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

}  // namespace

std::optional<DebugMessage> DecodeDebugStatusCode(const StatusCodeReport &report) {
  // Only the low byte of the type is compared, so severity bits above it do not hide a debug code.
  if ((report.type & kStatusCodeTypeMask) != EFI_DEBUG_CODE || report.data.size() < kHeaderSize) {
    return std::nullopt;
  }
  const uint8_t *data = report.data.data();
  uint16_t header_size = Load<uint16_t>(data + OFFSET_OF(EFI_STATUS_CODE_DATA, HeaderSize));
  uint16_t size = Load<uint16_t>(data + OFFSET_OF(EFI_STATUS_CODE_DATA, Size));
  EFI_GUID type = Load<EFI_GUID>(data + OFFSET_OF(EFI_STATUS_CODE_DATA, Type));
  // header_size is tested against the data size before the subtraction, which therefore cannot
  // wrap. With 60 bytes of data and a HeaderSize of 20, a Size of 41 is refused because 40 bytes
  // remain. The + 1 asks for at least one byte of format string, room for its NUL.
  if (header_size < kHeaderSize || header_size > report.data.size() ||
      !(type == gEfiStatusCodeDataTypeDebugGuid) || size < kRecordFormatOffset + 1 ||
      report.data.size() - header_size < size) {
    return std::nullopt;
  }
  const uint8_t *record = data + header_size;
  const uint8_t *format_begin = record + kRecordFormatOffset;
  const uint8_t *format_end = std::find(format_begin, record + size, 0);
  if (format_end == record + size) {
    return std::nullopt;  // no NUL within the record
  }
  DebugMessage message;
  message.level = Load<uint32_t>(record);
  for (size_t slot = 0; slot < message.slots.size(); slot++) {
    message.slots[slot] = Load<uint64_t>(record + kRecordSlotsOffset + 8 * slot);
  }
  message.format.assign(format_begin, format_end);
  message.text = FormatDebugMessage(message.format, message.slots);
  return message;
}

// --- The protocol ---------------------------------------------------------------

StatusCodeProtocol::StatusCodeProtocol(SimPlatform &platform, Presence presence) : platform_(platform) {
  instance_.protocol.ReportStatusCode = ReportStatusCodeEntry;
  instance_.owner = this;
  if (presence == kInstalled) {
    Install();
  }
}

bool StatusCodeProtocol::Installed() const {
  // Both the GUID and the address must match, so another interface under the same GUID does not
  // count as this one.
  for (const ProtocolEntry &entry : platform_.SmmProtocols()) {
    if (entry.guid == gEfiSmmStatusCodeProtocolGuid && entry.interface == &instance_.protocol) return true;
  }
  return false;
}

void StatusCodeProtocol::Install() {
  if (!Installed()) platform_.InstallSmmProtocol(gEfiSmmStatusCodeProtocolGuid, Interface());
}

void StatusCodeProtocol::Remove() {
  platform_.RemoveSmmProtocol(gEfiSmmStatusCodeProtocolGuid);
}

std::vector<DebugMessage> StatusCodeProtocol::DebugMessages() const {
  std::vector<DebugMessage> messages;
  for (const StatusCodeReport &report : reports_) {
    if (std::optional<DebugMessage> message = DecodeDebugStatusCode(report)) {
      messages.push_back(std::move(*message));
    }
  }
  return messages;
}

EFI_STATUS EFIAPI StatusCodeProtocol::ReportStatusCodeEntry(const EFI_SMM_STATUS_CODE_PROTOCOL *self,
                                                            EFI_STATUS_CODE_TYPE type,
                                                            EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                                            const EFI_GUID *caller_id,
                                                            EFI_STATUS_CODE_DATA *data) {
  // This leads back to the object; a foreign This is recorded nowhere.
  auto *owner = reinterpret_cast<const Instance *>(self)->owner;
  StatusCodeReport report;
  report.type = type;
  report.value = value;
  report.instance = instance;
  // A GUID that cannot be read in full leaves caller_id empty, just as a null pointer does.
  if (caller_id != nullptr) {
    std::vector<uint8_t> guid = ReadMemory(reinterpret_cast<uintptr_t>(caller_id), sizeof(EFI_GUID));
    if (guid.size() == sizeof(EFI_GUID)) report.caller_id = Load<EFI_GUID>(guid.data());
  }
  report.data_address = data;
  if (data != nullptr) {
    auto address = reinterpret_cast<uintptr_t>(data);
    // The fixed header is read first because it holds the two lengths; a HeaderSize of 20 and a
    // Size of 100 make the second read 120 bytes. Both are widened to size_t, so their sum cannot
    // wrap.
    std::vector<uint8_t> header = ReadMemory(address, kHeaderSize);
    if (header.size() == kHeaderSize) {
      size_t total = size_t{Load<uint16_t>(header.data())} + Load<uint16_t>(header.data() + 2);
      report.data = ReadMemory(address, total);
      report.data_readable = report.data.size() == total;
    } else {
      report.data = header;
      report.data_readable = false;
    }
    // Checked during the call, since the block may be freed right after it. Only a pointer to the
    // start of a block matches.
    for (const PoolBlock &block : owner->platform_.PoolBlocks()) {
      if (!block.freed && block.address == data) report.data_in_live_pool = true;
    }
  }
  // A fault on this call changes only what the protocol answers.
  EFI_STATUS status = owner->return_status;
  ServiceFaults &faults = owner->platform_.Faults();
  size_t call = faults.Enter(Service::kReportStatusCode);
  // A fault replaces return_status before Leave is told the outcome, and the report is stored in
  // either case.
  if (const ServiceFault *fault = faults.FaultOf(call)) status = fault->status;
  report.returned = faults.Leave(call, status);
  owner->reports_.push_back(std::move(report));
  return status;
}

}  // namespace vok::sim
