# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
# cmake -DINPUT=partial.o -DOUTPUT=out.o -DNM=nm -DOBJCOPY=objcopy
#       -DKEEP=sym,... -DRENAME=old=new,... -DSECTION=old=new -P LocalizeObject.cmake
#
# Makes every strong global symbol that INPUT defines local, but for those in
# KEEP, which are then renamed as RENAME says, and renames one section. Weak
# symbols (inline functions, type descriptors in COMDAT groups) stay global,
# so that the program's link can merge them with their copies elsewhere.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" KEEP "${KEEP}")
string(REPLACE "," ";" RENAME "${RENAME}")
execute_process(COMMAND ${NM} --defined-only --extern-only ${INPUT}
                OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" lines "${symbols}")
set(localize "")
foreach(line ${lines})
  if(line MATCHES "^[0-9a-fA-F]* *([A-Z]) (.+)$")
    set(type ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    if(NOT type MATCHES "^[WVu]$" AND NOT name IN_LIST KEEP)
      string(APPEND localize "${name}\n")
    endif()
  endif()
endforeach()
file(WRITE ${OUTPUT}.localize "${localize}")
set(arguments --localize-symbols=${OUTPUT}.localize)
foreach(pair ${RENAME})
  list(APPEND arguments --redefine-sym ${pair})
endforeach()
if(SECTION)
  list(APPEND arguments --rename-section ${SECTION})
endif()
execute_process(COMMAND ${OBJCOPY} ${arguments} ${INPUT} ${OUTPUT} COMMAND_ERROR_IS_FATAL ANY)
