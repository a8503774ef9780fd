# The static database: .dbd/.db/substitution loading, the static interface and its shell
# commands.
vexa_library(dbStatic
  SOURCES dbStaticLib.cpp dbLexRoutines.cpp dbLoadTemplate.cpp dbStaticIocRegister.cpp
  DEPS vexaCom vexaShell)
# The shell commands register from a static initialiser beside pdbbase: keep that object in
# every program that links the library.
target_link_options(dbStatic INTERFACE "SHELL:-Wl,--undefined=pdbbase")

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test/dbStaticTest.cpp)
  vexa_test(dbStaticTest
    SOURCES test/dbStaticTest.cpp test/dbStaticTestSupport.cpp
    LIBS dbStatic)
endif()

# Loading speed: 100,000 records through a substitution file (run by hand).
find_package(benchmark QUIET)
if(benchmark_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/bench/dbStaticLoadBench.cpp)
  vexa_bench(dbStaticLoadBench
    SOURCES ${CMAKE_SOURCE_DIR}/bench/dbStaticLoadBench.cpp test/dbStaticTestSupport.cpp
    LIBS dbStatic)
  target_include_directories(dbStaticLoadBench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test)
  target_compile_definitions(dbStaticLoadBench PRIVATE
    VEXA_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/test")
endif()
