// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Failure injection for the platform's services.
#include "ServiceFaults.h"

#include <algorithm>

#include "PlatformInternal.h"
#include "SimPlatform.h"

namespace vok::sim {

// The switch has no default, so a compiler can warn when a new enumerator lacks a name. The return
// after it serves only values outside the enumeration.
const char *ServiceName(Service service) {
  switch (service) {
    case Service::kBootLocateProtocol:
      return "gBS->LocateProtocol";
    case Service::kBootFreePool:
      return "gBS->FreePool";
    case Service::kGetSmstLocation:
      return "SmmBase2->GetSmstLocation";
    case Service::kGetCapabilities:
      return "SmmAccess2->GetCapabilities";
    case Service::kSmmAllocatePool:
      return "gSmst->SmmAllocatePool";
    case Service::kSmmFreePool:
      return "gSmst->SmmFreePool";
    case Service::kSmmInstallProtocolInterface:
      return "gSmst->SmmInstallProtocolInterface";
    case Service::kSmmLocateProtocol:
      return "gSmst->SmmLocateProtocol";
    case Service::kReportStatusCode:
      return "StatusCode->ReportStatusCode";
    case Service::kAddString:
      return "DataExtract->AddString";
  }
  return "unknown service";
}

// Counts over the log, which Clear() leaves alone, so ordinals keep rising after the faults are
// cleared.
uint64_t ServiceFaults::Count(Service service) const {
  return static_cast<uint64_t>(std::count_if(calls_.begin(), calls_.end(),
                                             [&](const ServiceCall &c) { return c.service == service; }));
}

size_t ServiceFaults::Enter(Service service, std::optional<EFI_GUID> guid, const void *address) {
  // Counted before the call is appended, hence the + 1: the first call of a service gets ordinal
  // 1.
  ServiceCall call{service, Count(service) + 1, guid, address};
  calls_.push_back(call);
  size_t index = calls_.size() - 1;
  // FaultOf reads the service and ordinal from the log, so the call has to be appended first.
  calls_[index].faulted = FaultOf(index) != nullptr;
  return index;
}

const ServiceFault *ServiceFaults::FaultOf(size_t call) const {
  const ServiceCall &c = calls_[call];
  // The first match wins when two faults name the same call. The result points into faults_, so
  // Add or Clear can leave it dangling.
  for (const ServiceFault &fault : faults_) {
    if (fault.service == c.service && fault.call == c.ordinal) return &fault;
  }
  return nullptr;
}

// Hands the status back so that a service can log and return it in one statement.
EFI_STATUS ServiceFaults::Leave(size_t call, EFI_STATUS status) {
  calls_[call].status = status;
  return status;
}

void ServiceFaults::WritePointer(const ServiceFault &fault, void **output) {
  if (output == nullptr) return;
  switch (fault.output) {
    case FaultOutput::kPoisoned:
      *output = PoisonedOutput();
      break;
    case FaultOutput::kNull:
      *output = nullptr;
      break;
    // These kinds write nothing here; a service that supports kSize or kAsUsual handles it itself.
    case FaultOutput::kUntouched:
    case FaultOutput::kSize:
    case FaultOutput::kAsUsual:
      break;
  }
}

void *ServiceFaults::PoisonedOutput() {
  return internal::PoisonedTable();
}

ServiceFaults *CurrentFaults() {
  SimPlatform *platform = SimPlatform::Current();
  return platform != nullptr ? &platform->Faults() : nullptr;
}

}  // namespace vok::sim
