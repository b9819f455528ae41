# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Link-closure checks: for each library, a program that links every object of
# the library and nothing but what the library declares it links. A library
# that takes a symbol from a target it does not name (a dependency the target
# graph cannot show) fails to link here, in every host build.
set(VOK_LINK_CLOSURE_MAIN ${CMAKE_CURRENT_LIST_DIR}/LinkClosureMain.cpp)

function(vok_check_link_closure)
  foreach(library ${ARGN})
    set(check vok_link_closure_${library})
    add_executable(${check} ${VOK_LINK_CLOSURE_MAIN})
    target_link_libraries(${check} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
  endforeach()
endfunction()
