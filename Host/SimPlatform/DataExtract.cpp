// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "DataExtract.h"

#include <cstring>

namespace vok::sim {
namespace {

// Answers a driver's AddString calls through a C table of function pointers. The entry point goes
// from the table back to its C++ object, copies the arguments into a call record, and lets an
// injected fault or AddString decide the status. The decoder reads the same entries back, starting
// at this offset, and needs no protocol object.
constexpr uint16_t kValuesEnd = 59;

// Fills a table slot that driver code must not call. Stop jumps to the guarded call, so the caller
// gets no status back.
template <int Member>
EFI_STATUS EFIAPI UnexpectedMember() {
  const char *name = Member == 1 ? "DataExtract->Member1" : "DataExtract->Member2";
  SimPlatform *platform = SimPlatform::Current();
  platform->RecordTrap(name);
  // Stop jumps out of this frame past its destructors: no temporary here.
  static thread_local std::string reason;
  reason = std::string("trap: ") + name;
  platform->Stop(reason);
}

}  // namespace

DataExtractProtocol::DataExtractProtocol() {
  instance_.protocol.Member1 = reinterpret_cast<void *>(&UnexpectedMember<1>);
  instance_.protocol.Member2 = reinterpret_cast<void *>(&UnexpectedMember<2>);
  instance_.protocol.AddString = &DataExtractProtocol::AddStringEntry;
  instance_.owner = this;
}

EFI_STATUS EFIAPI DataExtractProtocol::AddStringEntry(EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL *self, UINTN arg2,
                                                      UINTN arg3, UINTN code, UINT16 *size, CHAR8 *string,
                                                      UINT8 *buffer) {
  // The table must be the one inside Instance, since a copy has no owner behind it.
  auto *instance = reinterpret_cast<Instance *>(self);
  AddStringCall call{self, arg2, arg3, code, size, string, buffer, 0, {}, EFI_SUCCESS};
  call.size_on_entry = size != nullptr ? *size : 0;
  if (string != nullptr) {
    // Reading one byte past the limit lets AddString tell a string that is too long from one of
    // exactly 255.
    call.text.assign(string, strnlen(string, kMaxString + 1));
  }
  DataExtractProtocol *owner = instance->owner;
  // A fault on this call fails it without writing anything.
  ServiceFaults *faults = CurrentFaults();
  size_t index = faults != nullptr ? faults->Enter(Service::kAddString) : 0;
  const ServiceFault *fault = faults != nullptr ? faults->FaultOf(index) : nullptr;
  call.status = fault != nullptr ? fault->status : owner->AddString(call);
  if (faults != nullptr) faults->Leave(index, call.status);
  // Logged once the status is known, so refused and faulted calls are kept too.
  owner->calls.push_back(call);
  return call.status;
}

// Each check comes before the first write, so a refusal leaves the record and *size as they were.
EFI_STATUS DataExtractProtocol::AddString(AddStringCall &call) {
  if (EFI_ERROR(fail_with)) return fail_with;
  if (call.size == nullptr || call.string == nullptr || call.buffer == nullptr || call.code > 0xFF) {
    return EFI_INVALID_PARAMETER;
  }
  if (call.text.size() > kMaxString) return EFI_BAD_BUFFER_SIZE;
  size_t at = *call.size;
  size_t needed = 2 + call.text.size();
  // Testing at first keeps capacity - at from wrapping. With capacity 256 and size 250, four
  // characters need 6 bytes and just fit.
  if (at > capacity || needed > capacity - at) return EFI_BUFFER_TOO_SMALL;
  if (!place) return EFI_SUCCESS;
  call.buffer[at] = static_cast<UINT8>(call.code);
  call.buffer[at + 1] = static_cast<UINT8>(call.text.size());
  std::memcpy(call.buffer + at + 2, call.text.data(), call.text.size());
  *call.size = static_cast<UINT16>(at + needed);
  return EFI_SUCCESS;
}

std::vector<std::pair<uint8_t, std::string>> DecodeRecordStrings(const uint8_t *record, uint16_t size) {
  std::vector<std::pair<uint8_t, std::string>> strings;
  size_t at = kValuesEnd;
  while (at + 2 <= size) {
    uint8_t code = record[at];
    size_t length = record[at + 1];
    // The loop condition keeps this subtraction from wrapping. With size 65, the entry at 59 has
    // room for 4 characters, so a length of 5 ends the list.
    if (length > size - at - 2) break;
    strings.emplace_back(code, std::string(reinterpret_cast<const char *>(record + at + 2), length));
    at += 2 + length;
  }
  return strings;
}

}  // namespace vok::sim
