# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The freestanding build: the driver as a PE32+ EFI image, from the same
# sources as the host build plus the processor-level pieces that only the
# image has (dead loop, port instructions, memory intrinsics).

# The compile flags of a release x86-64 SMM driver built with clang.
set(VOK_EFI_COMPILE_FLAGS
  -Os
  -ffreestanding -fno-builtin -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
  -fshort-wchar -mno-red-zone -mcmodel=small -mno-implicit-float -mno-stack-arg-probe
  -fno-unwind-tables -ffunction-sections -fdata-sections
  -Wall -Wextra -Werror
)
# The link of an EFI boot-service driver. /ALIGN:4096 keeps .text, .rdata and
# .data on pages of their own, so that an SMM core can map code read-only and
# data non-executable. /TIMESTAMP:0 makes the image the same bytes in every
# build (lld-link's /Brepro would add a debug directory, and 32 bytes).
set(VOK_EFI_LINK_FLAGS
  /NODEFAULTLIB /DLL /DRIVER /ENTRY:_ModuleEntryPoint /SUBSYSTEM:EFI_BOOT_SERVICE_DRIVER
  /ALIGN:4096 /FILEALIGN:32 /BASE:0 /OPT:REF /OPT:ICF /MACHINE:X64 /TIMESTAMP:0
  /WX
)

# Headers as dependencies: CMake gives a compiler for the Generic system no
# depfile flags, so without these an edited header would leave stale objects.
set(CMAKE_DEPFILE_FLAGS_C "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")

# Every program of this build is an EFI image linked by lld-link alone.
set(CMAKE_C_LINK_EXECUTABLE "<CMAKE_LINKER> <LINK_FLAGS> <OBJECTS> /OUT:<TARGET> <LINK_LIBRARIES>")
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_LINKER> <LINK_FLAGS> <OBJECTS> /OUT:<TARGET> <LINK_LIBRARIES>")

# vok_add_efi_image(<name> SOURCES <file>... [INCLUDE_DIRECTORIES <dir>...]
#                   [DEFINITIONS <definition>...])
# Builds <name>.efi (and the linker map <name>.map beside it) in this build's
# folder, and prints its file size and SizeOfImage after each link.
function(vok_add_efi_image name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;INCLUDE_DIRECTORIES;DEFINITIONS")
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "vok_add_efi_image(${name}): no SOURCES")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    SUFFIX .efi
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  target_include_directories(${name} PRIVATE ${VOK_ROOT} ${VOK_ROOT}/Include ${VOK_ROOT}/Platform/Include
                             ${ARG_INCLUDE_DIRECTORIES})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  target_compile_options(${name} PRIVATE ${VOK_EFI_COMPILE_FLAGS})
  # lld-link writes an import library for every /DLL; it is of no use for an
  # EFI image, so it goes to the target's own folder and is removed.
  set(implib ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir/${name}.lib)
  target_link_options(${name} PRIVATE ${VOK_EFI_LINK_FLAGS} /MAP:${CMAKE_BINARY_DIR}/${name}.map /IMPLIB:${implib})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E rm -f ${implib}
    COMMAND ${CMAKE_COMMAND} -DIMAGE=$<TARGET_FILE:${name}> -P ${VOK_ROOT}/cmake/EfiImageSize.cmake
    VERBATIM)
endfunction()

vok_add_efi_image(VokCpuStateInfoSmm SOURCES ${VOK_DRIVER_SOURCES} ${VOK_DRIVER_FIRMWARE_SOURCES})
vok_add_efi_image(VokCpuStateInfoStandaloneMm SOURCES ${VOK_DRIVER_STANDALONE_SOURCES} ${VOK_DRIVER_FIRMWARE_SOURCES}
                  DEFINITIONS VOK_MM_STANDALONE=1)
