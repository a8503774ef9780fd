# vexaQebUsr: the corrector's per-pulse user functions. The conversion is pure and also built
# big-endian (cmake/ppc/units.cmake).
vexa_library(vexaQebUsrConv SOURCES ${CMAKE_CURRENT_LIST_DIR}/vexaQebUsrConv.cpp)
target_include_directories(vexaQebUsrConv PUBLIC ${CMAKE_CURRENT_LIST_DIR})

vexa_test(vexaQebUsrConvTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/vexaQebUsrConvTest.cpp
  LIBS vexaQebUsrConv boardsConv)

# The pull and push functions and the fast-link commands; the VME object takes them
# (vme.cmake).
vexa_library(vexaQebUsr SOURCES ${CMAKE_CURRENT_LIST_DIR}/vexaQebUsr.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/vexaRegister.cpp
  DEPS vexaQebUsrConv qebApp boards zupa zupaUtil dbRuntime vexaShell vexaCom)
target_compile_options(vexaQebUsr PRIVATE -Wno-cast-function-type)

# In a running database with the unit, an IP231 and the fast link (each program in a private
# network namespace of its own); the early one starts its database before the fast link.
set(_qu_test ${CMAKE_CURRENT_LIST_DIR}/test)
foreach(prog vexaQebUsrTest vexaQebUsrEarlyTest)
  vexa_test(${prog}
    SOURCES ${_qu_test}/${prog}.cpp ${CMAKE_SOURCE_DIR}/timing/evrSupport/test/evrTestSupport.cpp
    LIBS vexaQebUsr qebApp caServer boards boardsSim $<LINK_LIBRARY:WHOLE_ARCHIVE,udpSock>
         $<LINK_LIBRARY:WHOLE_ARCHIVE,rtemsTarget> comTestCapture vexaRec dbRuntime dbStatic
         vexaShell vexaCom
    LABELS "pulse;rtems")
  vexa_registrar(${prog} NAME vexaQebUsrTest DBD ${_qu_test}/vexaQebUsrTest.dbd
    INCLUDE ${CMAKE_SOURCE_DIR}/base/rec ${CMAKE_SOURCE_DIR}/base/ca/server
            ${CMAKE_SOURCE_DIR}/pulse/qebApp ${CMAKE_CURRENT_LIST_DIR})
  target_include_directories(${prog} PRIVATE ${CMAKE_SOURCE_DIR}/timing/evrSupport/test
    ${CMAKE_SOURCE_DIR}/pulse/zupa/test)
  target_compile_options(${prog} PRIVATE -Wno-cast-function-type)
  get_target_property(_qu_dbd ${prog} VEXA_EXPANDED_DBD)
  target_compile_definitions(${prog} PRIVATE VEXA_QEBUSR_DBD="${_qu_dbd}")
endforeach()
