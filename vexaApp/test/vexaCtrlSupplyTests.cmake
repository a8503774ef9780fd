# Tests of the supply states of vexaCtrl (standardize, degauss, turn on/off, polarity).
set(_ctrl_supply_test_dir ${CMAKE_CURRENT_LIST_DIR})

# Against the sequencer's in-process channel layer, with virtual time and a supply model.
vexa_test(vexaCtrlSupplyTest
  SOURCES ${_ctrl_supply_test_dir}/vexaCtrlSupplyTest.cpp
          ${CMAKE_SOURCE_DIR}/base/seq/test/seqFakeLayer.cpp
  LIBS vexaCtrl seqRt vexaCom)
target_include_directories(vexaCtrlSupplyTest PRIVATE ${CMAKE_SOURCE_DIR}/base/seq/test)
