# Common library, general utilities: lists, macros, environment, registries, symbols,
# sockets, strings and number parsing.
vexa_library(comUtil
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ellLib.cpp
    ${CMAKE_CURRENT_LIST_DIR}/macLib.cpp
    ${CMAKE_CURRENT_LIST_DIR}/envDefs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/envData.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/epicsFindSymbol.cpp
    ${CMAKE_CURRENT_LIST_DIR}/osiSock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/epicsString.cpp
    ${CMAKE_CURRENT_LIST_DIR}/epicsStdlib.cpp
    ${CMAKE_CURRENT_LIST_DIR}/epicsVersion.cpp
  DEPS comOsi)
target_link_libraries(vexaCom INTERFACE comUtil)

foreach(t ellLib macLib env registry findSymbol sock string stdlib)
  vexa_test(${t}Test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/${t}Test.cpp LIBS comUtil LABELS com)
endforeach()
