# Time stamps, general time, timers, message queues and rings.
vexa_library(comTime
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/epicsTime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/generalTime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/epicsTimer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/epicsMessageQueue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/epicsRingBytes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/epicsRingPointer.cpp
  DEPS comOsi)
target_link_libraries(vexaCom INTERFACE comTime)

foreach(t time generalTime timer messageQueue ring)
  vexa_test(${t}Test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/${t}Test.cpp LIBS comTime)
endforeach()
target_link_libraries(generalTimeTest PRIVATE comTestCapture)
