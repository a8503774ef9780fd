# Tests of the supply states of vexaCtrl (standardize, degauss, turn on/off, polarity).
set(_ctrl_supply_test_dir ${CMAKE_CURRENT_LIST_DIR})

# Against the sequencer's in-process channel layer, with virtual time and a supply model.
vexa_test(vexaCtrlSupplyTest
  SOURCES ${_ctrl_supply_test_dir}/vexaCtrlSupplyTest.cpp
          ${CMAKE_SOURCE_DIR}/base/seq/test/seqFakeLayer.cpp
  LIBS vexaCtrl seqRt vexaCom)
target_include_directories(vexaCtrlSupplyTest PRIVATE ${CMAKE_SOURCE_DIR}/base/seq/test)

# Against a test IOC of the magnet database and its simulated supply, through Channel Access.
if(TARGET caServer AND TARGET caClient AND EXISTS ${_ctrl_supply_test_dir}/vexaCtrlFixture.cpp)
  vexa_test(vexaCtrlSupplyIocTest
    SOURCES ${_ctrl_supply_test_dir}/vexaCtrlSupplyIocTest.cpp
            ${_ctrl_supply_test_dir}/vexaCtrlFixture.cpp
    LIBS vexaCtrl seqRt vexaSub subSys sSubRecord genSubRecord caServer vexaRec dbRuntime
         dbStatic vexaShell)
  target_include_directories(vexaCtrlSupplyIocTest PRIVATE ${_ctrl_supply_test_dir}
    ${CMAKE_SOURCE_DIR}/base/seq)
  target_compile_options(vexaCtrlSupplyIocTest PRIVATE -Wno-cast-function-type)
  vexa_registrar(vexaCtrlSupplyIocTest NAME vexaCtrlTest
    DBD ${_ctrl_supply_test_dir}/vexaCtrlTest.dbd
    INCLUDE ${_ctrl_supply_test_dir}/.. ${CMAKE_SOURCE_DIR}/base/rec
            ${CMAKE_SOURCE_DIR}/base/ca/server ${CMAKE_SOURCE_DIR}/support/sSubRecord
            ${CMAKE_SOURCE_DIR}/support/genSubApp)
  get_target_property(_ctrl_supply_test_dbd vexaCtrlSupplyIocTest VEXA_EXPANDED_DBD)
  target_compile_definitions(vexaCtrlSupplyIocTest PRIVATE
    VEXA_CTRL_TEST_DBD="${_ctrl_supply_test_dbd}")
endif()
