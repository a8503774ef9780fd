# vexaQebUsr: the corrector's per-pulse user functions. The conversion is pure and also built
# big-endian (cmake/ppc/units.cmake).
vexa_library(vexaQebUsrConv SOURCES ${CMAKE_CURRENT_LIST_DIR}/vexaQebUsrConv.cpp)
target_include_directories(vexaQebUsrConv PUBLIC ${CMAKE_CURRENT_LIST_DIR})

vexa_test(vexaQebUsrConvTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/vexaQebUsrConvTest.cpp
  LIBS vexaQebUsrConv boardsConv)
