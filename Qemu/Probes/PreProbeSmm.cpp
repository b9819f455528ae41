/** @file
  The pre-probe of the firmware run, an SMM driver that the SMM core
  dispatches just before the driver under test. As the host's configuration
  asks, it:

  - installs an SMM status-code protocol that reports every status code, with
    the strings that a debug record's "%a" arguments point to, on the debug
    console (this release firmware has no status-code handler of its own);
  - installs a data-extract protocol that reports its seven arguments and
    places each string in the caller's record;
  - hides SMBIOS entry points from the driver by renaming their entries in the
    configuration table (the post-probe names them back);
  - watches the driver's load: when the SMM core publishes the driver's loaded
    image, it routes the image's entry through a wrapper that reports the
    status the image entry returns to the core;
  - in every run, hooks the exception vectors of SMM's IDT, so that a fault in
    any SMM image is reported at once, and reports where each SMM image lies
    (SmmFaults.cpp); unless the firmware's own exception handlers are to
    report the faults (VOK_PROBE_FIRMWARE_FAULTS), as under the hardening of a
    platform's DEBUG build.

  - when the calls are to come from SMIs, registers the SMI handler through
    which a DXE driver calls the driver after SMM is locked (SmiProbe.cpp).

  All of it runs while SMRAM is still open, before the platform locks SMM.

  SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/
#include <Guid/SmBios.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmStatusCode.h>
#include <Protocol/VokDataExtractSmm.h>
#include "PreProbe.h"
#include "PoolWatch.h"
#include "ProbeLib.h"
#include "SmiProbe.h"
#include "SmmFaults.h"
#include "StandaloneMmProbe.h"

typedef EFI_STATUS(EFIAPI *PROBE_SMM_NOTIFY)(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
typedef EFI_STATUS(EFIAPI *PROBE_SMM_REGISTER_NOTIFY)(CONST EFI_GUID *Protocol, PROBE_SMM_NOTIFY Function,
                                                      VOID **Registration);

STATIC EFI_GUID mStatusCodeGuid = EFI_SMM_STATUS_CODE_PROTOCOL_GUID;
STATIC EFI_GUID mDebugDataGuid = EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID;
STATIC EFI_GUID mDataExtractGuid = EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL_GUID;
STATIC EFI_GUID mLoadedImageGuid = PROBE_LOADED_IMAGE_PROTOCOL_GUID;
STATIC EFI_GUID mRuntimeArchGuid = {
    0xb7dfb4e1, 0x052f, 0x449f, {0x87, 0xbe, 0x98, 0x18, 0xfc, 0x91, 0xb7, 0x33}};

#ifdef VOK_PROBE_STANDALONE_MM
STATIC EFI_GUID mDriverFileGuid = VOK_STANDALONE_DRIVER_FILE_GUID;
STATIC EFI_GUID mRscHandlerGuid = VOK_MM_RSC_HANDLER_PROTOCOL_GUID;
#else
STATIC EFI_GUID mDriverFileGuid = VOK_DRIVER_FILE_GUID;
#endif
STATIC EFI_GUID mSmbios3Guid = SMBIOS3_TABLE_GUID;
STATIC EFI_GUID mSmbiosGuid = SMBIOS_TABLE_GUID;

STATIC VOK_PROBE_CONFIG mConfig;

//
// The status-code listener.
//

STATIC UINTN BoundedLength(CONST CHAR8 *Text, UINTN Limit) {
  UINTN Length = 0;
  while (Length < Limit && Text[Length] != 0) {
    Length++;
  }
  return Length;
}

/// Reports the string behind each "%a" slot of a debug record, walking the
/// format as the record's builder packs it.
STATIC VOID ReportRecordStrings(CONST UINT8 *Record, UINTN Size) {
  if (Size <= VOK_DEBUG_RECORD_FORMAT_OFFSET) {
    return;
  }
  CONST CHAR8 *Format = (CONST CHAR8 *)(Record + VOK_DEBUG_RECORD_FORMAT_OFFSET);
  UINTN FormatLength = BoundedLength(Format, Size - VOK_DEBUG_RECORD_FORMAT_OFFSET);
  UINTN Slot = 0;
  for (UINTN Index = 0; Index < FormatLength; Index++) {
    if (Format[Index] != '%') {
      continue;
    }
    Index++;
    while (Index < FormatLength) {
      CHAR8 C = Format[Index];
      if (C == ' ' || C == '+' || C == '-' || C == '.' || (C >= '0' && C <= '9') || C == 'l' || C == 'L') {
        Index++;
      } else if (C == '*') {
        Slot++;
        Index++;
      } else {
        break;
      }
    }
    if (Index >= FormatLength) {
      break;
    }
    CHAR8 Conversion = Format[Index];
    BOOLEAN Packs = Conversion == 'p' || Conversion == 'X' || Conversion == 'x' || Conversion == 'd' ||
                    Conversion == 'u' || Conversion == 's' || Conversion == 'S' || Conversion == 'a' ||
                    Conversion == 'g' || Conversion == 't' || Conversion == 'c' || Conversion == 'r';
    if (!Packs) {
      continue;
    }
    if (Slot >= VOK_DEBUG_RECORD_SLOT_COUNT) {
      break;
    }
    if (Conversion == 'a') {
      UINT64 Pointer;
      CONST UINT8 *At = Record + VOK_DEBUG_RECORD_SLOTS_OFFSET + 8 * Slot;
      Pointer = 0;
      for (UINTN Byte = 0; Byte < 8; Byte++) {
        Pointer |= (UINT64)At[Byte] << (8 * Byte);
      }
      ProbePrint("VOK string");
      ProbeField("slot", Slot);
      if (Pointer != 0) {
        CONST CHAR8 *Text = (CONST CHAR8 *)(UINTN)Pointer;
        ProbeFieldBytes("text", Text, BoundedLength(Text, 256));
      } else {
        ProbePrint(" null=1");
      }
      ProbePrint("\n");
    }
    Slot++;
  }
}

STATIC EFI_STATUS EFIAPI ReportStatusCode(CONST EFI_SMM_STATUS_CODE_PROTOCOL *This,
                                          EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value,
                                          UINT32 Instance, CONST EFI_GUID *CallerId,
                                          EFI_STATUS_CODE_DATA *Data) {
  (VOID) This;
  ProbePrint("VOK status");
  ProbeField("type", CodeType);
  ProbeField("value", Value);
  ProbeField("instance", Instance);
  if (CallerId != NULL) {
    ProbeFieldBytes("caller", CallerId, sizeof(EFI_GUID));
  }
  if (Data != NULL) {
    ProbeFieldBytes("data", Data, (UINTN)Data->HeaderSize + Data->Size);
  }
  ProbePrint("\n");
  SmiProbeNoteMessage();
  if (Data != NULL && Data->HeaderSize == sizeof(EFI_STATUS_CODE_DATA) &&
      ProbeGuidEqual(&Data->Type, &mDebugDataGuid)) {
    ReportRecordStrings((CONST UINT8 *)Data + Data->HeaderSize, Data->Size);
  }
  return EFI_SUCCESS;
}

STATIC EFI_SMM_STATUS_CODE_PROTOCOL mStatusCode = {ReportStatusCode};

#ifdef VOK_PROBE_STANDALONE_MM
/// The same listener behind the platform's MM status-code router.
STATIC EFI_STATUS EFIAPI RouterListener(EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value,
                                        UINT32 Instance, EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data) {
  return ReportStatusCode(&mStatusCode, CodeType, Value, Instance, CallerId, Data);
}
#endif

//
// The data-extract protocol.
//

/// Places a string as the simulated platform's data-extract protocol does:
/// after the record's current size, one code byte, one length byte and the
/// text without its NUL; refuses what would pass the record's capacity.
STATIC EFI_STATUS PlaceString(UINTN Code, UINT16 *Size, CONST CHAR8 *String, UINT8 *Buffer) {
  if (Size == NULL || String == NULL || Buffer == NULL || Code > 0xFF) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Length = BoundedLength(String, 256);
  if (Length > 255) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINTN At = *Size;
  UINTN Needed = Length + 2;
  if (At > mConfig.Capacity || Needed > mConfig.Capacity - At) {
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT8 *To = Buffer + At;
  *To++ = (UINT8)Code;
  *To++ = (UINT8)Length;
  for (UINTN Index = 0; Index < Length; Index++) {
    *To++ = (UINT8)String[Index];
  }
  *Size = (UINT16)(At + Needed);
  return EFI_SUCCESS;
}

STATIC EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL mDataExtract;

STATIC EFI_STATUS EFIAPI AddString(EFI_VOK_DATA_EXTRACT_SMM_PROTOCOL *This, UINTN Arg2, UINTN Arg3,
                                   UINTN Code, UINT16 *Size, CHAR8 *String, UINT8 *Buffer) {
  UINT16 SizeOnEntry = Size != NULL ? *Size : 0;
  EFI_STATUS Status = PlaceString(Code, Size, String, Buffer);
  SmiProbeNoteAdd(This == &mDataExtract, Arg2, Arg3, Code, Size, SizeOnEntry, String, Buffer, Status);
  if (SmiProbeQuiet()) {
    return Status;
  }
  ProbePrint("VOK add");
  ProbeField("this", This == &mDataExtract ? 1 : 0);
  ProbeField("arg2", Arg2);
  ProbeField("arg3", Arg3);
  ProbeField("code", Code);
  ProbeField("sizeptr", (UINT64)(UINTN)Size);
  if (Size != NULL) {
    ProbeField("size", SizeOnEntry);
  }
  if (String != NULL) {
    ProbeFieldBytes("string", String, BoundedLength(String, 256));
  }
  ProbeField("buffer", (UINT64)(UINTN)Buffer);
  ProbeField("status", Status);
  ProbePrint("\n");
  return Status;
}

//
// Hiding SMBIOS entry points: the entry keeps its table, under a GUID whose
// top bit of Data1 is flipped, so that no lookup finds it until the
// post-probe flips it back.
//

STATIC VOID HideTable(EFI_SYSTEM_TABLE *SystemTable, CONST EFI_GUID *Guid, CONST CHAR8 *Name) {
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    EFI_GUID *Entry = &SystemTable->ConfigurationTable[Index].VendorGuid;
    if (ProbeGuidEqual(Entry, Guid)) {
      Entry->Data1 ^= 0x80000000;
      ProbePrint("VOK hidden ");
      ProbePrint(Name);
      ProbePrint("\n");
    }
  }
}

//
// The SMBIOS tables as the driver will find them: each entry point and the
// structure table it names, so that the host can run the simulated platform
// on exactly the same bytes.
//

STATIC CONST VOID *mFirstTable;

STATIC VOID DumpTables(EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    EFI_CONFIGURATION_TABLE *Entry = &SystemTable->ConfigurationTable[Index];
    CONST UINT8 *Point = (CONST UINT8 *)Entry->VendorTable;
    if (Point == NULL) {
      continue;
    }
    if (ProbeGuidEqual(&Entry->VendorGuid, &mSmbios3Guid)) {
      UINT32 MaximumSize =
          (UINT32)(Point[0x0C] | (Point[0x0D] << 8) | (Point[0x0E] << 16) | ((UINT32)Point[0x0F] << 24));
      UINT64 Address = 0;
      for (UINTN Byte = 0; Byte < 8; Byte++) {
        Address |= (UINT64)Point[0x10 + Byte] << (8 * Byte);
      }
      if (mFirstTable == NULL) {
        mFirstTable = (CONST VOID *)(UINTN)Address;
      }
      ProbePrint("VOK smbios version=3");
      ProbeFieldBytes("entry", Point, 24);
      ProbeFieldBytes("table", (CONST VOID *)(UINTN)Address, MaximumSize > 0x10000 ? 0x10000 : MaximumSize);
      ProbePrint("\n");
    } else if (ProbeGuidEqual(&Entry->VendorGuid, &mSmbiosGuid)) {
      UINT16 Length = (UINT16)(Point[0x16] | (Point[0x17] << 8));
      UINT32 Address =
          (UINT32)(Point[0x18] | (Point[0x19] << 8) | (Point[0x1A] << 16) | ((UINT32)Point[0x1B] << 24));
      if (mFirstTable == NULL) {
        mFirstTable = (CONST VOID *)(UINTN)Address;
      }
      ProbePrint("VOK smbios version=2");
      ProbeFieldBytes("entry", Point, 31);
      ProbeFieldBytes("table", (CONST VOID *)(UINTN)Address, Length);
      ProbePrint("\n");
    }
  }
}

//
// Watching the driver's load.
//

typedef EFI_STATUS(EFIAPI *PROBE_IMAGE_ENTRY)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

#define PATCH_SIZE 12  // mov rax, imm64; jmp rax
STATIC UINT8 *mPatchedEntry;
STATIC UINT8 mSavedBytes[PATCH_SIZE];

// The boot services' allocations during the driver's entry: memory outside
// SMRAM that the OS may own after boot, which an SMM driver has no business
// keeping. Each one the driver's own code makes is named on a line "VOK
// driver-allocation".
typedef EFI_STATUS(EFIAPI *PROBE_ALLOCATE_PAGES)(UINT32 Type, UINT32 MemoryType, UINTN Pages, UINT64 *Memory);
STATIC EFI_ALLOCATE_POOL mBsAllocatePool;
STATIC PROBE_ALLOCATE_PAGES mBsAllocatePages;
STATIC UINT64 mDriverBase;
STATIC UINT64 mDriverSize;
STATIC EFI_SMM_SYSTEM_TABLE2 *mPoolSmst;  // whose pool services watch the driver's blocks

STATIC VOID ReportDriverAllocation(CONST CHAR8 *Service, UINT64 Caller, UINT32 Type, UINT64 Size,
                                   UINT64 Address, EFI_STATUS Status) {
  if (Caller < mDriverBase || Caller - mDriverBase >= mDriverSize) {
    return;  // another module's, during the driver's entry
  }
  ProbePrint("VOK driver-allocation service=");
  ProbePrint(Service);
  ProbeField("type", Type);
  ProbeField("size", Size);
  ProbeField("address", Address);
  ProbeField("status", Status);
  ProbeField("caller", Caller - mDriverBase);
  ProbePrint("\n");
}

STATIC EFI_STATUS EFIAPI WatchedAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  EFI_STATUS Status = mBsAllocatePool(PoolType, Size, Buffer);
  ReportDriverAllocation("pool", (UINT64)(UINTN)__builtin_return_address(0), (UINT32)PoolType, Size,
                         Buffer != NULL && !EFI_ERROR(Status) ? (UINT64)(UINTN)*Buffer : 0, Status);
  return Status;
}

STATIC EFI_STATUS EFIAPI WatchedAllocatePages(UINT32 Type, UINT32 MemoryType, UINTN Pages, UINT64 *Memory) {
  EFI_STATUS Status = mBsAllocatePages(Type, MemoryType, Pages, Memory);
  ReportDriverAllocation("pages", (UINT64)(UINTN)__builtin_return_address(0), MemoryType,
                         (UINT64)Pages * 4096, Memory != NULL && !EFI_ERROR(Status) ? *Memory : 0, Status);
  return Status;
}

STATIC EFI_STATUS EFIAPI WrappedEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN Index = 0; Index < PATCH_SIZE; Index++) {
    mPatchedEntry[Index] = mSavedBytes[Index];
  }
  ProbePrint("VOK entry\n");
#ifdef VOK_PROBE_STANDALONE_MM
  // A Standalone MM driver's entry takes the MM services table, not a system
  // table: there are no boot services to watch.
  EFI_BOOT_SERVICES *Bs = NULL;
#else
  EFI_BOOT_SERVICES *Bs = SystemTable != NULL ? SystemTable->BootServices : NULL;
#endif
  if (Bs != NULL) {
    mBsAllocatePool = Bs->AllocatePool;
    mBsAllocatePages = (PROBE_ALLOCATE_PAGES)Bs->AllocatePages;
    Bs->AllocatePool = WatchedAllocatePool;
    Bs->AllocatePages = (VOID *)WatchedAllocatePages;
  }
  // Not when the SMM core's SMRAM profile is read: the core accounts each
  // allocation to its direct caller, which would then be the wrapper.
  if ((mConfig.Flags & VOK_PROBE_SMRAM_PROFILE) == 0) {
    PoolWatchStart(mPoolSmst, mDriverBase, mDriverSize);
  }
  EFI_STATUS Status = ((PROBE_IMAGE_ENTRY)(VOID *)mPatchedEntry)(ImageHandle, SystemTable);
  if (Bs != NULL) {
    Bs->AllocatePool = mBsAllocatePool;
    Bs->AllocatePages = (VOID *)mBsAllocatePages;
  }
  PoolWatchCheck("entry");
  ProbePrint("VOK load");
  ProbeField("status", Status);
  ProbePrint("\n");
  return Status;
}

/// TRUE when the device path names the driver's file (a PI firmware-file node).
STATIC BOOLEAN NamesDriverFile(CONST UINT8 *Node) {
  for (UINTN Count = 0; Node != NULL && Count < 16; Count++) {
    UINT8 Type = Node[0];
    UINT8 SubType = Node[1];
    UINT16 Length = (UINT16)(Node[2] | (Node[3] << 8));
    if (Type == 0x7F || Length < 4) {
      return FALSE;
    }
    if (Type == 0x04 && SubType == 0x06 && Length >= 20 &&
        ProbeGuidEqual((CONST EFI_GUID *)(Node + 4), &mDriverFileGuid)) {
      return TRUE;
    }
    Node += Length;
  }
  return FALSE;
}

STATIC EFI_STATUS EFIAPI OnLoadedImage(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  (VOID) Protocol;
  (VOID) Handle;
  PROBE_LOADED_IMAGE *Image = (PROBE_LOADED_IMAGE *)Interface;
  if (Image == NULL) {
    return EFI_SUCCESS;
  }
  SmmFaultsHook("image", FALSE);
  SmmFaultsReportImage(Image->ImageBase, Image->ImageSize, Image->FilePath);
  if (mPatchedEntry != NULL || !NamesDriverFile((CONST UINT8 *)Image->FilePath)) {
    return EFI_SUCCESS;
  }
  CONST UINT8 *Base = (CONST UINT8 *)Image->ImageBase;
  UINT32 PeOffset =
      (UINT32)(Base[0x3C] | (Base[0x3D] << 8) | (Base[0x3E] << 16) | ((UINT32)Base[0x3F] << 24));
  CONST UINT8 *Optional = Base + PeOffset + 24;
  UINT32 EntryRva =
      (UINT32)(Optional[16] | (Optional[17] << 8) | (Optional[18] << 16) | ((UINT32)Optional[19] << 24));
  ProbePrint("VOK image");
  ProbeField("base", (UINT64)(UINTN)Base);
  ProbeField("size", Image->ImageSize);
  ProbeField("entry", EntryRva);
  ProbePrint("\n");
  mPatchedEntry = (UINT8 *)Base + EntryRva;
  mDriverBase = (UINT64)(UINTN)Base;
  mDriverSize = Image->ImageSize;
  UINT64 Target = (UINT64)(UINTN)&WrappedEntry;
  for (UINTN Index = 0; Index < PATCH_SIZE; Index++) {
    mSavedBytes[Index] = mPatchedEntry[Index];
  }
  mPatchedEntry[0] = 0x48;
  mPatchedEntry[1] = 0xB8;
  for (UINTN Index = 0; Index < 8; Index++) {
    mPatchedEntry[2 + Index] = (UINT8)(Target >> (8 * Index));
  }
  mPatchedEntry[10] = 0xFF;
  mPatchedEntry[11] = 0xE0;
  return EFI_SUCCESS;
}

VOID PreProbeStart(EFI_SMM_SYSTEM_TABLE2 *Smst, EFI_SYSTEM_TABLE *SystemTable) {
  mPoolSmst = Smst;
  // From here on any exception in SMM is reported, with the images it may
  // fall in; when this entry runs outside SMM (dispatched before the SMM
  // entry was registered), from the first SMM image that loads in SMM, or the
  // first SMI, on. Under Standalone MM, without boot services, from the first
  // SMI to the probes' handler on.
  if ((mConfig.Flags & VOK_PROBE_FIRMWARE_FAULTS) == 0 && SystemTable != NULL) {
    SmmFaultsStart(SystemTable->BootServices);
    SmmFaultsHook("entry", FALSE);
  } else if ((mConfig.Flags & VOK_PROBE_FIRMWARE_FAULTS) == 0) {
    SmmFaultsStartInMm();
  }
  SmmFaultsReportImages(Smst);
#ifdef VOK_PROBE_STANDALONE_MM
  // A platform with an MM status-code router has its protocol installed
  // first, and the driver finds that one: the listener goes behind it.
  VOK_MM_RSC_HANDLER_PROTOCOL *Router = NULL;
  if ((mConfig.Flags & VOK_PROBE_STATUS_CODE) != 0 &&
      !EFI_ERROR(Smst->SmmLocateProtocol(&mRscHandlerGuid, NULL, (VOID **)&Router)) && Router != NULL) {
    EFI_STATUS Status = Router->Register(RouterListener);
    ProbePrint("VOK installed what=status-code-listener");
    ProbeField("status", Status);
    ProbePrint("\n");
  } else
#endif
      if ((mConfig.Flags & VOK_PROBE_STATUS_CODE) != 0) {
    EFI_HANDLE Handle = NULL;
    EFI_STATUS Status =
        Smst->SmmInstallProtocolInterface(&Handle, &mStatusCodeGuid, EFI_NATIVE_INTERFACE, &mStatusCode);
    ProbePrint("VOK installed what=status-code");
    ProbeField("status", Status);
    ProbePrint("\n");
  }
  if ((mConfig.Flags & VOK_PROBE_DATA_EXTRACT) != 0) {
    mDataExtract.AddString = AddString;
    EFI_HANDLE Handle = NULL;
    EFI_STATUS Status =
        Smst->SmmInstallProtocolInterface(&Handle, &mDataExtractGuid, EFI_NATIVE_INTERFACE, &mDataExtract);
    ProbePrint("VOK installed what=data-extract");
    ProbeField("status", Status);
    ProbePrint("\n");
  }
  // The configuration table exists only beside boot services: in Standalone
  // MM no table is dumped or hidden here.
  if (SystemTable != NULL) {
    DumpTables(SystemTable);
  }
  if ((mConfig.Flags & VOK_PROBE_SMI_CALLS) != 0) {
    SmiProbeStart(Smst, &mConfig, mFirstTable);
    // The runtime architectural protocol, whose AtRuntime and VirtualMode the
    // handler reads from SMM (boot services only: not in Standalone MM).
    VOID *RuntimeArch = NULL;
    if (SystemTable != NULL &&
        !EFI_ERROR(SystemTable->BootServices->LocateProtocol(&mRuntimeArchGuid, NULL, &RuntimeArch))) {
      SmiProbeSetRuntimeArch(RuntimeArch);
    }
  }
  if (SystemTable != NULL && (mConfig.Flags & VOK_PROBE_HIDE_SMBIOS3) != 0) {
    HideTable(SystemTable, &mSmbios3Guid, "smbios3");
  }
  if (SystemTable != NULL && (mConfig.Flags & VOK_PROBE_HIDE_SMBIOS2) != 0) {
    HideTable(SystemTable, &mSmbiosGuid, "smbios2");
  }
  if ((mConfig.Flags & VOK_PROBE_WATCH_LOAD) != 0) {
    VOID *Registration = NULL;
    EFI_STATUS Status = ((PROBE_SMM_REGISTER_NOTIFY)Smst->SmmRegisterProtocolNotify)(
        &mLoadedImageGuid, OnLoadedImage, &Registration);
    ProbePrint("VOK installed what=load-watch");
    ProbeField("status", Status);
    ProbePrint("\n");
  }
}

VOID PreProbeReadConfig(VOID) {
  ProbeReadConfig(&mConfig);
  ProbePrint("VOK pre");
  ProbeField("flags", mConfig.Flags);
  ProbeField("capacity", mConfig.Capacity);
  ProbePrint("\n");
}

#ifndef VOK_PROBE_STANDALONE_MM
VOK_EXTERN_C EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  STATIC EFI_GUID mSmmBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
  PreProbeReadConfig();

  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = NULL;
  EFI_SMM_SYSTEM_TABLE2 *Smst = NULL;
  if (EFI_ERROR(SystemTable->BootServices->LocateProtocol(&mSmmBase2Guid, NULL, (VOID **)&SmmBase2)) ||
      SmmBase2 == NULL) {
    ProbePrint("VOK error what=smm-base2\n");
    return EFI_SUCCESS;
  }
  SmmBase2->GetSmstLocation(SmmBase2, &Smst);
  if (Smst == NULL) {
    ProbePrint("VOK error what=smst\n");
    return EFI_SUCCESS;
  }
  PreProbeStart(Smst, SystemTable);
  return EFI_SUCCESS;
}
#endif
