# Units vexaSub (magnet subroutines) and subSys (generic subroutines); their .dbd files join
# the application's definition.
set(_sub_dir ${CMAKE_CURRENT_LIST_DIR})
vexa_library(subSys SOURCES ${_sub_dir}/subSys.cpp DEPS genSubRecord recCalc dbRuntime)
vexa_library(vexaSub SOURCES ${_sub_dir}/vexaSub.cpp
  DEPS subSys genSubRecord sSubRecord recCalc recArray dbRuntime)
target_include_directories(subSys PUBLIC ${_sub_dir})
target_include_directories(vexaSub PUBLIC ${_sub_dir})
# Registrars are stored as untyped entry points.
target_compile_options(subSys PRIVATE -Wno-cast-function-type)
target_compile_options(vexaSub PRIVATE -Wno-cast-function-type)

if(EXISTS ${_sub_dir}/test/vexaSubRoutineTest.cpp)
  vexa_test(vexaSubTest
    SOURCES ${_sub_dir}/test/vexaSubRoutineTest.cpp
            ${_sub_dir}/test/vexaSubIocTest.cpp
            ${_sub_dir}/test/subSysTest.cpp
    LIBS vexaSub subSys vexaRec dbRuntime dbStatic vexaShell)
  vexa_registrar(vexaSubTest NAME vexaSubTest DBD ${_sub_dir}/test/vexaSubTest.dbd
    INCLUDE ${_sub_dir} ${_sub_dir}/../base/rec ${_sub_dir}/../support/sSubRecord
            ${_sub_dir}/../support/genSubApp)
  target_compile_options(vexaSubTest PRIVATE -Wno-cast-function-type)
  target_include_directories(vexaSubTest PRIVATE ${_sub_dir}/test ${_sub_dir}/../support/genSubApp/test)
endif()

# A soft IOC of the subroutine records for tests driven by a Channel Access client.
if(TARGET caServer AND EXISTS ${_sub_dir}/test/vexaSubCaIoc.cpp)
  add_executable(vexaSubCaIoc ${_sub_dir}/test/vexaSubCaIoc.cpp)
  target_link_libraries(vexaSubCaIoc PRIVATE caServer vexaSub subSys vexaRec dbRuntime)
  target_compile_options(vexaSubCaIoc PRIVATE -Wno-cast-function-type)
  set_target_properties(vexaSubCaIoc PROPERTIES ENABLE_EXPORTS ON)
  vexa_registrar(vexaSubCaIoc NAME vexaSubCaIoc DBD ${_sub_dir}/test/vexaSubCaIoc.dbd
    INCLUDE ${_sub_dir} ${_sub_dir}/../base/rec ${_sub_dir}/../base/ca/server
            ${_sub_dir}/../support/sSubRecord ${_sub_dir}/../support/genSubApp)
  get_target_property(_sub_ca_dbd vexaSubCaIoc VEXA_EXPANDED_DBD)
  target_compile_definitions(vexaSubCaIoc PRIVATE VEXA_SUB_CA_DBD="${_sub_ca_dbd}")
  add_dependencies(vexa_tests vexaSubCaIoc)
  find_program(VEXA_SUB_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(VEXA_SUB_PYTHON)
    add_test(NAME vexaSubCa
      COMMAND ${_sub_dir}/test/vexaSubCaRun.sh $<TARGET_FILE:vexaSubCaIoc> ${_sub_dir}/test
              ${_sub_dir}/test/vexaSubCa.py)
    set_tests_properties(vexaSubCa PROPERTIES TIMEOUT 120 LABELS pyepics)
  endif()
endif()

# Polynomial evaluations and inversions per second (run by hand).
if(EXISTS ${_sub_dir}/../bench/vexaSubBench.cpp)
  vexa_bench(vexaSubBench SOURCES ${_sub_dir}/../bench/vexaSubBench.cpp LIBS vexaSub subSys)
endif()
