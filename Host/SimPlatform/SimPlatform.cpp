// The simulated SMM platform.
#include "SimPlatform.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <stdexcept>
#include <utility>

#include "DriverForm.h"

extern "C" {
#include <Guid/SmBios.h>
#include <IndustryStandard/SmBios.h>
}

bool operator==(const EFI_GUID &left, const EFI_GUID &right) {
  return std::memcmp(&left, &right, sizeof(EFI_GUID)) == 0;
}

namespace vok::sim {
namespace {

thread_local SimPlatform *g_current = nullptr;
// Read by the image loader's timer handler on this thread, hence volatile.
thread_local volatile int64_t t_guarded_cpu_start = -1;

int64_t ThreadCpuNanoseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

constexpr size_t kPage = 4096;
constexpr size_t kArenaSize = 64u << 20;
// SMRAM and SMBIOS below 4 GiB, where a 32-bit table address can reach them.
constexpr uintptr_t kLowHint = 0x40000000;

size_t RoundUp(size_t value, size_t to) {
  return (value + to - 1) / to * to;
}

void *MapLow(size_t bytes, int prot) {
  void *address =
      mmap(reinterpret_cast<void *>(kLowHint), bytes, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (address == MAP_FAILED) {
    throw std::runtime_error("cannot map memory below 4 GiB");
  }
  return address;
}

// --- Traps: one function per table slot, named for the report --------------

constexpr const char *kBootServiceNames[44] = {"RaiseTPL",
                                               "RestoreTPL",
                                               "AllocatePages",
                                               "FreePages",
                                               "GetMemoryMap",
                                               "AllocatePool",
                                               "FreePool",
                                               "CreateEvent",
                                               "SetTimer",
                                               "WaitForEvent",
                                               "SignalEvent",
                                               "CloseEvent",
                                               "CheckEvent",
                                               "InstallProtocolInterface",
                                               "ReinstallProtocolInterface",
                                               "UninstallProtocolInterface",
                                               "HandleProtocol",
                                               "Reserved",
                                               "RegisterProtocolNotify",
                                               "LocateHandle",
                                               "LocateDevicePath",
                                               "InstallConfigurationTable",
                                               "LoadImage",
                                               "StartImage",
                                               "Exit",
                                               "UnloadImage",
                                               "ExitBootServices",
                                               "GetNextMonotonicCount",
                                               "Stall",
                                               "SetWatchdogTimer",
                                               "ConnectController",
                                               "DisconnectController",
                                               "OpenProtocol",
                                               "CloseProtocol",
                                               "OpenProtocolInformation",
                                               "ProtocolsPerHandle",
                                               "LocateHandleBuffer",
                                               "LocateProtocol",
                                               "InstallMultipleProtocolInterfaces",
                                               "UninstallMultipleProtocolInterfaces",
                                               "CalculateCrc32",
                                               "CopyMem",
                                               "SetMem",
                                               "CreateEventEx"};

constexpr const char *kRuntimeServiceNames[14] = {"GetTime",
                                                  "SetTime",
                                                  "GetWakeupTime",
                                                  "SetWakeupTime",
                                                  "SetVirtualAddressMap",
                                                  "ConvertPointer",
                                                  "GetVariable",
                                                  "GetNextVariableName",
                                                  "SetVariable",
                                                  "GetNextHighMonotonicCount",
                                                  "ResetSystem",
                                                  "UpdateCapsule",
                                                  "QueryCapsuleCapabilities",
                                                  "QueryVariableInfo"};

// The function-pointer slots of the SMST2, by byte offset.
struct SmstSlot {
  size_t offset;
  const char *name;
};
constexpr SmstSlot kSmstSlots[] = {{40, "SmmInstallConfigurationTable"},
                                   {48, "SmmIo.Mem.Read"},
                                   {56, "SmmIo.Mem.Write"},
                                   {64, "SmmIo.Io.Read"},
                                   {72, "SmmIo.Io.Write"},
                                   {80, "SmmAllocatePool"},
                                   {88, "SmmFreePool"},
                                   {96, "SmmAllocatePages"},
                                   {104, "SmmFreePages"},
                                   {112, "SmmStartupThisAp"},
                                   {168, "SmmInstallProtocolInterface"},
                                   {176, "SmmUninstallProtocolInterface"},
                                   {184, "SmmHandleProtocol"},
                                   {192, "SmmRegisterProtocolNotify"},
                                   {200, "SmmLocateHandle"},
                                   {208, "SmmLocateProtocol"},
                                   {216, "SmiManage"},
                                   {224, "SmiHandlerRegister"},
                                   {232, "SmiHandlerUnRegister"}};

template <int Table, int Slot>
EFI_STATUS EFIAPI TrapEntry() {
  // Stop jumps out of this frame past its destructors, so the strings live
  // in thread-local storage rather than here.
  static thread_local std::string name;
  static thread_local std::string reason;
  if constexpr (Table == 0) {
    name = std::string("gBS->") + kBootServiceNames[Slot];
  } else if constexpr (Table == 1) {
    name = std::string("gRT->") + kRuntimeServiceNames[Slot];
  } else if constexpr (Table == 2) {
    name = std::string("gSmst->") + kSmstSlots[Slot].name;
  } else if constexpr (Table == 3) {
    name = Slot == 0 ? "SmmBase2->InSmm" : "SmmBase2->GetSmstLocation";
  } else {
    constexpr const char *kAccess[] = {"SmmAccess2->Open", "SmmAccess2->Close", "SmmAccess2->Lock",
                                       "SmmAccess2->GetCapabilities"};
    name = kAccess[Slot];
  }
  SimPlatform *platform = SimPlatform::Current();
  if (platform == nullptr) {
    std::fprintf(stderr, "unexpected call of %s outside a guarded call\n", name.c_str());
    std::abort();
  }
  platform->RecordTrap(name);
  reason = "trap: " + name;
  platform->Stop(reason);
}

using TrapFunction = EFI_STATUS(EFIAPI *)();

template <int Table, size_t... Slots>
constexpr auto MakeTraps(std::index_sequence<Slots...>) {
  return std::array<TrapFunction, sizeof...(Slots)>{&TrapEntry<Table, static_cast<int>(Slots)>...};
}

const auto kBootTraps = MakeTraps<0>(std::make_index_sequence<44>());
const auto kRuntimeTraps = MakeTraps<1>(std::make_index_sequence<14>());
const auto kSmstTraps = MakeTraps<2>(std::make_index_sequence<std::size(kSmstSlots)>());
const auto kBase2Traps = MakeTraps<3>(std::make_index_sequence<2>());
const auto kAccess2Traps = MakeTraps<4>(std::make_index_sequence<4>());

// --- The services the driver may call ----------------------------------------

EFI_STATUS EFIAPI BootLocateProtocol(EFI_GUID *guid, void *registration, void **interface) {
  (void)registration;
  return SimPlatform::Current()->LocateBootProtocol(guid, interface);
}
EFI_STATUS EFIAPI BootFreePoolEntry(void *buffer) {
  return SimPlatform::Current()->BootFreePool(buffer);
}
EFI_STATUS EFIAPI SmmAllocatePoolEntry(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  return SimPlatform::Current()->SmmAllocatePool(type, size, buffer);
}
EFI_STATUS EFIAPI SmmFreePoolEntry(void *buffer) {
  return SimPlatform::Current()->SmmFreePool(buffer);
}
EFI_STATUS EFIAPI SmmInstallEntry(EFI_HANDLE *handle, EFI_GUID *guid, EFI_INTERFACE_TYPE type,
                                  void *interface) {
  return SimPlatform::Current()->SmmInstallProtocolInterface(handle, guid, type, interface);
}
EFI_STATUS EFIAPI SmmLocateEntry(EFI_GUID *guid, void *registration, void **interface) {
  return SimPlatform::Current()->SmmLocateProtocol(guid, registration, interface);
}
EFI_STATUS EFIAPI GetSmstLocationEntry(const EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **smst) {
  return SimPlatform::Current()->GetSmstLocation(smst);
}
EFI_STATUS EFIAPI GetCapabilitiesEntry(const EFI_SMM_ACCESS2_PROTOCOL *, UINTN *size,
                                       EFI_SMRAM_DESCRIPTOR *map) {
  return SimPlatform::Current()->GetCapabilities(size, map);
}

template <typename T>
void FillSlots(void *table, size_t first_offset, const T &traps) {
  auto *bytes = static_cast<uint8_t *>(table);
  for (size_t i = 0; i < traps.size(); i++) {
    TrapFunction trap = traps[i];
    std::memcpy(bytes + first_offset + i * sizeof(void *), &trap, sizeof(trap));
  }
}

template <typename F>
void *AsPointer(F function) {
  void *pointer;
  static_assert(sizeof(function) == sizeof(pointer));
  std::memcpy(&pointer, &function, sizeof(pointer));
  return pointer;
}

}  // namespace

std::string GuidToString(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

std::string StatusName(EFI_STATUS status) {
  static const std::map<EFI_STATUS, const char *> kNames = {
      {EFI_SUCCESS, "Success"},
      {EFI_LOAD_ERROR, "Load Error"},
      {EFI_INVALID_PARAMETER, "Invalid Parameter"},
      {EFI_UNSUPPORTED, "Unsupported"},
      {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
      {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
      {EFI_NOT_READY, "Not Ready"},
      {EFI_DEVICE_ERROR, "Device Error"},
      {EFI_WRITE_PROTECTED, "Write Protected"},
      {EFI_OUT_OF_RESOURCES, "Out of Resources"},
      {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
      {EFI_VOLUME_FULL, "Volume Full"},
      {EFI_NO_MEDIA, "No Media"},
      {EFI_MEDIA_CHANGED, "Media changed"},
      {EFI_NOT_FOUND, "Not Found"},
      {EFI_ACCESS_DENIED, "Access Denied"},
      {EFI_NO_RESPONSE, "No Response"},
      {EFI_NO_MAPPING, "No mapping"},
      {EFI_TIMEOUT, "Time out"},
      {EFI_NOT_STARTED, "Not started"},
      {EFI_ALREADY_STARTED, "Already started"},
      {EFI_ABORTED, "Aborted"},
      {EFI_ICMP_ERROR, "ICMP Error"},
      {EFI_TFTP_ERROR, "TFTP Error"},
      {EFI_PROTOCOL_ERROR, "Protocol Error"},
      {EFI_INCOMPATIBLE_VERSION, "Incompatible Version"},
      {EFI_SECURITY_VIOLATION, "Security Violation"},
      {EFI_CRC_ERROR, "CRC Error"},
      {EFI_END_OF_MEDIA, "End of Media"},
      {EFI_END_OF_FILE, "End of File"},
      {EFI_INVALID_LANGUAGE, "Invalid Language"},
      {EFI_COMPROMISED_DATA, "Compromised Data"},
  };
  auto found = kNames.find(status);
  if (found != kNames.end()) {
    return found->second;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(status));
  return text;
}

// --- CMOS ------------------------------------------------------------------------

uint8_t CmosDevice::Read(uint16_t port) {
  uint8_t value = port == kIndexPort ? index : bytes[index];
  trace.push_back({false, port, value});
  return value;
}

void CmosDevice::Write(uint16_t port, uint8_t value) {
  trace.push_back({true, port, value});
  if (port == kIndexPort) {
    index = value;
  } else {
    bytes[index] = value;
  }
}

size_t CmosDevice::DataReads() const {
  return static_cast<size_t>(std::count_if(
      trace.begin(), trace.end(), [](const PortAccess &a) { return !a.write && a.port == kDataPort; }));
}

// --- The platform ------------------------------------------------------------------

SimPlatform *SimPlatform::Current() {
  return g_current;
}

SimPlatform::SimPlatform() {
  previous_current_ = g_current;
  g_current = this;

  // SMRAM: reserved whole, committed page by page so that each pool block ends
  // just before a page that faults.
  arena_base_ = reinterpret_cast<uintptr_t>(MapLow(kArenaSize, PROT_NONE));
  arena_size_ = kArenaSize;
  smram_map.push_back({arena_base_, arena_base_, arena_size_, 0x1A /* open, cacheable, allocated */});

  boot_services_.Hdr.Signature = 0x56524553544f4f42ULL;  // "BOOTSERV"
  boot_services_.Hdr.HeaderSize = sizeof(boot_services_);
  FillSlots(&boot_services_, 24, kBootTraps);
  boot_services_.LocateProtocol = BootLocateProtocol;
  boot_services_.FreePool = BootFreePoolEntry;

  runtime_services_.Hdr.Signature = 0x56524553544e5552ULL;  // "RUNTSERV"
  FillSlots(&runtime_services_, 24, kRuntimeTraps);

  smst_.Hdr.Signature = 0x54534d53ULL;  // "SMST"
  smst_.Hdr.HeaderSize = sizeof(smst_);
  for (size_t i = 0; i < std::size(kSmstSlots); i++) {
    TrapFunction trap = kSmstTraps[i];
    std::memcpy(reinterpret_cast<uint8_t *>(&smst_) + kSmstSlots[i].offset, &trap, sizeof(trap));
  }
  smst_.SmmAllocatePool = SmmAllocatePoolEntry;
  smst_.SmmFreePool = SmmFreePoolEntry;
  smst_.SmmInstallProtocolInterface = SmmInstallEntry;
  smst_.SmmLocateProtocol = SmmLocateEntry;
  smst_.NumberOfCpus = 2;
  smst_location_ = &smst_;

  FillSlots(&smm_base2_, 0, kBase2Traps);
  smm_base2_.GetSmstLocation = GetSmstLocationEntry;
  FillSlots(&smm_access2_, 0, kAccess2Traps);
  smm_access2_.GetCapabilities = GetCapabilitiesEntry;

  system_table_.Hdr.Signature = 0x5453595320494249ULL;  // "IBI SYST"
  system_table_.Hdr.HeaderSize = sizeof(system_table_);
  system_table_.RuntimeServices = &runtime_services_;
  system_table_.BootServices = &boot_services_;
  image_handle_ = reinterpret_cast<EFI_HANDLE>(next_handle_++);

  InstallBootProtocol(gEfiSmmBase2ProtocolGuid, &smm_base2_);
  InstallBootProtocol(gEfiSmmAccess2ProtocolGuid, &smm_access2_);
  RebuildConfigurationTable();
}

SimPlatform::~SimPlatform() {
  for (auto &[address, size] : low_mappings_) {
    munmap(address, size);
  }
  munmap(reinterpret_cast<void *>(arena_base_), arena_size_);
  if (g_current == this) {
    g_current = previous_current_;
  }
}

void *SimPlatform::LowPages(size_t bytes_before_guard, uint8_t **data_start) {
  size_t data_pages = RoundUp(bytes_before_guard, kPage);
  size_t total = data_pages + kPage;
  if (guard_before_tables) {
    // The faulting page comes first and the bytes start right after it.
    auto *base = static_cast<uint8_t *>(MapLow(total, PROT_READ | PROT_WRITE));
    mprotect(base, kPage, PROT_NONE);
    low_mappings_.emplace_back(base, total);
    *data_start = base + kPage;
    return base;
  }
  auto *base = static_cast<uint8_t *>(MapLow(total, PROT_READ | PROT_WRITE));
  mprotect(base + data_pages, kPage, PROT_NONE);
  low_mappings_.emplace_back(base, total);
  *data_start = base + data_pages - bytes_before_guard;
  return base;
}

void SimPlatform::PlaceSmbios3(const std::vector<uint8_t> &table, std::optional<uint32_t> max_size) {
  uint32_t size = max_size.value_or(static_cast<uint32_t>(table.size()));
  uint8_t *start;
  LowPages(size, &start);
  // An empty table has no data pointer to copy from.
  if (!table.empty()) std::memcpy(start, table.data(), std::min<size_t>(size, table.size()));
  last_table_ = {start, size};

  uint8_t *entry;
  LowPages(sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT), &entry);
  SMBIOS_TABLE_3_0_ENTRY_POINT ep{};
  std::memcpy(ep.AnchorString, "_SM3_", 5);
  ep.EntryPointLength = sizeof(ep);
  ep.MajorVersion = 3;
  ep.MinorVersion = 2;
  ep.EntryPointRevision = 1;
  ep.TableMaximumSize = size;
  ep.TableAddress = reinterpret_cast<uintptr_t>(start);
  uint8_t sum = 0;
  auto *raw = reinterpret_cast<uint8_t *>(&ep);
  for (size_t i = 0; i < sizeof(ep); i++) sum = static_cast<uint8_t>(sum + raw[i]);
  ep.EntryPointStructureChecksum = static_cast<uint8_t>(-sum);
  std::memcpy(entry, &ep, sizeof(ep));
  AddConfigurationEntry(gEfiSmbios3TableGuid, entry);
}

void SimPlatform::PlaceSmbios2(const std::vector<uint8_t> &table, std::optional<uint16_t> table_length) {
  uint16_t length = table_length.value_or(static_cast<uint16_t>(table.size()));
  uint8_t *start;
  LowPages(length, &start);
  if (!table.empty()) std::memcpy(start, table.data(), std::min<size_t>(length, table.size()));
  last_table_ = {start, length};

  uint8_t *entry;
  LowPages(sizeof(SMBIOS_TABLE_ENTRY_POINT), &entry);
  SMBIOS_TABLE_ENTRY_POINT ep{};
  std::memcpy(ep.AnchorString, "_SM_", 4);
  ep.EntryPointLength = 0x1F;
  ep.MajorVersion = 2;
  ep.MinorVersion = 8;
  std::memcpy(ep.IntermediateAnchorString, "_DMI_", 5);
  ep.TableLength = length;
  ep.TableAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(start));
  ep.SmbiosBcdRevision = 0x28;
  auto *raw = reinterpret_cast<uint8_t *>(&ep);
  uint8_t sum = 0;
  for (size_t i = 0x10; i < sizeof(ep); i++) sum = static_cast<uint8_t>(sum + raw[i]);
  ep.IntermediateChecksum = static_cast<uint8_t>(-sum);
  sum = 0;
  for (size_t i = 0; i < sizeof(ep); i++) sum = static_cast<uint8_t>(sum + raw[i]);
  ep.EntryPointStructureChecksum = static_cast<uint8_t>(-sum);
  std::memcpy(entry, &ep, sizeof(ep));
  AddConfigurationEntry(gEfiSmbiosTableGuid, entry);
}

void SimPlatform::ProtectSmbiosTables() {
  for (auto &[address, size] : low_mappings_) {
    mprotect(address, size, PROT_NONE);
  }
}

void SimPlatform::TrapNonSmmServices() {
  FillSlots(&boot_services_, 24, kBootTraps);
  FillSlots(&runtime_services_, 24, kRuntimeTraps);
  FillSlots(&smm_base2_, 0, kBase2Traps);
  FillSlots(&smm_access2_, 0, kAccess2Traps);
  // The entry count stays, so a scan of the table reads the faulting page.
  auto *guard = static_cast<uint8_t *>(MapLow(kPage, PROT_NONE));
  low_mappings_.emplace_back(guard, kPage);
  system_table_.ConfigurationTable = reinterpret_cast<EFI_CONFIGURATION_TABLE *>(guard);
}

void SimPlatform::AddConfigurationEntry(const EFI_GUID &guid, void *table) {
  configuration_.push_back({guid, table});
  RebuildConfigurationTable();
}

void SimPlatform::RemoveConfigurationEntries(const EFI_GUID &guid) {
  std::erase_if(configuration_, [&](const EFI_CONFIGURATION_TABLE &e) { return e.VendorGuid == guid; });
  RebuildConfigurationTable();
}

void SimPlatform::RebuildConfigurationTable() {
  system_table_.NumberOfTableEntries = configuration_.size();
  system_table_.ConfigurationTable = configuration_.empty() ? nullptr : configuration_.data();
}

void SimPlatform::InstallBootProtocol(const EFI_GUID &guid, void *interface) {
  boot_protocols_.push_back({guid, interface, reinterpret_cast<EFI_HANDLE>(next_handle_++)});
}

void SimPlatform::RemoveBootProtocol(const EFI_GUID &guid) {
  std::erase_if(boot_protocols_, [&](const ProtocolEntry &e) { return e.guid == guid; });
}

void SimPlatform::InstallSmmProtocol(const EFI_GUID &guid, void *interface) {
  smm_protocols_.push_back({guid, interface, reinterpret_cast<EFI_HANDLE>(next_handle_++)});
}

void SimPlatform::RemoveSmmProtocol(const EFI_GUID &guid) {
  std::erase_if(smm_protocols_, [&](const ProtocolEntry &e) { return e.guid == guid; });
}

void *SimPlatform::FindSmmProtocol(const EFI_GUID &guid) const {
  for (const auto &entry : smm_protocols_) {
    if (entry.guid == guid) return entry.interface;
  }
  return nullptr;
}

bool SimPlatform::InSmram(const void *address, size_t size) const {
  auto a = reinterpret_cast<uintptr_t>(address);
  return a >= arena_base_ && a - arena_base_ <= arena_size_ && size <= arena_size_ - (a - arena_base_);
}

std::vector<PoolBlock> SimPlatform::LivePoolBlocks() const {
  std::vector<PoolBlock> live;
  std::copy_if(pool_blocks_.begin(), pool_blocks_.end(), std::back_inserter(live),
               [](const PoolBlock &b) { return !b.freed; });
  return live;
}

// --- Services -------------------------------------------------------------------------

EFI_STATUS SimPlatform::LocateBootProtocol(EFI_GUID *guid, void **interface) {
  for (const auto &entry : boot_protocols_) {
    if (entry.guid == *guid) {
      *interface = entry.interface;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS SimPlatform::BootFreePool(void *buffer) {
  bool known = std::any_of(pool_blocks_.begin(), pool_blocks_.end(),
                           [&](const PoolBlock &b) { return b.address == buffer && !b.freed; });
  frees_.push_back({buffer, FreeService::kBootFreePool, known});
  return EFI_SUCCESS;
}

EFI_STATUS SimPlatform::SmmAllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  allocation_calls_++;
  if (allocation_calls_ == fail_allocation_) {
    *buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  // Each block ends 8-byte aligned just before a page that faults.
  size_t rounded = RoundUp(std::max<size_t>(size, 1), 8);
  size_t pages = RoundUp(rounded, kPage);
  if (size > arena_size_ || pages + kPage > arena_size_ - arena_used_) {
    *buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  auto *base = reinterpret_cast<uint8_t *>(arena_base_ + arena_used_);
  arena_used_ += pages + kPage;
  mprotect(base, pages, PROT_READ | PROT_WRITE);
  uint8_t *block = base + pages - rounded;
  // Fresh pool is not zero on a real platform; neither is it here.
  std::memset(block, 0xAF, rounded);
  pool_blocks_.push_back({allocation_calls_, block, size, type});
  live_pool_bytes_ += size;
  peak_pool_bytes_ = std::max(peak_pool_bytes_, live_pool_bytes_);
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS SimPlatform::SmmFreePool(void *buffer) {
  for (auto &block : pool_blocks_) {
    if (block.address == buffer && !block.freed) {
      block.freed = true;
      live_pool_bytes_ -= block.size;
      frees_.push_back({buffer, FreeService::kSmmFreePool, true});
      return EFI_SUCCESS;
    }
  }
  frees_.push_back({buffer, FreeService::kSmmFreePool, false});
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS SimPlatform::SmmInstallProtocolInterface(EFI_HANDLE *handle, EFI_GUID *guid,
                                                    EFI_INTERFACE_TYPE type, void *interface) {
  smm_install_calls_.push_back(*guid);
  if (handle == nullptr || type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(fail_install_)) {
    return fail_install_;
  }
  if (*handle == nullptr) {
    *handle = reinterpret_cast<EFI_HANDLE>(next_handle_++);
  }
  smm_protocols_.push_back({*guid, interface, *handle});
  return EFI_SUCCESS;
}

EFI_STATUS SimPlatform::SmmLocateProtocol(EFI_GUID *guid, void *registration, void **interface) {
  (void)registration;
  smm_locate_calls_.push_back(*guid);
  void *found = FindSmmProtocol(*guid);
  *interface = found;
  return found != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS SimPlatform::GetSmstLocation(EFI_SMM_SYSTEM_TABLE2 **smst) {
  if (smst == nullptr) return EFI_INVALID_PARAMETER;
  *smst = smst_location_;
  return smst_location_ != nullptr ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS SimPlatform::GetCapabilities(UINTN *size, EFI_SMRAM_DESCRIPTOR *map) {
  size_t needed = smram_map_size.value_or(smram_map.size() * sizeof(EFI_SMRAM_DESCRIPTOR));
  if (map == nullptr || *size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(map, smram_map.data(), std::min(needed, smram_map.size() * sizeof(EFI_SMRAM_DESCRIPTOR)));
  *size = needed;
  return EFI_SUCCESS;
}

// --- Guarded calls ------------------------------------------------------------------------

void SimPlatform::RecordTrap(const std::string &name) {
  traps_.push_back(name);
}

void SimPlatform::Stop(const std::string &why) {
  if (stop_target_ == nullptr) {
    std::fprintf(stderr, "driver stopped outside a guarded call: %s\n", why.c_str());
    std::abort();
  }
  stop_reason_ = why;
  siglongjmp(*stop_target_, 1);
}

int64_t SimPlatform::GuardedCallCpuStart() {
  return t_guarded_cpu_start;
}

CallResult SimPlatform::Guarded(const std::function<EFI_STATUS()> &call) {
  SimPlatform *saved_current = g_current;
  g_current = this;
  int64_t saved_cpu_start = t_guarded_cpu_start;
  t_guarded_cpu_start = ThreadCpuNanoseconds();
  sigjmp_buf target;
  sigjmp_buf *saved_target = stop_target_;
  stop_target_ = &target;
  CallResult result;
  if (sigsetjmp(target, 0) == 0) {
    result.status = call();
    result.returned = true;
  } else {
    result.returned = false;
    result.stop = stop_reason_;
  }
  stop_target_ = saved_target;
  t_guarded_cpu_start = saved_cpu_start;
  g_current = saved_current;
  return result;
}

CallResult SimPlatform::Load(DriverForm &driver) {
  std::string error;
  EFI_IMAGE_ENTRY_POINT entry = driver.Prepare(&error);
  if (entry == nullptr) {
    CallResult result;
    result.stop = "cannot load " + driver.Name() + ": " + error;
    return result;
  }
  EFI_HANDLE handle = image_handle_;
  return Guarded([&] { return entry(handle, &system_table_); });
}

uint8_t SimPlatform::PortRead(uint16_t port) {
  if (port == CmosDevice::kIndexPort || port == CmosDevice::kDataPort) {
    return cmos_.Read(port);
  }
  other_ports_.push_back({false, port, 0xFF});
  return 0xFF;
}

void SimPlatform::PortWrite(uint16_t port, uint8_t value) {
  if (port == CmosDevice::kIndexPort || port == CmosDevice::kDataPort) {
    cmos_.Write(port, value);
    return;
  }
  other_ports_.push_back({true, port, value});
}

}  // namespace vok::sim
