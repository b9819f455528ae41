/** @file
  What the firmware run's probe drivers share with the host runner: their
  file GUIDs, the marker protocol, the configuration the host hands to the
  firmware through the fw_cfg file "opt/vok/probe", and the ports.

  The probes report to the host as text lines on the debug console port, each
  "VOK <what> key=value ...", numbers in hexadecimal, bytes as hex strings.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#ifndef VOK_QEMU_PROBE_PROTOCOL_H_
#define VOK_QEMU_PROBE_PROTOCOL_H_

#include <Base.h>

/// Installed (with no interface) by the marker DXE driver once an SMBIOS
/// entry point is in the configuration table. The driver and the probes
/// depend on it, so the SMM core dispatches them only after SMBIOS is there.
#define VOK_SMBIOS_READY_PROTOCOL_GUID               \
  {                                                  \
    0x43938146, 0x591b, 0x46c7, {                    \
      0x9a, 0x37, 0x6f, 0x88, 0x1e, 0x40, 0x16, 0xb8 \
    }                                                \
  }

#define VOK_MARKER_FILE_GUID_TEXT "2A47EAD2-1B99-4A11-B392-87385E4B4CA4"
#define VOK_PRE_PROBE_FILE_GUID_TEXT "87D914F4-7620-4BDD-8BDC-12062EEB81CA"
#define VOK_POST_PROBE_FILE_GUID_TEXT "F54E5E85-031F-4D50-8C8F-E8796F819107"
#define VOK_SMBIOS_READY_PROTOCOL_GUID_TEXT "43938146-591B-46C7-9A37-6F881E4016B8"
/// The driver's own file GUID (its caller ID): the file it is placed in.
#define VOK_DRIVER_FILE_GUID_TEXT "A9CE2938-90E3-405F-B522-1DA08AA6E178"
#define VOK_DRIVER_FILE_GUID                         \
  {                                                  \
    0xa9ce2938, 0x90e3, 0x405f, {                    \
      0xb5, 0x22, 0x1d, 0xa0, 0x8a, 0xa6, 0xe1, 0x78 \
    }                                                \
  }

#define VOK_PROBE_DEBUGCON_PORT 0x402
#define VOK_PROBE_EXIT_PORT 0xF4
#define VOK_PROBE_FW_CFG_NAME "opt/vok/probe"

/// Flags of VOK_PROBE_CONFIG.
#define VOK_PROBE_STATUS_CODE 0x01   ///< install the SMM status-code protocol
#define VOK_PROBE_DATA_EXTRACT 0x02  ///< install the data-extract protocol
#define VOK_PROBE_HIDE_SMBIOS3 0x04  ///< hide the SMBIOS 3.0 entry point from the driver
#define VOK_PROBE_HIDE_SMBIOS2 0x08  ///< hide the SMBIOS 2.x entry point from the driver
#define VOK_PROBE_WATCH_LOAD 0x20    ///< report the driver's load status (wraps its entry)
/// The calls come from SMIs that a DXE driver sends at ready-to-boot, after
/// SMM is locked; without it, from the post-probe's entry point.
#define VOK_PROBE_SMI_CALLS 0x40
/// Negative control: the SMI handler reads the SMBIOS table (outside SMRAM)
/// before each call, which a protected SMM must not allow.
#define VOK_PROBE_TOUCH_SMBIOS 0x80
/// With VOK_PROBE_TOUCH_SMBIOS: at ready-to-lock the probe takes the table's
/// pages out of the SMM page tables, as a restricting SMM core would.
#define VOK_PROBE_UNMAP_SMBIOS 0x100
/// The SMI calls' records start zero-filled, as smm-run's simulated calls
/// do; without it, with VOK_PROBE_PATTERN.
#define VOK_PROBE_ZERO_RECORD 0x200
/// With VOK_PROBE_TOUCH_SMBIOS: the SMI handler reads the caller's
/// boot-services data instead of the SMBIOS table.
#define VOK_PROBE_TOUCH_CALLER_DATA 0x400
/// Control of the exception report: the SMI handler executes an invalid
/// instruction where it would call the driver, as a driver that faults would.
#define VOK_PROBE_FAULT_IN_HANDLER 0x800
/// The firmware's own exception handlers report faults in SMM: the pre-probe
/// leaves SMM's exception vectors as they are (a DEBUG platform build prints
/// its report on the serial port and the debug console).
#define VOK_PROBE_FIRMWARE_FAULTS 0x1000
/// Negative control of the SMM pool guard: at the first SMI the handler
/// writes one byte past an SMM pool block of EfiRuntimeServicesData.
#define VOK_PROBE_POOL_OVERRUN 0x2000
/// Negative control of the NULL-pointer detection in SMM: at the first SMI
/// the handler reads through a null pointer.
#define VOK_PROBE_NULL_READ 0x4000
/// The post-probe reports the SMM core's SMRAM profile record of the driver
/// (a platform built with the SMRAM memory profile).
#define VOK_PROBE_SMRAM_PROFILE 0x8000
/// Control of the runner's watch for a hang in SMM: the SMI handler loops
/// for ever at its VOK_PROBE_HANG_AT_CALL-th call, where it would call the
/// driver.
#define VOK_PROBE_HANG_IN_HANDLER 0x10000
#define VOK_PROBE_HANG_AT_CALL 300

/// The canary region right after the SMI handler's record of each call.
#define VOK_PROBE_GUARD_SIZE 64
#define VOK_PROBE_GUARD_BYTE 0xC5

#define VOK_PROBE_CONFIG_SIGNATURE 0x504B4F56  // "VOKP"

typedef struct {
  UINT32 Signature;
  UINT32 Flags;
  UINT32 Capacity;  ///< bytes of the record the data-extract protocol may fill
  UINT32 Repeats;   ///< valid SMI calls after the first ones, alternating processors 1 and 2
} VOK_PROBE_CONFIG;

VOK_STATIC_ASSERT(sizeof(VOK_PROBE_CONFIG) == 16, "VOK_PROBE_CONFIG");

/// The record buffer the post-probe hands to the driver, as another SMM driver would.
#define VOK_PROBE_RECORD_SIZE 256

#define VOK_SMI_CALLER_FILE_GUID_TEXT "5D1C8A0E-3F43-4F5B-9B0C-6E2A71D4C8B3"

/// The SMI handler of the pre-probe, registered under this GUID with
/// SmiHandlerRegister; the DXE caller names it in each communication header.
#define VOK_SMI_PROBE_GUID                           \
  {                                                  \
    0x0b7e3f51, 0x6a2d, 0x4c18, {                    \
      0x8e, 0x94, 0x27, 0xd1, 0x5c, 0x3a, 0xb0, 0x6f \
    }                                                \
  }

/// The record of an SMI call starts with this pattern or its inverse (byte 1
/// then names the processor), so that a write of any value outside the
/// driver's part shows under one of the two.
#define VOK_PROBE_PATTERN(Index) ((UINT8)(0x3C + 0x65 * (Index)))

/// The SMI caller marks the start of each of its phases with a write of
/// VOK_APM_MARK(Phase) to the APM status port 0xB3 (which raises no SMI), and
/// the end of the last with VOK_APM_MARK_END: the host counts the writes to
/// the APM control port 0xB2 (each one an SMI) that QEMU sees between them.
#define VOK_APM_STATUS_PORT 0xB3
#define VOK_APM_MARK(Phase) ((UINT8)(0xA0 + (Phase)))
#define VOK_APM_MARK_END 0xAF
#define VOK_PHASE_BEFORE_LOCK 1  ///< at the end of DXE, before ready-to-lock: one request, paging only
#define VOK_PHASE_LOCKED 2       ///< at ready-to-boot, after ready-to-lock
#define VOK_PHASE_AFTER_EXIT_BOOT_SERVICES 3
#define VOK_PHASE_AFTER_VIRTUAL_ADDRESS_MAP 4  ///< an identity map: every runtime address stays as it was

/// Flags of a request.
#define VOK_SMI_NULL_RECORD 0x01  ///< pass a null record
#define VOK_SMI_NULL_SIZE 0x02    ///< pass a null size
#define VOK_SMI_QUIET 0x04        ///< the data-extract protocol reports nothing on the console
/// Only the report of SMM's page tables; the driver is not called (the
/// request before ready-to-lock).
#define VOK_SMI_PAGING_ONLY 0x08
/// A query of SMM's page tables; the driver is not called. The record holds
/// up to VOK_SMI_MAX_RANGES ranges (start, end: UINT64 pairs, end 0 for an
/// unused slot); the answer replaces each with the part of it that SMM maps
/// (the lowest mapped address to the end of the highest mapped page; 0, 0
/// for none).
#define VOK_SMI_MAPPED_QUERY 0x10
#define VOK_SMI_MAX_RANGES (VOK_PROBE_RECORD_SIZE / 16)

/// The runtime phase as the SMI handler saw it in SMM (VOK_SMI_MESSAGE's
/// Runtime): the SMM core's own exit-boot-services notification came, and
/// the runtime architectural protocol, read from SMM, says AtRuntime and
/// VirtualMode (VOK_SMI_RUNTIME_KNOWN: the handler has that protocol).
#define VOK_SMI_RUNTIME_KNOWN 0x01
#define VOK_SMI_RUNTIME_AT_RUNTIME 0x02
#define VOK_SMI_RUNTIME_VIRTUAL_MODE 0x04
#define VOK_SMI_RUNTIME_EXIT_BOOT_SERVICES 0x08

/// Flags of a recorded AddString call.
#define VOK_SMI_ADD_THIS 0x01        ///< This was the protocol's instance
#define VOK_SMI_ADD_SIZE 0x02        ///< Size was not null (SizeOnEntry holds *Size)
#define VOK_SMI_ADD_STRING 0x04      ///< String was not null (Text holds it)
#define VOK_SMI_ADD_OWN_SIZE 0x08    ///< Size was the handler's size
#define VOK_SMI_ADD_OWN_RECORD 0x10  ///< Buffer was the handler's record

typedef struct {
  UINT64 Code;
  UINT64 Status;
  UINT64 Arg2;
  UINT64 Arg3;
  UINT16 SizeOnEntry;
  UINT8 Flags;
  UINT8 Length;
  UINT32 Reserved;
  CHAR8 Text[256];
} VOK_SMI_ADD;

#define VOK_SMI_SIGNATURE 0x534B4F56  // "VOKS"
#define VOK_SMI_MAX_ADDS 2

/// The message of one SMI: the request, then the answer the handler writes.
typedef struct {
  UINT32 Signature;
  UINT8 Number;   ///< byte 1 of the record
  UINT8 Flags;    ///< VOK_SMI_*
  UINT8 Runtime;  ///< out: VOK_SMI_RUNTIME_*, the runtime phase as SMM saw it
  UINT8 Reserved;
  // The answer:
  UINT64 Status;    ///< what GetCpuSnmpVariableData returned
  UINT32 Sequence;  ///< SMIs this handler has answered, this one included
  UINT16 Size;      ///< the size after the call
  UINT8 Locked;     ///< SMM ready-to-lock was signalled before this SMI
  UINT8 Found;      ///< the CPU data protocol is in the SMM protocol database
  UINT32 Messages;  ///< status codes reported during the call
  UINT32 AddCount;  ///< AddString calls during the call
  UINT64 RecordAddress;
  UINT64 SizeAddress;
  UINT8 Record[VOK_PROBE_RECORD_SIZE];  ///< in: the record's first bytes; out: as the call left it
  VOK_SMI_ADD Adds[VOK_SMI_MAX_ADDS];
  /// In: addresses outside SMRAM for the handler's report of SMM's page
  /// tables: the caller's code and a pool block of boot-services data.
  UINT64 CallerCode;
  UINT64 CallerData;
  /// In: the base of TSEG as the host bridge gives it; the handler reports
  /// what SMM reads there, for the caller's read from outside to be compared.
  UINT64 TsegAddress;
  /// Out: the other processors in SMM that made the same call during this
  /// SMI (through SmmStartupThisAp), and those whose answer differed from
  /// this one's (status, size or record).
  UINT32 ApAnswers;
  UINT32 ApMismatches;
} VOK_SMI_MESSAGE;

VOK_STATIC_ASSERT(OFFSET_OF(VOK_SMI_MESSAGE, Record) == 48, "Record");

#endif  // VOK_QEMU_PROBE_PROTOCOL_H_
