# Messages, status texts, threads, locks, events, exit handlers and the task watchdog.
vexa_library(comOsi SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/errlog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/errSymTbl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/epicsThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/epicsMutex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/epicsEvent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/epicsInterrupt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/epicsAssert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cantProceed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/epicsExit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/epicsStdio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/taskwd.cpp)
target_link_libraries(vexaCom INTERFACE comOsi)

foreach(t errlogTest errlogSymTest threadTest threadFailureTest mutexTest eventTest exitTest
          taskwdTest)
  vexa_test(${t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/${t}.cpp LIBS comOsi LABELS com)
endforeach()
