# Calc group: the expression engine and the calculation and flow-control record types.
set(RECCALC_TYPES calc calcout sel seq fanout dfanout compress permissive state event sub aSub)

set(RECCALC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/postfix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/calcPerform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devCalcoutSoft.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devEventSoft.cpp)
foreach(rt IN LISTS RECCALC_TYPES)
  list(APPEND RECCALC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${rt}Record.cpp)
endforeach()

vexa_library(recCalc SOURCES ${RECCALC_SOURCES} DEPS dbRuntime dbdHeaders)
# Support entry points are stored in the EPICS untyped tables.
target_compile_options(recCalc PRIVATE -Wno-cast-function-type)
# aSubRecord.h has a field named NOT, whose member "not" is an operator name in C++: every
# unit that can include the header (it is on this library's include path) compiles without
# the operator names.
target_compile_options(recCalc PUBLIC -fno-operator-names)
foreach(rt IN LISTS RECCALC_TYPES)
  vexa_dbd_header(recCalc DBD ${CMAKE_CURRENT_LIST_DIR}/${rt}Record.dbd)
endforeach()
target_link_libraries(vexaRec INTERFACE recCalc)

# Tests: the expression language on its own, then the records in a running database.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/test/calcExprTest.cpp)
  vexa_test(calcExprTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/calcExprTest.cpp LIBS recCalc)
endif()
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/test/calcRecordTest.cpp)
  vexa_test(calcRecordTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/calcRecordTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test/calcTestIoc.cpp
    LIBS recCalc)
  vexa_registrar(calcRecordTest NAME calcTest DBD ${CMAKE_CURRENT_LIST_DIR}/test/calcTest.dbd
    INCLUDE ${CMAKE_CURRENT_LIST_DIR})
endif()

# Benchmark: calc records processed per second and expression evaluations per second.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../../bench/calcBench.cpp)
  vexa_bench(calcBench SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../bench/calcBench.cpp LIBS recCalc)
  vexa_registrar(calcBench NAME calcBench DBD ${CMAKE_CURRENT_LIST_DIR}/test/calcBench.dbd
    INCLUDE ${CMAKE_CURRENT_LIST_DIR})
endif()
