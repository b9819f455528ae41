// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The simulated SMM platform: a system table with boot and runtime services,
// SMM Base2 and SMM Access2, an SMST2 whose pool comes from an SMRAM arena,
// protocol databases, a configuration table with SMBIOS entry points placed
// below 4 GiB, a CMOS device, and failure injection. Every member of a table
// that the driver is not expected to call traps loudly.
//
// The parts live in files of their own: SimPlatform.cpp (the tables),
// Services.cpp (protocol databases and the SMM Base2 and Access2 services),
// SmramPool.cpp (the pool), LowMemory.cpp (configuration and SMBIOS tables),
// ServiceFaults.cpp (failure injection), Traps.cpp, GuardedCall.cpp, Cmos.cpp
// and Names.cpp.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ServiceFaults.h"

extern "C" {
#include <Pi/PiSmmCis.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
}

// GUIDs compare by their 16 bytes.
bool operator==(const EFI_GUID &left, const EFI_GUID &right);

namespace vok::sim {

std::string GuidToString(const EFI_GUID &guid);
std::string StatusName(EFI_STATUS status);  // "Success", "Not Found", ... or "0x8000..."

class DriverForm;  // DriverForm.h

// One access to an I/O port.
struct PortAccess {
  bool write;
  uint16_t port;
  uint8_t value;
  bool operator==(const PortAccess &) const = default;
};

// 256 bytes of CMOS behind an index register on ports 0x72 (index) and 0x73 (data).
class CmosDevice {
 public:
  static constexpr uint16_t kIndexPort = 0x72;
  static constexpr uint16_t kDataPort = 0x73;
  uint8_t bytes[256] = {};
  uint8_t index = 0;
  std::vector<PortAccess> trace;

  uint8_t Read(uint16_t port);
  void Write(uint16_t port, uint8_t value);
  size_t DataReads() const;
};

struct PoolBlock {
  uint64_t sequence;  // 1 for the first SmmAllocatePool call
  void *address;
  size_t size;
  EFI_MEMORY_TYPE type;
  bool freed = false;
};

enum class FreeService { kSmmFreePool, kBootFreePool };
struct FreeRecord {
  void *address;
  FreeService service;
  bool known_block;  // the address is a live SMM pool block
};

// Outcome of a load, or of any guarded call into driver code.
struct CallResult {
  bool returned = false;  // false: the call never returned (stop or trap)
  EFI_STATUS status = 0;
  std::string stop;  // why it did not return: "CpuDeadLoop", "trap: gBS->AllocatePages", a fault ...
};

// A protocol database: GUID to interface, in installation order.
struct ProtocolEntry {
  EFI_GUID guid;
  void *interface;
  EFI_HANDLE handle;
};

class SimPlatform {
 public:
  SimPlatform();
  ~SimPlatform();
  SimPlatform(const SimPlatform &) = delete;
  SimPlatform &operator=(const SimPlatform &) = delete;

  // The platform whose services are being called, for the host stand-ins.
  static SimPlatform *Current();
  // The processor time of this thread (CLOCK_THREAD_CPUTIME_ID, nanoseconds)
  // when the innermost guarded call on it began; -1 outside guarded calls.
  // Safe in a signal handler.
  static int64_t GuardedCallCpuStart();
  // The frame address of the innermost guarded call on this thread, 0 outside
  // guarded calls: the stack below it belongs to the call. Safe in a signal
  // handler.
  static uintptr_t GuardedCallFrame();

  // --- SMBIOS and the configuration table ---------------------------------
  // Places a structure table below 4 GiB, its last byte just before a page
  // that faults, and publishes a 3.0 entry point naming it. The region holds
  // exactly max_size bytes (the table, zero-padded or cut); by default the
  // table's own size.
  void PlaceSmbios3(const std::vector<uint8_t> &table, std::optional<uint32_t> max_size = std::nullopt);
  // The same with a 2.x entry point; table_length defaults to the table's size.
  void PlaceSmbios2(const std::vector<uint8_t> &table, std::optional<uint16_t> table_length = std::nullopt);
  // Adds a configuration-table entry with any pointer (null included).
  void AddConfigurationEntry(const EFI_GUID &guid, void *table);
  void RemoveConfigurationEntries(const EFI_GUID &guid);
  // Low memory that faults when read: start of the last placed table, its size.
  std::pair<const uint8_t *, size_t> LastTable() const { return last_table_; }
  // true: tables and entry points placed from now on start right after a page
  // that faults instead of ending right before one, to catch reads before them.
  bool guard_before_tables = false;
  // Makes every table and entry point placed so far fault on any access, so
  // that a later touch of SMBIOS memory ends the test program.
  void ProtectSmbiosTables();

  // --- Protocol databases ---------------------------------------------------
  void InstallBootProtocol(const EFI_GUID &guid, void *interface);
  void RemoveBootProtocol(const EFI_GUID &guid);
  void InstallSmmProtocol(const EFI_GUID &guid, void *interface);
  void RemoveSmmProtocol(const EFI_GUID &guid);
  void *FindSmmProtocol(const EFI_GUID &guid) const;
  const std::vector<ProtocolEntry> &SmmProtocols() const { return smm_protocols_; }
  // Every SmmLocateProtocol call, in order.
  const std::vector<EFI_GUID> &SmmLocateCalls() const { return smm_locate_calls_; }
  const std::vector<EFI_GUID> &SmmInstallCalls() const { return smm_install_calls_; }

  // --- The tables themselves, for tests that bend them -----------------------
  EFI_SYSTEM_TABLE *SystemTable() { return &system_table_; }
  EFI_BOOT_SERVICES *BootServices() { return &boot_services_; }
  EFI_SMM_SYSTEM_TABLE2 *Smst() { return &smst_; }
  EFI_HANDLE ImageHandle() const { return image_handle_; }
  void SetImageHandle(EFI_HANDLE handle) { image_handle_ = handle; }
  // What GetSmstLocation hands back (the SMST by default; null to break it).
  void SetSmstLocation(EFI_SMM_SYSTEM_TABLE2 *smst) { smst_location_ = smst; }

  // --- SMRAM --------------------------------------------------------------
  // The map SMM Access2 reports: by default one descriptor, the arena.
  std::vector<EFI_SMRAM_DESCRIPTOR> smram_map;
  // Overrides the size that GetCapabilities reports (in bytes), for maps whose
  // size is not a multiple of 32.
  std::optional<size_t> smram_map_size;
  bool InSmram(const void *address, size_t size = 1) const;
  std::pair<uintptr_t, size_t> SmramArena() const { return {arena_base_, arena_size_}; }

  // --- Failure injection and the log of service calls -----------------------
  // Any call of any service (ServiceFaults.h); FailAllocation and FailInstall
  // below are the older, narrower forms.
  ServiceFaults &Faults() { return faults_; }
  const ServiceFaults &Faults() const { return faults_; }

  // --- Pool accounting and failure injection --------------------------------
  // Makes the k-th SmmAllocatePool call (counted from 1 for each platform) fail.
  void FailAllocation(uint64_t k) { fail_allocation_ = k; }
  void FailInstall(EFI_STATUS status) { fail_install_ = status; }
  const std::vector<PoolBlock> &PoolBlocks() const { return pool_blocks_; }
  std::vector<PoolBlock> LivePoolBlocks() const;
  const std::vector<FreeRecord> &Frees() const { return frees_; }
  uint64_t AllocationCalls() const { return allocation_calls_; }
  size_t PeakPoolBytes() const { return peak_pool_bytes_; }

  // --- CMOS -----------------------------------------------------------------
  CmosDevice &Cmos() { return cmos_; }
  // Every access to a port other than the CMOS ports.
  const std::vector<PortAccess> &OtherPorts() const { return other_ports_; }

  // --- Running driver code ----------------------------------------------------
  // Loads the driver: a fresh image, then its entry with the image handle and
  // the system table. Returns what the platform sees.
  CallResult Load(DriverForm &driver);
  // For the time after a successful start-up: every boot-services and
  // runtime-services member, and every member of SMM Base2 and SMM Access2,
  // traps, and the configuration table moves to a page that faults. Only the
  // SMST's services are left.
  void TrapNonSmmServices();
  // Runs any call into driver code so that a stop or a trap ends it instead of
  // the test program.
  CallResult Guarded(const std::function<EFI_STATUS()> &call);
  // Calls that trapped (members the driver must not call), in order.
  const std::vector<std::string> &Traps() const { return traps_; }

  // Used by the host stand-ins and the trap functions: ends the guarded call.
  [[noreturn]] void Stop(const std::string &why);
  void RecordTrap(const std::string &name);
  uint8_t PortRead(uint16_t port);
  void PortWrite(uint16_t port, uint8_t value);

  // Services, reached through the tables.
  EFI_STATUS LocateBootProtocol(EFI_GUID *guid, void **interface);
  EFI_STATUS BootFreePool(void *buffer);
  EFI_STATUS SmmAllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
  EFI_STATUS SmmFreePool(void *buffer);
  EFI_STATUS SmmInstallProtocolInterface(EFI_HANDLE *handle, EFI_GUID *guid, EFI_INTERFACE_TYPE type,
                                         void *interface);
  EFI_STATUS SmmLocateProtocol(EFI_GUID *guid, void *registration, void **interface);
  EFI_STATUS GetSmstLocation(EFI_SMM_SYSTEM_TABLE2 **smst);
  EFI_STATUS GetCapabilities(UINTN *size, EFI_SMRAM_DESCRIPTOR *map);

 private:
  // Point the tables' members that the driver may call at the services
  // (Services.cpp, SmramPool.cpp).
  void ConnectServices();
  void ConnectPoolServices();
  void *LowPages(size_t bytes_before_guard, uint8_t **data_start);
  void RebuildConfigurationTable();

  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};
  EFI_RUNTIME_SERVICES runtime_services_{};
  EFI_SMM_SYSTEM_TABLE2 smst_{};
  EFI_SMM_BASE2_PROTOCOL smm_base2_{};
  EFI_SMM_ACCESS2_PROTOCOL smm_access2_{};
  EFI_SMM_SYSTEM_TABLE2 *smst_location_;
  EFI_HANDLE image_handle_;
  std::vector<EFI_CONFIGURATION_TABLE> configuration_;

  std::vector<ProtocolEntry> boot_protocols_;
  std::vector<ProtocolEntry> smm_protocols_;
  std::vector<EFI_GUID> smm_locate_calls_;
  std::vector<EFI_GUID> smm_install_calls_;
  uintptr_t next_handle_ = 0x1000;

  uintptr_t arena_base_ = 0;
  size_t arena_size_ = 0;
  size_t arena_used_ = 0;
  std::vector<PoolBlock> pool_blocks_;
  std::vector<FreeRecord> frees_;
  uint64_t allocation_calls_ = 0;
  uint64_t fail_allocation_ = 0;
  EFI_STATUS fail_install_ = EFI_SUCCESS;
  size_t live_pool_bytes_ = 0;
  size_t peak_pool_bytes_ = 0;

  std::vector<std::pair<void *, size_t>> low_mappings_;
  std::pair<const uint8_t *, size_t> last_table_{nullptr, 0};

  CmosDevice cmos_;
  std::vector<PortAccess> other_ports_;
  std::vector<std::string> traps_;
  ServiceFaults faults_;

  sigjmp_buf *stop_target_ = nullptr;
  std::string stop_reason_;
  SimPlatform *previous_current_ = nullptr;
};

}  // namespace vok::sim
