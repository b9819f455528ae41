# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
# cmake -DSOURCE=<project root> -DWORK=<folder> [-DIMAGE=<built image>] -P ReproducibleImage.cmake
#
# Builds the PE32+ image twice from scratch, in two folders of different
# names and depths under WORK, and fails unless both images are the same
# bytes; with IMAGE (the image of the firmware preset), unless that one is
# the same bytes too.
foreach(var SOURCE WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ReproducibleImage.cmake: ${var} is not set")
  endif()
endforeach()

set(images)
foreach(folder first second/build-elsewhere)
  set(dir ${WORK}/${folder})
  file(REMOVE_RECURSE ${dir})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${dir} -G Ninja
            --toolchain ${SOURCE}/cmake/FirmwareToolchain.cmake
    OUTPUT_QUIET RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring ${dir} failed: ${errors}")
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} --build ${dir} --target VokCpuStateInfoSmm
    OUTPUT_VARIABLE output RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "building ${dir} failed: ${output}${errors}")
  endif()
  list(APPEND images ${dir}/VokCpuStateInfoSmm.efi)
endforeach()
if(IMAGE)
  list(APPEND images ${IMAGE})
endif()

list(GET images 0 reference)
file(SHA256 ${reference} reference_hash)
file(SIZE ${reference} reference_size)
foreach(image ${images})
  file(SHA256 ${image} hash)
  if(NOT hash STREQUAL reference_hash)
    message(FATAL_ERROR "${image} differs from ${reference}: the image is not the same bytes in every build")
  endif()
endforeach()
list(LENGTH images count)
message(STATUS "${count} images, ${reference_size} bytes each, SHA-256 ${reference_hash}")
file(REMOVE_RECURSE ${WORK})
