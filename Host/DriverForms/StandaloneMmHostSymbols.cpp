// SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
// SPDX-License-Identifier: BSD-2-Clause-Patent

// Linked into the host-linked Standalone MM driver, whose symbols are local
// to it (so that it can sit in one program beside the traditional driver):
// the addresses of its module globals by name, for the tests.
#include <VokBase.h>

extern "C" {
#include <Library/MmServicesTableLib.h>
#include <Library/VokRekMsgLib.h>
#include "Library/CmosDebugLib/CmosDebugLibInternal.h"
#include "Universal/VokCpuStateInfoSmm/VokCpuStateInfoSmm.h"

extern BOOLEAN mSmbiosHandOffDone;
extern BOOLEAN mMmReadyToLock;
extern UINTN mMmramRangeCount;

struct VOK_STANDALONE_MM_HOST_SYMBOL {
  const char *Name;
  void *Address;
};

// The names, ending with a null one.
static const VOK_STANDALONE_MM_HOST_SYMBOL kSymbols[] = {
    {"gMmst", &gMmst},
    {"mCpuStateRecords", &mCpuStateRecords},
    {"mCpuStateRecordCount", &mCpuStateRecordCount},
    {"mCpuStateInfoProtocol", &mCpuStateInfoProtocol},
    {"mVokDataExtract", &mVokDataExtract},
    {"mDebugLevelInitialized", &mDebugLevelInitialized},
    {"mDebugPrintErrorLevel", &mDebugPrintErrorLevel},
    {"mStatusCodeProtocol", &mStatusCodeProtocol},
    {"mReportStatusCodeFunction", &mReportStatusCodeFunction},
    {"mSmbiosHandOffDone", &mSmbiosHandOffDone},
    {"mMmReadyToLock", &mMmReadyToLock},
    {"mMmramRangeCount", &mMmramRangeCount},
    {nullptr, nullptr},
};

void *VokStandaloneMmHostSymbol(const char *Name) {
  for (const VOK_STANDALONE_MM_HOST_SYMBOL *Symbol = kSymbols; Symbol->Name != nullptr; Symbol++) {
    const char *Left = Symbol->Name;
    const char *Right = Name;
    while (*Left != 0 && *Left == *Right) {
      Left++;
      Right++;
    }
    if (*Left == *Right) {
      return Symbol->Address;
    }
  }
  return nullptr;
}
}
