# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Prints what an EFI image costs: its file size and the SizeOfImage of its
# optional header (the memory it takes once loaded, in SMRAM for an SMM
# driver). Run as: cmake -DIMAGE=<file> -P EfiImageSize.cmake
file(SIZE ${IMAGE} file_size)
# e_lfanew at 0x3C; SizeOfImage at offset 56 of the PE32+ optional header,
# which follows the 4-byte signature and the 20-byte COFF header.
file(READ ${IMAGE} lfanew_hex OFFSET 60 LIMIT 4 HEX)
string(SUBSTRING ${lfanew_hex} 0 2 b0)
string(SUBSTRING ${lfanew_hex} 2 2 b1)
math(EXPR lfanew "0x${b1}${b0}")
math(EXPR size_offset "${lfanew} + 24 + 56")
file(READ ${IMAGE} size_hex OFFSET ${size_offset} LIMIT 4 HEX)
string(SUBSTRING ${size_hex} 0 2 s0)
string(SUBSTRING ${size_hex} 2 2 s1)
string(SUBSTRING ${size_hex} 4 2 s2)
string(SUBSTRING ${size_hex} 6 2 s3)
math(EXPR size_of_image "0x${s3}${s2}${s1}${s0}")
get_filename_component(image_name ${IMAGE} NAME)
message("${image_name}: file ${file_size} bytes, SizeOfImage ${size_of_image} bytes")
