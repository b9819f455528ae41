// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// The firmware run: puts the driver and the probe drivers into the code image
// of the firmware with the SMM core, boots it under QEMU (q35 with SMM, TCG),
// and reads back what the probes reported on the debug console.
//
// What the run can show: the driver dispatched by a real SMM core, its load
// status, its protocol in the SMM protocol database, the calls of another SMM
// driver into it, the data-extract calls it makes, its debug status codes and
// its CMOS port writes. The calls come from the pre-probe's SMI handler, one
// real SMI per request sent by a DXE driver at ready-to-boot after SMM is
// locked (CallPath::kSmi), or from the post-probe's entry point before the
// lock (CallPath::kEntry).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vok::qemu {

// Where the pieces are. DefaultSetup() gives the ones this build made and the
// Debian packages' files.
struct FirmwareSetup {
  std::string qemu = "qemu-system-x86_64";
  std::string code_image;     // the code image with the SMM core
  std::string vars_template;  // its variable store, copied for each run
  std::string driver_image;   // the driver under test (PE32+)
  // The code image holds the driver already (a platform build's firmware):
  // only the probes are added, and driver_image is not read.
  bool driver_in_code_image = false;
  // The code image's MM core is a Standalone MM core (smm-run --mm
  // standalone): the platform's standalone driver is used, the pre-probe is
  // its MM_STANDALONE build, and QEMU gets the larger TSEG that core needs.
  bool standalone_mm = false;
  std::string standalone_pre_probe_image;
  std::string marker_image;
  std::string pre_probe_image;
  std::string post_probe_image;
  std::string smi_caller_image;  // the DXE driver that sends the SMIs
  std::string work_dir;          // firmware images and the logs of each run
  int timeout_seconds = 120;
  uint32_t compression_level = 1;
  bool keep_logs = false;  // keep the run's folder in work_dir even when the run succeeds
  // When set, the run's folder is made in this folder instead and always kept.
  std::string keep_dir;
};

FirmwareSetup DefaultSetup();

// Boots a platform's own code image instead (smm-run --ovmf): the variable
// store template beside it (OVMF_VARS.fd) if there is one, and, when its DXE
// volume holds a file of the driver's FILE_GUID, that driver instead of
// driver_image (with standalone_mm set: a file of the standalone driver's
// FILE_GUID, which it must hold). "" or why the image cannot be used.
std::string UsePlatformCodeImage(FirmwareSetup &setup, const std::string &code_image);

enum class CallPath { kSmi, kEntry };

struct FirmwareJob {
  // Structures passed one per -smbios file=; with Type 4 among them QEMU
  // drops its own processor structures and wants one Type 4 per socket.
  std::vector<std::vector<uint8_t>> structures;
  std::optional<int> entry_point_bits;  // 32 (2.x) or 64 (3.0); none: QEMU's choice
  // The byte every read of CMOS data port 0x73 gives (the debug selector);
  // none: the port is not decoded and reads give 0xFF.
  std::optional<uint8_t> debug_selector;
  uint8_t index_readback = 0x00;  // what reads of the index port 0x72 give
  bool status_code = true;
  bool data_extract = true;
  uint32_t capacity = 256;
  bool hide_smbios3 = false;
  bool hide_smbios2 = false;
  // Where the driver's calls come from: SMIs after SMM is locked, or the
  // post-probe's entry point before the lock.
  CallPath calls = CallPath::kSmi;
  uint32_t repeats = 1000;         // valid SMI calls after the first ones
  bool touch_smbios = false;       // negative control: the SMI handler reads the SMBIOS table
  bool unmap_smbios = false;       // ... after taking the table's pages out of SMM's page tables
  bool touch_caller_data = false;  // ... the caller's boot-services data instead of the table
  bool zero_record = false;        // SMI calls' records start zero-filled (else with the probes' pattern)
  bool fault_in_handler = false;   // control: the SMI handler faults where it would call the driver
  bool hang_in_handler = false;    // control: the SMI handler loops for ever at its 300th call
  // Processors present (at most one per socket): with more than one, every
  // SMI brings all of them into SMM, and the handler makes each call on each.
  int processors = 1;
  // Every other processor present must answer each call, and alike: a
  // missing answer fails the run. Off where the platform's MM brings in
  // processors of its own choosing (a Standalone MM platform's CPU driver).
  bool every_processor_answers = true;
  // The runtime phases count only when SMM saw them: the SMM core's
  // exit-boot-services notification, and the runtime architectural
  // protocol's AtRuntime and VirtualMode read from SMM. Off where the probes
  // cannot read them (Standalone MM: no boot services to locate the
  // protocol with).
  bool phases_from_smm = true;
  // The firmware's own exception handlers report faults in SMM (a DEBUG
  // platform build with the kit's SMM hardening): the probes hook no vector,
  // QEMU's serial port is logged, and the run ends at the firmware's report.
  bool firmware_faults = false;
  bool pool_overrun = false;   // control: one byte written past a guarded SMM pool block
  bool null_read = false;      // control: a read through a null pointer in SMM
  bool serial_log = false;     // log QEMU's serial port (FirmwareResult::serial)
  bool smram_profile = false;  // the post-probe reports the SMM core's SMRAM profile of the driver
};

struct DebugMessage {
  uint32_t type = 0;
  uint32_t value = 0;
  uint32_t instance = 0;
  std::vector<uint8_t> caller;  // 16 bytes
  std::vector<uint8_t> data;    // the status-code data, header included
  // Decoded from a debug record:
  bool is_debug = false;
  uint32_t level = 0;
  std::array<uint64_t, 12> slots{};
  std::string format;
  std::map<int, std::string> strings;  // slot -> the text a "%a" pointer names
};

struct AddStringCall {
  bool this_is_instance = false;
  uint64_t arg2 = 0;
  uint64_t arg3 = 0;
  uint64_t code = 0;
  uint64_t size_pointer = 0;
  std::optional<uint16_t> size_on_entry;
  std::optional<std::string> string;
  uint64_t buffer = 0;
  uint64_t status = 0;
};

struct ProtocolCall {
  std::string name;  // processor1, processor2, number0, number3, null-size, null-buffer
  uint8_t number = 0;
  uint64_t status = 0;
  uint16_t size = 0;
  size_t changed = 0;  // record bytes that differ from what was handed in
  // SMI calls: bytes changed outside 35..58 and the strings the data-extract
  // protocol placed, as the caller counted them.
  uint32_t outside = 0;
  uint32_t ap_answers = 0;     // other processors in SMM that made the same call in the same SMI
  uint32_t ap_mismatches = 0;  // ... and answered differently
  uint64_t buffer = 0;
  uint64_t size_pointer = 0;
  std::vector<uint8_t> record;  // the whole 256-byte buffer after the call
  std::vector<AddStringCall> adds;
  // SMI calls only:
  uint32_t sequence = 0;  // the handler's count of SMIs, this one included
  bool locked = false;    // the handler had seen SMM ready-to-lock before this SMI
  uint32_t messages = 0;  // status codes reported during the call
};

// The valid SMI calls after the first ones, as the caller compared them.
struct RepeatedCalls {
  bool reported = false;
  uint32_t calls = 0;
  uint32_t mismatches = 0;      // answers that differ from the first ones
  uint32_t first_mismatch = 0;  // 1-based; 0: none
  uint32_t unlocked = 0;        // answers of a handler that had not seen ready-to-lock
  uint32_t messages = 0;        // status codes reported during these calls
  // Their records alternate between the probes' pattern and its inverse:
  uint32_t inverse = 0;        // calls whose record started with the inverse
  uint32_t outside_calls = 0;  // calls that changed a byte outside 35..58 and the placed strings
  uint32_t first_outside = 0;  // 1-based; 0: none
  uint32_t outside_byte = 0;   // the first such byte of that call
  uint32_t ap_answers = 0;     // the same calls made by other processors in SMM
  uint32_t ap_mismatches = 0;  // ... that answered differently
};

// A fault in SMM, as the probes' exception report gives it.
struct SmmFault {
  uint32_t vector = 0;
  uint64_t address = 0;  // CR2 of a page fault, else the faulting instruction's
  uint64_t rip = 0;
  uint64_t error_code = 0;
};

// An SMM image as the pre-probe found it: already loaded when it started, or
// published by the SMM core after it.
struct SmmImage {
  uint64_t base = 0;
  uint64_t size = 0;
  std::string file;  // the GUID of its firmware file ("" when its path names none)
  std::string name;  // the project's images by name, others by file GUID
  // The functions of its linker map, where the run has one: RVA, name.
  std::map<uint32_t, std::string> functions;
};

// The functions of an image's linker map, RVA to name without its types:
// lld-link's map (the project's PE32+ images) or GNU ld's (the kit's GCC
// build of the driver).
std::map<uint32_t, std::string> ParseImageFunctions(const std::string &map_text);

// The run stopped because the probes' log made no progress: where QEMU's
// monitor found the processors then.
struct StalledRun {
  struct Cpu {
    int index = 0;
    uint64_t rip = 0;
    bool smm = false;
    bool halted = false;
  };
  std::vector<Cpu> cpus;      // at the last look
  bool in_smm = false;        // a processor was in SMM at every look, for seconds
  bool at_deadline = false;   // the run's time limit came first
  double quiet_seconds = 0;   // since the probes' last line
  std::string monitor_error;  // why the monitor could not be asked ("" when it answered)
  // The SMI that did not come back, from QEMU's APM trace: the caller's
  // phase that it fell in ("" for none) and its number there (1-based).
  std::string phase;
  uint32_t request = 0;
};

// One phase of the SMI caller's requests, with the SMIs that QEMU itself
// counted in it (writes to the APM control port between the caller's marks).
struct SmiPhase {
  std::string name;  // "locked"
  uint32_t mark = 0;
  uint32_t sent = 0;                  // requests the caller sent
  uint32_t last_seq = 0;              // the handler's sequence number in the last answer
  std::optional<uint32_t> qemu_smis;  // none: QEMU's trace has no such mark
};

struct SmbiosDump {
  int version = 0;  // 3 or 2
  std::vector<uint8_t> entry;
  std::vector<uint8_t> table;
};

// Why a run did not pass, by kind: the run could not be made at all
// (kSetup: the image, the run's folder), or QEMU booted and the run showed a
// fault in SMM, a hang, a write past the end of the caller's record or of
// one of the driver's pool blocks, memory
// the OS owns used by the driver, a lock that failed its checks, a phase
// that did not happen, answers that differ, a processor that did not answer, QEMU's count of SMIs against the
// requests, or another end (kOther: QEMU ended early, a probe's error).
enum class RunFailure {
  kNone,
  kSetup,
  kFault,
  kHang,
  kOverrun,
  kPoolOverrun,
  kOsMemory,
  kLock,
  kPhase,
  kAnswers,
  kProcessors,
  kCount,
  kOther
};

struct FirmwareResult {
  bool ran = false;   // the last probe reported the end, and nothing failed
  std::string error;  // why not
  RunFailure failure = RunFailure::kNone;
  std::string finding;  // what failed, without QEMU's output and the run's folder that `error` adds
  // The processors present, and whether each other one had to answer every
  // call (FirmwareJob::processors, every_processor_answers).
  int processors = 1;
  bool every_processor_answers = true;
  double build_seconds = 0;
  double boot_seconds = 0;  // QEMU's start to the end of the run
  // When the probes' lines arrived, in seconds from QEMU's start (-1: never):
  // the first line, the driver's load status (or the post-probe), the caller's
  // ready-to-boot, the last report, and the end of the run (QEMU stopped).
  struct Timeline {
    double first_line = -1;
    double pre_probe = -1;  // the pre-probe's first line
    double driver_loaded = -1;
    double ready_to_boot = -1;
    double last_report = -1;
    double end = -1;
  } timeline;
  std::vector<double> line_seconds;  // when each line of the log arrived
  std::vector<SmbiosDump> smbios;    // as the pre-probe found them, before hiding
  std::vector<std::string> hidden;
  bool driver_dispatched = false;  // the SMM core loaded the driver's image
  std::optional<uint64_t> load_status;
  bool protocol_found = false;
  std::vector<DebugMessage> messages;
  std::vector<ProtocolCall> calls;
  CallPath path = CallPath::kSmi;
  // SMI path: SMM's ready-to-lock was seen in SMM (end of DXE before it),
  // before the first SMI, and every answer said so.
  bool end_of_dxe_seen = false;
  bool locked_before_first_request = false;
  RepeatedCalls repeat;
  std::optional<SmmFault> fault;
  std::optional<StalledRun> stalled;
  // The firmware's own report of a fault (FirmwareJob::firmware_faults): its
  // message on the debug console ("SMM exception at access (0x...)", "!!! NULL
  // pointer access !!!", ...) and the processor state it printed on the serial
  // port; `fault` then holds the vector, CR2, RIP and error code it gave.
  std::string firmware_fault_message;
  // The emulator's own fault that stopped the boot (EmulatorFault.h), or "".
  std::string emulator_fault;
  std::string serial;  // what the firmware wrote to the serial port (serial_log, firmware_faults)
  uint32_t exception_vectors_hooked = 0;  // by the pre-probe, before the driver loaded
  std::vector<SmmImage> smm_images;
  std::vector<SmiPhase> phases;
  // The caller's requests after ExitBootServices and after SetVirtualAddressMap
  // (an identity map), compared with the first answers.
  struct RuntimeCalls {
    std::string phase;  // "after-exit-boot-services", "after-virtual-address-map"
    uint32_t calls = 0;
    uint32_t mismatches = 0;
    uint32_t outside = 0;     // calls that changed a byte outside 35..58 and the placed strings
    uint32_t ap_answers = 0;  // the same calls made by other processors in SMM
    // The runtime phase as SMM saw it in every answer (VOK_SMI_RUNTIME_*);
    // -1: not reported.
    int smm = -1;
  };
  std::vector<RuntimeCalls> runtime;
  // The SMM core's exit-boot-services notification, seen in SMM.
  bool smm_exit_boot_services = false;
  // Whether a runtime phase counts only when SMM saw it (FirmwareJob::
  // phases_from_smm).
  bool phases_from_smm = true;
  // After ExitBootServices, before the calls of that phase: the memory the
  // final map gives the OS (free and ACPI reclaim memory above 1 MiB), and
  // the part of it SMM's page tables map, which the caller filled with a
  // pattern.
  struct OsMemory {
    bool reported = false;
    uint32_t regions = 0;
    uint64_t bytes = 0;
    uint64_t mapped = 0;
  } os_memory;
  uint32_t qemu_smis = 0;  // every SMI of the boot that QEMU's APM trace shows
  // The SMI handler's view of SMM's page tables at the first SMI, by name
  // (smbios, comm, caller-code, caller-data, handler-code, handler-data):
  // "absent", or "rw"/"ro", then "x"/"-", then ":4k", ":2m" or ":1g".
  std::map<std::string, std::string> paging;
  // The same report at the caller's one request before ready-to-lock (comm,
  // caller-code, caller-data), and whether that SMI's handler had seen the
  // lock already (it must not have).
  std::map<std::string, std::string> paging_before;
  std::optional<bool> before_lock_locked;
  // The q35 host bridge as the caller read it before its first request after
  // the lock, and 16 bytes at the start of TSEG read from outside SMM and,
  // at the first request, from inside.
  struct Chipset {
    bool reported = false;
    uint32_t smram = 0;    // SMRAM control (0x9D)
    uint32_t esmramc = 0;  // 0x9E
    uint64_t tsegmb = 0;   // TSEGMB (0xAC) as it reads
    uint64_t tseg = 0;     // TSEGMB's base
    bool open = false;     // D_OPEN
    bool locked = false;   // D_LCK
    bool tseg_enabled = false;
    std::vector<uint8_t> outside;
    std::vector<uint8_t> inside;
    // The caller's tries, from outside SMM, to set D_OPEN and to move TSEG:
    // what each register read back after the write, and the start of TSEG
    // read while SMRAM would have been open.
    bool lock_tested = false;
    uint32_t smram_after = 0;
    uint32_t esmramc_after = 0;
    uint64_t tsegmb_after = 0;
    std::vector<uint8_t> outside_open;
    std::vector<uint8_t> outside_moved;  // ... and while TSEG would have been moved
  } chipset;
  // Writes past the end of the SMI handler's record (the guard after it):
  // whose record ("handler", or "ap" for another processor's), the SMI, the
  // offset from the record's start (256: the first byte past it), the value.
  struct GuardWrite {
    std::string record;
    uint32_t sequence = 0;
    uint32_t offset = 0;
    uint8_t value = 0;
  };
  std::vector<GuardWrite> guard_writes;
  // Writes past the end of the driver's SMM pool blocks, seen in the slack
  // the pre-probe's pool wrappers leave after each (at a free, after the
  // entry or after an SMI): the block, the size asked for, the first changed
  // offset and its value, the allocation's caller from the driver's base.
  struct PoolOverrun {
    std::string when;
    uint64_t block = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint8_t value = 0;
    uint64_t caller = 0;
  };
  std::vector<PoolOverrun> pool_overruns;
  // The boot services' allocations the driver's code made during its entry
  // (pool or pages): memory outside SMRAM that the OS may own after boot.
  struct DriverAllocation {
    std::string service;  // "pool", "pages"
    uint32_t type = 0;    // the EFI_MEMORY_TYPE
    uint64_t size = 0;
    uint64_t address = 0;
    uint64_t caller = 0;  // the call's return address, from the driver's base
  };
  std::vector<DriverAllocation> driver_allocations;
  std::optional<uint64_t> touched_address;  // what the negative control read
  std::vector<std::string> probe_errors;    // "VOK error" lines
  std::vector<uint8_t> index_writes;        // every byte written to CMOS index port 0x72
  std::string log;                          // the probes' lines
  std::string firmware_image;               // the built image
  std::string run_dir;                      // the run's folder (kept when the run failed or when asked)
  bool run_dir_kept = false;
};

// Builds the firmware image with the driver and the probes, or reuses one
// built from the same inputs. Returns its path.
std::optional<std::string> BuildFirmware(const FirmwareSetup &setup, std::string *error, double *seconds);

FirmwareResult RunFirmware(const FirmwareSetup &setup, const FirmwareJob &job);

// The SMM image that holds an address, or none.
const SmmImage *ImageAt(const FirmwareResult &result, uint64_t address);

// "in VokCpuStateInfoSmm at +0x13FE (GetCpuSnmpVariableData+0x22)", or "in
// no SMM image the probes saw".
std::string DescribeAddress(const FirmwareResult &result, uint64_t address);

// "a fault in SMM: vector 14 at address 0x... (page fault; rip 0x... in
// VokCpuStateInfoSmm at +0x..., error code 0x...)".
std::string DescribeFault(const FirmwareResult &result, const SmmFault &fault);

// "the driver took memory outside SMRAM from the boot services during its
// entry: AllocatePool of 64 bytes of EfiBootServicesData at 0x... (called
// from +0x...)", or "" when it took none.
std::string DescribeDriverAllocations(const FirmwareResult &result);

// "hung in SMM: processor 0 at rip 0x... in VokCpuStateInfoSmm at +0x13FE
// (GetCpuSnmpVariableData+0x22), request 300 of the caller's locked phase,
// no probe line for 4.5 s".
std::string DescribeStall(const FirmwareResult &result, const StalledRun &stalled);

// A line of the firmware's own SMM fault report that ends the run: the
// messages that PiSmmCpuDxeSmm's page-fault handler prints after the
// processor state, before it stops the processor.
bool IsFirmwareFaultMessage(const std::string &line);
// The first line of the processor state that the kit's exception handlers
// print ("!!!! X64 Exception Type - 0E(#PF - Page-Fault)  CPU Apic ID - ...").
bool IsFirmwareFaultDump(const std::string &line);
// Reads the firmware's report: the message on the debug console, and from
// the serial port the exception type, "ExceptionData", "RIP" and "CR2" lines
// of the processor state. False when the console has no such message.
bool ParseFirmwareFaultReport(const std::string &console, const std::string &serial, FirmwareResult &result);
// The first line of the firmware's processor state, from "!!!!" on, on the
// serial port or the console ("" when there is none): what a DEBUG platform
// prints of a fault that its page-fault handler has no message for (an
// invalid opcode, a general protection fault), shown beside the probes'
// report of it.
std::string FirmwareFaultDumpLine(const std::string &console, const std::string &serial);

// QEMU's time in a run, split: the firmware booting, the probes' work (from
// the pre-probe's first line to the driver's load, and from ready-to-boot to
// the last report on the SMI path; from the pre-probe to the last report on
// the entry path), and the end (from the last report until QEMU is gone).
struct TimeSplit {
  double firmware = 0;
  double probes = 0;
  double end = 0;
};
TimeSplit SplitTime(const FirmwareResult &result);

// "" when QEMU starts a q35 machine with SMM under TCG here; otherwise why not.
std::string CheckQemu(const FirmwareSetup &setup);

// The structures of a table, each with its strings, up to (not including)
// the End-of-Table structure. A structure that cannot be sized (a Length
// below 4, a string set that does not end) stops the split; its offset goes
// to *malformed_at.
std::vector<std::vector<uint8_t>> SplitStructures(const std::vector<uint8_t> &table,
                                                  std::optional<size_t> *malformed_at = nullptr);

// Fills the debug-record fields of a message from its status-code data.
void DecodeDebugMessage(DebugMessage &message);
// The argument slots that a format's "%a" conversions take, as the record's
// builder packs them.
std::vector<int> StringSlots(const std::string &format);

// The text of a debug message as a serial log would show it ("%a" strings,
// "%r" status names, numbers).
std::string RenderMessage(const DebugMessage &message);

}  // namespace vok::qemu
