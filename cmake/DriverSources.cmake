# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Sources of the driver that both the host build and the PE32+ image compile.
set(VOK_DRIVER_SOURCES
  ${VOK_ROOT}/Platform/BaseMemoryLib.cpp
  ${VOK_ROOT}/Platform/UefiLib.cpp
  ${VOK_ROOT}/Platform/BaseLib.cpp
  ${VOK_ROOT}/Universal/VokCpuStateInfoSmm/Guids.cpp
  ${VOK_ROOT}/Universal/VokCpuStateInfoSmm/ImageEntry.cpp
  ${VOK_ROOT}/Universal/VokCpuStateInfoSmm/VokCpuStateInfoSmm.cpp
  ${VOK_ROOT}/Universal/VokCpuStateInfoSmm/VokCpuStateInfoTraditionalMm.cpp
  ${VOK_ROOT}/Universal/VokCpuStateInfoSmm/SmbiosCollector.cpp
  ${VOK_ROOT}/Universal/VokCpuStateInfoSmm/CpuFamilyNames.cpp
  ${VOK_ROOT}/Library/VokRekMsgLib/VokRekMsgLib.cpp
  ${VOK_ROOT}/Library/CmosDebugLib/CmosDebugLib.cpp
  ${VOK_ROOT}/Library/CmosDebugLib/CmosDebugLibTraditionalMm.cpp
)
# The Standalone MM driver: the same logic with the standalone entry, the
# hand-off and the library instances of Standalone MM.
set(VOK_DRIVER_STANDALONE_SOURCES
  ${VOK_ROOT}/Platform/BaseMemoryLib.cpp
  ${VOK_ROOT}/Platform/BaseLib.cpp
  ${VOK_ROOT}/Universal/VokCpuStateInfoSmm/MmGuids.cpp
  ${VOK_ROOT}/Universal/VokCpuStateInfoSmm/StandaloneGuids.cpp
  ${VOK_ROOT}/Universal/VokCpuStateInfoSmm/StandaloneImageEntry.cpp
  ${VOK_ROOT}/Universal/VokCpuStateInfoSmm/VokCpuStateInfoSmm.cpp
  ${VOK_ROOT}/Universal/VokCpuStateInfoSmm/VokCpuStateInfoStandaloneMm.cpp
  ${VOK_ROOT}/Universal/VokCpuStateInfoSmm/SmbiosCollector.cpp
  ${VOK_ROOT}/Universal/VokCpuStateInfoSmm/CpuFamilyNames.cpp
  ${VOK_ROOT}/Library/VokRekMsgLib/VokRekMsgLibStandaloneMm.cpp
  ${VOK_ROOT}/Library/CmosDebugLib/CmosDebugLib.cpp
  ${VOK_ROOT}/Library/CmosDebugLib/CmosDebugLibStandaloneMm.cpp
)
# The GUIDs among them, which the host build also gives the simulated
# platform, with those of Standalone MM.
set(VOK_DRIVER_GUID_SOURCES
  ${VOK_ROOT}/Universal/VokCpuStateInfoSmm/Guids.cpp
  ${VOK_ROOT}/Universal/VokCpuStateInfoSmm/MmGuids.cpp
)
# Only in the PE32+ image: the processor's own dead loop and port
# instructions, and the memory intrinsics the compiler calls.
set(VOK_DRIVER_FIRMWARE_SOURCES
  ${VOK_ROOT}/Platform/CpuDeadLoop.cpp
  ${VOK_ROOT}/Platform/IoLibX64.cpp
  ${VOK_ROOT}/Platform/CompilerIntrinsics.cpp
)
