// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The simulated Standalone MM core.
#include "SimMmCore.h"

#include <algorithm>
#include <cstring>

#include "DriverForm.h"
#include "ProcessMemory.h"

extern "C" {
#include <Guid/HobList.h>
#include <Guid/MmCommBuffer.h>
#include <Guid/SmBios.h>
#include <Guid/SmramMemoryReserve.h>
#include <Guid/VokSmbiosHandOff.h>
#include <Pi/PiHob.h>
#include <Protocol/MmReadyToLock.h>
}

namespace vok::sim {
namespace {

// The core that the two registration entries below forward to, one per thread, because the
// functions in the table carry no context.
thread_local SimMmCore *g_current_core = nullptr;

EFI_STATUS EFIAPI MmiHandlerRegisterEntry(EFI_MM_HANDLER_ENTRY_POINT handler, const EFI_GUID *guid,
                                          EFI_HANDLE *handle) {
  return SimMmCore::Current()->RegisterHandler(handler, guid, handle);
}

EFI_STATUS EFIAPI MmRegisterProtocolNotifyEntry(const EFI_GUID *guid, EFI_MM_NOTIFY_FN function,
                                                void **registration) {
  return SimMmCore::Current()->RegisterNotify(guid, function, registration);
}

// Reads a little-endian number by starting at its highest byte: 34 12 with width 2 gives 0x12,
// then 0x1234. The width is at most 8, and the caller makes sure that the bytes exist.
uint64_t Read(const std::vector<uint8_t> &bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i > 0; i--) value = (value << 8) | bytes[offset + i - 1];
  return value;
}

// The entry point's bytes and those of the table it names, read as the
// companion reads them in DXE (unreadable memory ends the copy short).
std::vector<uint8_t> Message(uint32_t kind, const void *entry_point, size_t entry_length, bool measured) {
  std::vector<uint8_t> entry = ReadMemory(reinterpret_cast<uintptr_t>(entry_point), entry_length);
  // A partly readable entry point gives an empty message, while a partly readable table is still
  // sent with the bytes that were read.
  if (entry.size() != entry_length) return {};
  // The 3.0 entry point holds a 64-bit address at 0x10 and a 32-bit maximum size at 0x0C; the 2.x
  // one holds a 32-bit address at 0x18 and a 16-bit length at 0x16.
  uint64_t address = measured ? Read(entry, 0x10, 8) : Read(entry, 0x18, 4);
  uint64_t size = measured ? Read(entry, 0x0C, 4) : Read(entry, 0x16, 2);
  std::vector<uint8_t> table = ReadMemory(static_cast<uintptr_t>(address), static_cast<size_t>(size));

  VOK_SMBIOS_HAND_OFF_HEADER header{};
  header.EntryPointKind = kind;
  header.EntryPointLength = static_cast<uint32_t>(entry.size());
  // The number of bytes that follow, not the size the entry point claims, so the lengths always
  // match the message.
  header.TableLength = static_cast<uint32_t>(table.size());
  // A value to be overwritten: Communicate compares this field before and after the call to see
  // whether a handler answered.
  header.ReturnStatus = SimMmCore::kUnanswered;
  std::vector<uint8_t> message(sizeof(header));
  std::memcpy(message.data(), &header, sizeof(header));
  message.insert(message.end(), entry.begin(), entry.end());
  message.insert(message.end(), table.begin(), table.end());
  return message;
}

}  // namespace

SimMmCore::SimMmCore(SimPlatform &platform, MessageDelivery delivery, const MmHobOptions &hobs)
    : platform_(platform), delivery_(delivery), hobs_(hobs) {
  if (delivery_ == MessageDelivery::kCopied) {
    // The core's own buffer, taken from MMRAM before any driver runs.
    void *copy = nullptr;
    // Communicate refuses every message of a copying core while copy_ is null, which is how a
    // failed allocation shows.
    if (platform_.SmmAllocatePool(EfiRuntimeServicesData, kCopyCapacity, &copy) == EFI_SUCCESS) {
      copy_ = static_cast<uint8_t *>(copy);
    }
  }
  // Cores can nest on a thread. Each restores the one before it, so they must be destroyed in the
  // reverse order of their construction.
  previous_ = g_current_core;
  g_current_core = this;
  EFI_MM_SYSTEM_TABLE *mmst = Mmst();
  // Saved before the first member is changed. The destructor copies the whole table back, which
  // also undoes whatever else was changed in it meanwhile.
  std::memcpy(&saved_smst_, platform_.Smst(), sizeof(saved_smst_));
  mmst->MmiHandlerRegister = MmiHandlerRegisterEntry;
  mmst->MmRegisterProtocolNotify = MmRegisterProtocolNotifyEntry;
  // The list must be complete before its address is published below. Neither hob_list_ nor
  // configuration_ may grow afterwards without publishing the address again, as the table points
  // into their storage.
  BuildHobList();
  configuration_.push_back({gEfiHobListGuid, hob_list_.data()});
  mmst->NumberOfTableEntries = configuration_.size();
  mmst->MmConfigurationTable = configuration_.data();
}

SimMmCore::~SimMmCore() {
  std::memcpy(platform_.Smst(), &saved_smst_, sizeof(saved_smst_));
  g_current_core = previous_;
}

SimMmCore *SimMmCore::Current() {
  return g_current_core;
}

// The same memory seen as another type, so a member set through this pointer changes the
// platform's SMST too.
EFI_MM_SYSTEM_TABLE *SimMmCore::Mmst() {
  return reinterpret_cast<EFI_MM_SYSTEM_TABLE *>(platform_.Smst());
}

namespace {

// Appends a HOB of a type and its body, padded to 8 bytes.
void AppendHob(std::vector<uint8_t> &list, uint16_t type, const void *body, size_t body_size) {
  EFI_HOB_GENERIC_HEADER header{};
  header.HobType = type;
  // The length counts the 8-byte header and the padding: a body of 13 bytes gives (8 + 13 + 7) / 8
  // * 8 = 24. The field has 16 bits, so the padded total must stay below 65536.
  header.HobLength = static_cast<UINT16>((sizeof(header) + body_size + 7) / 8 * 8);
  size_t at = list.size();
  // Growing with zeros also clears the padding after the body.
  list.resize(at + header.HobLength, 0);
  std::memcpy(list.data() + at, &header, sizeof(header));
  if (body_size != 0) std::memcpy(list.data() + at + sizeof(header), body, body_size);
}

// The body is the GUID followed directly by the data, so 4 bytes of data make a body of 20 and a
// HOB of 32 bytes.
void AppendGuidHob(std::vector<uint8_t> &list, const EFI_GUID &guid, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> body(sizeof(EFI_GUID) + data.size());
  std::memcpy(body.data(), &guid, sizeof(guid));
  if (!data.empty()) std::memcpy(body.data() + sizeof(guid), data.data(), data.size());
  AppendHob(list, EFI_HOB_TYPE_GUID_EXTENSION, body.data(), body.size());
}

}  // namespace

void SimMmCore::BuildHobList() {
  // The leading HOBs a test gives, the CPU HOB, the resource descriptors, a
  // GUID HOB with the MMRAM ranges of the platform's SMRAM map, the
  // communication buffer HOB of a copying core, then the end of the list.
  std::vector<uint8_t> bytes = hobs_.leading;
  if (hobs_.address_bits) {
    EFI_HOB_CPU cpu{};
    cpu.SizeOfMemorySpace = *hobs_.address_bits;
    cpu.SizeOfIoSpace = 16;
    // Skips the structure's own header, which was left blank, because AppendHob writes one with
    // the right type and length.
    AppendHob(bytes, EFI_HOB_TYPE_CPU, reinterpret_cast<const uint8_t *>(&cpu) + sizeof(cpu.Header),
              sizeof(cpu) - sizeof(cpu.Header));
  }
  for (auto [start, length] : hobs_.resources) {
    EFI_HOB_RESOURCE_DESCRIPTOR resource{};
    resource.ResourceType = 0;  // EFI_RESOURCE_SYSTEM_MEMORY
    resource.PhysicalStart = start;
    resource.ResourceLength = length;
    AppendHob(bytes, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
              reinterpret_cast<const uint8_t *>(&resource) + sizeof(resource.Header),
              sizeof(resource) - sizeof(resource.Header));
  }
  if (hobs_.smram_hob) {
    const std::vector<EFI_SMRAM_DESCRIPTOR> &map = platform_.smram_map;
    // Sized by the offset of the first descriptor, which leaves room for any alignment gap after
    // the 4-byte count.
    std::vector<uint8_t> data(OFFSET_OF(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor) +
                              map.size() * sizeof(EFI_SMRAM_DESCRIPTOR));
    // The count can be made to disagree with the descriptors that follow; the size of the data
    // still comes from the real map.
    uint32_t count = hobs_.smram_count.value_or(static_cast<uint32_t>(map.size()));
    std::memcpy(data.data(), &count, sizeof(count));
    if (!map.empty()) {
      std::memcpy(data.data() + OFFSET_OF(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor), map.data(),
                  map.size() * sizeof(EFI_SMRAM_DESCRIPTOR));
    }
    AppendGuidHob(bytes, gEfiSmmSmramMemoryGuid, data);
  }
  if (delivery_ == MessageDelivery::kCopied) {
    // The communication buffer HOB: where senders write (the core copies
    // from there); its address is not what a driver relies on.
    MM_COMM_BUFFER buffer{};
    buffer.NumberOfPages = kCopyCapacity / 4096;
    std::vector<uint8_t> data(sizeof(buffer));
    std::memcpy(data.data(), &buffer, sizeof(buffer));
    // Data given in the options replaces the whole body, whatever its length.
    AppendGuidHob(bytes, gMmCommBufferHobGuid, hobs_.comm_buffer_data.value_or(data));
  }
  AppendHob(bytes, EFI_HOB_TYPE_END_OF_HOB_LIST, nullptr, 0);
  // Counts in units of 8 bytes, which keeps the HOBs aligned: 20 bytes take 3 units. The rounding
  // matters when the leading HOBs have an odd length.
  hob_list_.assign((bytes.size() + 7) / 8, 0);
  std::memcpy(hob_list_.data(), bytes.data(), bytes.size());
}

std::vector<uint8_t> SimMmCore::BuildSmbiosHandOff(const EFI_SYSTEM_TABLE &system_table) {
  const void *smbios3 = nullptr;
  const void *smbios2 = nullptr;
  // Tells a first 2.x entry with a null pointer apart from no entry at all, so that a later 2.x
  // entry is not taken in its place.
  bool have2 = false;
  for (UINTN i = 0; i < system_table.NumberOfTableEntries; i++) {
    const EFI_CONFIGURATION_TABLE &entry = system_table.ConfigurationTable[i];
    if (smbios3 == nullptr && entry.VendorGuid == gEfiSmbios3TableGuid) smbios3 = entry.VendorTable;
    if (!have2 && entry.VendorGuid == gEfiSmbiosTableGuid) {
      smbios2 = entry.VendorTable;
      have2 = true;
    }
  }
  // As the traditional driver looks them up: the first 3.0 entry with a
  // pointer, else the first 2.x entry, which must have one.
  if (smbios3 != nullptr) {
    return Message(VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0, smbios3,
                   VOK_SMBIOS_HAND_OFF_ENTRY_POINT_3_0_MIN_LENGTH, true);
  }
  if (smbios2 != nullptr) return Message(VOK_SMBIOS_HAND_OFF_ENTRY_POINT_2_X, smbios2, 0x1F, false);
  // No table: the header alone, which closes the hand-off.
  VOK_SMBIOS_HAND_OFF_HEADER header{};
  header.EntryPointKind = VOK_SMBIOS_HAND_OFF_NO_TABLE;
  header.ReturnStatus = kUnanswered;
  std::vector<uint8_t> message(sizeof(header));
  std::memcpy(message.data(), &header, sizeof(header));
  return message;
}

CallResult SimMmCore::Load(DriverForm &driver) {
  // Taken before the driver's entry point runs and kept for HandOff, so it shows the tables as
  // they were at this moment.
  hand_off_ = BuildSmbiosHandOff(*platform_.SystemTable());
  platform_.TrapNonSmmServices();
  std::string error;
  EFI_IMAGE_ENTRY_POINT entry = driver.Prepare(&error);
  // The driver never ran, so the result carries only the reason in `stop`.
  if (entry == nullptr) {
    CallResult result;
    result.stop = "cannot load " + driver.Name() + ": " + error;
    return result;
  }
  // A Standalone MM image entry takes the MM services table second.
  using MmEntryPoint = EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_MM_SYSTEM_TABLE *);
  auto mm_entry = reinterpret_cast<MmEntryPoint>(entry);
  EFI_HANDLE handle = platform_.ImageHandle();
  EFI_MM_SYSTEM_TABLE *mmst = Mmst();
  return platform_.Guarded([&] { return mm_entry(handle, mmst); });
}

CommunicateResult SimMmCore::HandOff() {
  // Works on a copy, because a handler's answer is written into the buffer. hand_off_ stays as
  // built and can be sent again.
  comm_buffer_ = hand_off_;
  return Communicate(gVokSmbiosHandOffGuid, comm_buffer_.data(), comm_buffer_.size());
}

bool SimMmCore::OverlapsMmram(const uint8_t *buffer, size_t size) const {
  if (size == 0) return false;
  auto first = reinterpret_cast<uintptr_t>(buffer);
  // A range that wraps reaches MMRAM wherever it lies.
  if (size - 1 > ~first) return true;
  uintptr_t last = first + (size - 1);
  auto [base, arena_size] = platform_.SmramArena();
  // Both ranges include their last byte, so touching is not overlapping: for an arena at 0x1000, a
  // buffer ending at 0xFFF is outside and one ending at 0x1000 is inside.
  if (first <= base + (arena_size - 1) && base <= last) return true;
  // The MMRAM ranges of the platform's map, as the core knows them.
  for (const EFI_SMRAM_DESCRIPTOR &range : platform_.smram_map) {
    // An empty range has to be skipped first, since its size minus one would wrap and cover
    // everything above its start.
    if (range.PhysicalSize != 0 && first <= range.CpuStart + (range.PhysicalSize - 1) &&
        range.CpuStart <= last) {
      return true;
    }
  }
  return false;
}

namespace {

// The ReturnStatus of a message at `buffer`, read without faulting.
std::optional<EFI_STATUS> ReadStatus(const uint8_t *buffer) {
  constexpr size_t kStatusOffset = OFFSET_OF(VOK_SMBIOS_HAND_OFF_HEADER, ReturnStatus);
  std::vector<uint8_t> bytes =
      ReadMemory(reinterpret_cast<uintptr_t>(buffer) + kStatusOffset, sizeof(EFI_STATUS));
  if (bytes.size() != sizeof(EFI_STATUS)) return std::nullopt;
  EFI_STATUS status;
  std::memcpy(&status, bytes.data(), sizeof(status));
  return status;
}

}  // namespace

// Delivers a message to each handler of the GUID. `size` is what the buffer holds, while
// message_length is what the handlers are told; the two can differ on purpose. With several
// handlers, result.call is that of the last.
CommunicateResult SimMmCore::Communicate(const EFI_GUID &guid, uint8_t *buffer, size_t size,
                                         std::optional<uint64_t> message_length) {
  CommunicateResult result;
  uint64_t length = message_length.value_or(size);
  std::optional<EFI_STATUS> before;
  if (buffer != nullptr && size >= sizeof(VOK_SMBIOS_HAND_OFF_HEADER)) before = ReadStatus(buffer);
  uint8_t *delivered = buffer;
  size_t copied = 0;
  if (delivery_ == MessageDelivery::kCopied) {
    // The core checks the sender's whole buffer itself, and adds its header
    // to the message's length as the kit's core does (the sum can wrap).
    uint64_t total = kCommunicateHeaderSize + length;
    // A refused message reaches no handler, so the result keeps its initial values.
    if (copy_ == nullptr || buffer == nullptr || OverlapsMmram(buffer, size) || total > kCopyCapacity) {
      return result;
    }
    // The message's bytes, flush against the page that follows the core's
    // buffer; what the length names beyond the sender's buffer reads as 0.
    size_t region = total >= kCommunicateHeaderSize ? static_cast<size_t>(total - kCommunicateHeaderSize) : 0;
    copied = std::min(region, size);
    // A region of 100 starts 100 bytes before the end of the copy, so reading byte 100 leaves the
    // buffer. A region of 0 points right at that end.
    delivered = copy_ + kCopyCapacity - region;
    std::memset(delivered, 0, region);
    if (copied != 0) std::memcpy(delivered, buffer, copied);
  }
  // A copy of the list: a handler may register another.
  std::vector<Handler> handlers = handlers_;
  for (const Handler &handler : handlers) {
    if (!(handler.guid == guid)) continue;
    result.handlers++;
    // Set afresh for each handler, so a change made by one does not reach the next.
    UINTN buffer_size = static_cast<UINTN>(length);
    result.call =
        platform_.Guarded([&] { return handler.function(handler.handle, nullptr, delivered, &buffer_size); });
  }
  // Only the bytes taken from the sender go back, so a length beyond the buffer cannot cause a
  // write past its end.
  if (delivered != buffer && copied != 0) std::memcpy(buffer, delivered, copied);
  // Read from the sender's buffer, hence after the copy back. A handler that stores the value
  // already there counts as not having answered.
  if (before) {
    std::optional<EFI_STATUS> after = ReadStatus(buffer);
    if (after) {
      result.status = *after;
      result.answered = *after != *before;
    }
  }
  return result;
}

CallResult SimMmCore::SignalReadyToLock() {
  // Installed before the notifications run, so that a callback looking the protocol up finds it.
  platform_.InstallSmmProtocol(gEfiMmReadyToLockProtocolGuid, &ready_to_lock_interface_);
  CallResult result;
  // With nobody to notify, the signal counts as having returned. Otherwise the last callback's
  // result replaces this one.
  result.returned = true;
  // Iterates over a copy, because a callback may register another notification and move the list.
  std::vector<Notification> notifications = notifications_;
  for (const Notification &notification : notifications) {
    if (!(notification.guid == gEfiMmReadyToLockProtocolGuid)) continue;
    result = platform_.Guarded([&] {
      return notification.function(&gEfiMmReadyToLockProtocolGuid, &ready_to_lock_interface_, nullptr);
    });
  }
  return result;
}

size_t SimMmCore::HandlerCount(const EFI_GUID &guid) const {
  size_t count = 0;
  for (const Handler &handler : handlers_) count += handler.guid == guid ? 1 : 0;
  return count;
}

size_t SimMmCore::NotificationCount(const EFI_GUID &guid) const {
  size_t count = 0;
  for (const Notification &notification : notifications_) count += notification.guid == guid ? 1 : 0;
  return count;
}

EFI_STATUS SimMmCore::RegisterHandler(EFI_MM_HANDLER_ENTRY_POINT handler, const EFI_GUID *guid,
                                      EFI_HANDLE *handle) {
  handler_register_calls_++;
  std::optional<RegistrationFault> fault = handler_register_fault;
  // Cleared before use, so a fault affects one registration only and the next behaves normally.
  handler_register_fault.reset();
  // With an error status nothing is registered; the fault decides what the caller finds in its
  // handle.
  if (fault && EFI_ERROR(fault->status)) {
    // WritePointer looks only at the output kind, so the service and the call number here are
    // placeholders.
    ServiceFaults::WritePointer({Service::kSmmLocateProtocol, 0, fault->status, fault->output},
                                reinterpret_cast<void **>(handle));
    return fault->status;
  }
  // Only the function and the handle are required. A null GUID is allowed and is stored as the
  // zero GUID.
  if (handler == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_GUID root{};
  EFI_HANDLE new_handle = reinterpret_cast<EFI_HANDLE>(next_handle_++);
  handlers_.push_back({handler, guid != nullptr ? *guid : root, new_handle});
  *handle = new_handle;
  // A success that lies about its output.
  if (fault) {
    // The handler is registered and will be called, but the handle the caller sees is overwritten
    // after the real one was stored.
    ServiceFaults::WritePointer({Service::kSmmLocateProtocol, 0, fault->status, fault->output},
                                reinterpret_cast<void **>(handle));
  }
  return EFI_SUCCESS;
}

EFI_STATUS SimMmCore::RegisterNotify(const EFI_GUID *guid, EFI_MM_NOTIFY_FN function, void **registration) {
  notify_register_calls_++;
  std::optional<RegistrationFault> fault = notify_register_fault;
  notify_register_fault.reset();
  if (fault && EFI_ERROR(fault->status)) {
    ServiceFaults::WritePointer({Service::kSmmLocateProtocol, 0, fault->status, fault->output}, registration);
    return fault->status;
  }
  // Stricter than RegisterHandler: a notification without a GUID is refused.
  if (guid == nullptr || function == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  // The registration value is not kept with the entry; it is just a fresh number from the counter
  // that also supplies the handles.
  notifications_.push_back({*guid, function});
  *registration = reinterpret_cast<void *>(next_handle_++);
  if (fault) {
    ServiceFaults::WritePointer({Service::kSmmLocateProtocol, 0, fault->status, fault->output}, registration);
  }
  return EFI_SUCCESS;
}

}  // namespace vok::sim
