# Record group "array": stringin, stringout, waveform, aai, aao, subArray and their soft
# devices; base.dbd and the test that loads the whole standard set.
set(_array_dir ${CMAKE_CURRENT_LIST_DIR})
set(RECARRAY_TYPES stringin stringout waveform aai aao subArray)
set(RECARRAY_SOURCES
  ${_array_dir}/devSiSoft.cpp
  ${_array_dir}/devTimestampSI.cpp
  ${_array_dir}/devSiGeneralTime.cpp
  ${_array_dir}/devSoSoft.cpp
  ${_array_dir}/devSoSoftCallback.cpp
  ${_array_dir}/devSoStdio.cpp
  ${_array_dir}/devSASoft.cpp
  ${_array_dir}/devWfSoft.cpp
  ${_array_dir}/devAaiSoft.cpp
  ${_array_dir}/devAaoSoft.cpp)
foreach(rt IN LISTS RECARRAY_TYPES)
  list(APPEND RECARRAY_SOURCES ${_array_dir}/${rt}Record.cpp)
endforeach()

vexa_library(recArray SOURCES ${RECARRAY_SOURCES} DEPS dbRuntime dbdHeaders)
# Support entry points are stored in EPICS's untyped tables.
target_compile_options(recArray PRIVATE -Wno-cast-function-type)
foreach(rt IN LISTS RECARRAY_TYPES)
  vexa_dbd_header(recArray DBD ${_array_dir}/${rt}Record.dbd)
endforeach()
target_link_libraries(vexaRec INTERFACE recArray)

# Tests: the group's records in a running database, with a few test devices.
if(EXISTS ${_array_dir}/test/arrayTestSupport.cpp)
vexa_test(arrayRecordTest
  SOURCES
    ${_array_dir}/test/recTestUtil.cpp
    ${_array_dir}/test/arrayTestSupport.cpp
    ${_array_dir}/test/arrayWaveformTest.cpp
    ${_array_dir}/test/arraySubArrayTest.cpp
    ${_array_dir}/test/arrayStringTest.cpp
  LIBS recArray dbRuntime dbStatic vexaShell)
vexa_registrar(arrayRecordTest NAME arrayTest DBD ${_array_dir}/test/arrayTest.dbd
  INCLUDE ${_array_dir})
target_compile_options(arrayRecordTest PRIVATE -Wno-cast-function-type)
target_include_directories(arrayRecordTest PRIVATE ${_array_dir}/test)
endif()

# The whole standard set from base.dbd: needs every group's library.
if(EXISTS ${_array_dir}/test/allRecordsTest.cpp)
vexa_test(allRecordsTest
  SOURCES ${_array_dir}/test/allRecordsTest.cpp
  LIBS vexaRec dbRuntime dbStatic vexaShell)
vexa_registrar(allRecordsTest NAME allRecords DBD ${_array_dir}/base.dbd INCLUDE ${_array_dir})
# aSubRecord.h has a field NOT, whose member "not" is an operator name in C++.
set_source_files_properties(${_array_dir}/test/allRecordsTest.cpp
  PROPERTIES COMPILE_OPTIONS -fno-operator-names)
endif()
