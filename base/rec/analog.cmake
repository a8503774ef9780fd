# Record group "analog": ai, ao, bi, bo, breakpoint-table conversion and their soft devices.
set(_analog_dir ${CMAKE_CURRENT_LIST_DIR})
vexa_library(recAnalog
  SOURCES
    ${_analog_dir}/cvtBpt.cpp
    ${_analog_dir}/aiRecord.cpp
    ${_analog_dir}/aoRecord.cpp
    ${_analog_dir}/biRecord.cpp
    ${_analog_dir}/boRecord.cpp
    ${_analog_dir}/devAiSoft.cpp
    ${_analog_dir}/devAiSoftRaw.cpp
    ${_analog_dir}/devTimestampAI.cpp
    ${_analog_dir}/devAiGeneralTime.cpp
    ${_analog_dir}/devAoSoft.cpp
    ${_analog_dir}/devAoSoftRaw.cpp
    ${_analog_dir}/devAoSoftCallback.cpp
    ${_analog_dir}/devBiSoft.cpp
    ${_analog_dir}/devBiSoftRaw.cpp
    ${_analog_dir}/devBoSoft.cpp
    ${_analog_dir}/devBoSoftRaw.cpp
    ${_analog_dir}/devBoSoftCallback.cpp
    ${_analog_dir}/devBoGeneralTime.cpp
  DEPS dbRuntime dbdHeaders)
# Support entry points are stored in their EPICS untyped shapes.
target_compile_options(recAnalog PRIVATE -Wno-cast-function-type)
foreach(rt ai ao bi bo)
  vexa_dbd_header(recAnalog DBD ${_analog_dir}/${rt}Record.dbd)
endforeach()
target_link_libraries(vexaRec INTERFACE recAnalog)

# Tests: an application of the four record types, the soft devices, test devices and a
# breakpoint table, started in-process.
vexa_test(analogRecordTest
  SOURCES
    ${_analog_dir}/test/recTestUtil.cpp
    ${_analog_dir}/test/analogTestSupport.cpp
    ${_analog_dir}/test/analogAiTest.cpp
    ${_analog_dir}/test/analogAoTest.cpp
    ${_analog_dir}/test/analogBinaryTest.cpp
    ${_analog_dir}/test/analogLimitsTest.cpp
  LIBS recAnalog dbRuntime dbStatic vexaShell)
vexa_registrar(analogRecordTest NAME analogTest DBD ${_analog_dir}/test/analogTest.dbd
  INCLUDE ${_analog_dir})
target_compile_options(analogRecordTest PRIVATE -Wno-cast-function-type)
target_include_directories(analogRecordTest PRIVATE ${_analog_dir}/test)

vexa_test(analogCvtBptTest
  SOURCES ${_analog_dir}/test/analogCvtBptTest.cpp
  LIBS recAnalog dbRuntime dbStatic)
