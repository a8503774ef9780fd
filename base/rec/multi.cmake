# Record group "multi": longin, longout, mbbi, mbbiDirect, mbbo, mbboDirect and their soft
# devices.
set(_multi_dir ${CMAKE_CURRENT_LIST_DIR})
set(_multi_types longin longout mbbi mbbiDirect mbbo mbboDirect)
set(_multi_sources)
foreach(rt IN LISTS _multi_types)
  list(APPEND _multi_sources ${_multi_dir}/${rt}Record.cpp)
endforeach()
foreach(dev
    devLiSoft devLiGeneralTime devLoSoft devLoSoftCallback
    devMbbiSoft devMbbiSoftRaw devMbbiDirectSoft devMbbiDirectSoftRaw
    devMbboSoft devMbboSoftRaw devMbboSoftCallback
    devMbboDirectSoft devMbboDirectSoftRaw devMbboDirectSoftCallback)
  list(APPEND _multi_sources ${_multi_dir}/${dev}.cpp)
endforeach()
vexa_library(recMulti SOURCES ${_multi_sources} DEPS dbRuntime dbdHeaders)
# Support entry points are stored in their EPICS untyped shapes.
target_compile_options(recMulti PRIVATE -Wno-cast-function-type)
foreach(rt IN LISTS _multi_types)
  vexa_dbd_header(recMulti DBD ${_multi_dir}/${rt}Record.dbd)
endforeach()
target_link_libraries(vexaRec INTERFACE recMulti)

# Tests: the six record types with their soft devices and two read-back test devices,
# started in-process.
if(EXISTS ${_multi_dir}/test/multiTestSupport.cpp)
  vexa_test(multiRecordTest
    SOURCES
      ${_multi_dir}/test/recTestUtil.cpp
      ${_multi_dir}/test/multiTestSupport.cpp
      ${_multi_dir}/test/multiMbbTest.cpp
      ${_multi_dir}/test/multiDirectTest.cpp
      ${_multi_dir}/test/multiLongTest.cpp
    LIBS recMulti dbRuntime dbStatic vexaShell)
  vexa_registrar(multiRecordTest NAME multiTest DBD ${_multi_dir}/test/multiTest.dbd
    INCLUDE ${_multi_dir})
  target_compile_options(multiRecordTest PRIVATE -Wno-cast-function-type)
  target_include_directories(multiRecordTest PRIVATE ${_multi_dir}/test)
endif()
