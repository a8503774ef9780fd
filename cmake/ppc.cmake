# The big-endian build of the byte-order-sensitive units (cmake/ppc): one sub-build with the
# PowerPC cross compiler, its unit tests registered here as ppc.<unit> and run under qemu-ppc.
# Where the cross compiler or the emulator is missing, the tests show as skipped (and fail
# under ./test, which installs them).
find_program(VEXA_PPC_CXX powerpc-linux-gnu-g++-12)
find_program(VEXA_QEMU_PPC qemu-ppc)
set(VEXA_PPC_SYSROOT /usr/powerpc-linux-gnu)

set(_ppc_units "")
set(_ppc_isolated "")
# ISOLATED: the unit's cases keep process-wide state (drivers configured once), so each runs
# in a process of its own.
function(vexa_ppc_unit name)
  cmake_parse_arguments(A "ISOLATED" "" "" ${ARGN})
  list(APPEND _ppc_units ${name})
  set(_ppc_units ${_ppc_units} PARENT_SCOPE)
  if(A_ISOLATED)
    list(APPEND _ppc_isolated ${name})
    set(_ppc_isolated ${_ppc_isolated} PARENT_SCOPE)
  endif()
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/ppc/units.cmake)

set(_ppc_bin ${CMAKE_BINARY_DIR}/ppc)
if(VEXA_PPC_CXX AND VEXA_QEMU_PPC AND EXISTS /usr/src/googletest/CMakeLists.txt)
  include(ExternalProject)
  set(_ppc_launcher "")
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    set(_ppc_launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
                      -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER})
  endif()
  ExternalProject_Add(vexaPpc
    SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/ppc
    BINARY_DIR ${_ppc_bin}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_LIST_DIR}/ppc/toolchain.cmake
               -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
               -DVEXA_SOURCE_DIR=${CMAKE_SOURCE_DIR} ${_ppc_launcher}
    # Its own build runs every time and finds nothing to do unless a unit changed;
    # CMAKE_BUILD_PARALLEL_LEVEL bounds its jobs.
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR>
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
  foreach(unit IN LISTS _ppc_units)
    if(unit IN_LIST _ppc_isolated)
      add_test(NAME ppc.${unit}
               COMMAND ${CMAKE_CURRENT_LIST_DIR}/ppc/runIsolated.sh ${VEXA_QEMU_PPC}
                       ${VEXA_PPC_SYSROOT} ${_ppc_bin}/${unit}Test)
    else()
      add_test(NAME ppc.${unit}
               COMMAND ${VEXA_QEMU_PPC} -L ${VEXA_PPC_SYSROOT} ${_ppc_bin}/${unit}Test)
    endif()
    set_tests_properties(ppc.${unit} PROPERTIES TIMEOUT 300 LABELS ppc)
  endforeach()
else()
  # Skipped where the tools are missing, failed where ./test promised them (VEXA_NO_SKIP).
  foreach(unit IN LISTS _ppc_units)
    add_test(NAME ppc.${unit} COMMAND sh -c
             "echo 'no PowerPC cross compiler or qemu-ppc: big-endian tests not run'; [ -z \"$VEXA_NO_SKIP\" ] && exit 77; exit 1")
    set_tests_properties(ppc.${unit} PROPERTIES SKIP_RETURN_CODE 77 LABELS ppc)
  endforeach()
endif()
