# The run-time database: access, processing, links, scanning, callbacks, iocInit.
vexa_library(dbRuntime
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/dbAccess.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dbConvert.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dbLink.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dbLock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dbScan.cpp
    ${CMAKE_CURRENT_LIST_DIR}/callback.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dbEvent.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dbNotify.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dbCa.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recGbl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/initHooks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/iocInit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/asDbLib.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dbTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dbIocRegister.cpp
  DEPS dbStatic dbdHeaders vexaCom vexaShell)
# The shell commands register from a static initialiser: keep that object in every link.
target_link_options(dbRuntime INTERFACE
  "SHELL:-Wl,--undefined=dbIocRegisterLink")
# Record and device support entry points are called through their EPICS untyped shapes.
target_compile_options(dbRuntime PRIVATE -Wno-cast-function-type)

# Tests: a small record type of their own with soft, asynchronous and interrupt devices.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/test/rtTestSupport.cpp)
  vexa_library(rtTestSupport
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/rtTestSupport.cpp
    DEPS dbRuntime)
  target_include_directories(rtTestSupport PUBLIC ${CMAKE_CURRENT_LIST_DIR}/test
                                           PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(rtTestSupport PRIVATE -Wno-cast-function-type)
  target_compile_definitions(rtTestSupport PRIVATE
    VEXA_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}/test" VEXA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  vexa_dbd_header(rtTestSupport DBD ${CMAKE_CURRENT_LIST_DIR}/test/rtTestRecord.dbd)
  foreach(t rtAccessTest rtProcessTest rtEventTest rtShellTest rtCallbackTest)
    if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/test/${t}.cpp)
      vexa_test(${t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/${t}.cpp LIBS rtTestSupport)
    endif()
  endforeach()
endif()
