# Build helpers shared by every module.

# vexa_library(name SOURCES a.cpp ... [DEPS lib ...])
# A static library whose headers are found by plain name from its own directory.
function(vexa_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

# vexa_test(name SOURCES t.cpp ... [LIBS lib ...] [LABELS l ...])
# One GoogleTest program; its cases are registered with CTest one by one.
function(vexa_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # Tests find their fixture files next to their sources.
  target_compile_definitions(${name} PRIVATE VEXA_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/test"
                                             VEXA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             VEXA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  # A case that calls GTEST_SKIP shows as skipped in CTest's summary, not as passed.
  # Parameterised cases are named by their name generators, never by a dump of their value.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT 120 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
                                  LABELS "${A_LABELS}")
  add_dependencies(vexa_tests ${name})
endfunction()

if(NOT TARGET vexa_tests)
  add_custom_target(vexa_tests)
endif()

# vexa_bench(name SOURCES b.cpp ... [LIBS lib ...])
function(vexa_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  # Benches share the tests' helpers.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
endfunction()

# Generators for record-type headers, menu headers and registrars from .dbd files.
include(${CMAKE_CURRENT_LIST_DIR}/vexaDbd.cmake OPTIONAL)

# vexa_vme_module(LIBS lib ... [DBD_DIRS dir ...])
# Makes libraries part of the VME IOC's object `vexa` (vexaApp/vme.cmake), linked whole, and
# lets its registrar find their .dbd files in DBD_DIRS. Callable from any directory added
# after vexaApp.
function(vexa_vme_module)
  cmake_parse_arguments(A "" "" "LIBS;DBD_DIRS" ${ARGN})
  foreach(lib IN LISTS A_LIBS)
    # Their objects themselves, so that nothing is left out for lack of a reference.
    target_link_libraries(vexa PRIVATE $<TARGET_OBJECTS:${lib}> ${lib})
  endforeach()
  foreach(dir IN LISTS A_DBD_DIRS)
    get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set_property(TARGET vexa APPEND PROPERTY VEXA_DBD_DIRS "${dir}")
  endforeach()
endfunction()

# vexa_boot_boards(LIBS lib ...)
# Puts libraries whole into the VME IOC's boot program vexaBoot (target/rtems): simulated
# boards, whose kinds a crate file can then name. Callable from any directory added after
# target/rtems.
function(vexa_boot_boards)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  foreach(lib IN LISTS A_LIBS)
    target_link_libraries(vexaBoot PRIVATE $<TARGET_OBJECTS:${lib}> ${lib})
  endforeach()
endfunction()
