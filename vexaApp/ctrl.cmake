# Unit vexaCtrl: the magnet control state program (its states in vexaCtrl*.cpp), its
# magnet database in Db/ and its tests.
set(_ctrl_dir ${CMAKE_CURRENT_LIST_DIR})
vexa_library(vexaCtrl SOURCES ${_ctrl_dir}/vexaCtrl.cpp ${_ctrl_dir}/vexaCtrlSupply.cpp
  DEPS seqRt vexaCom)
target_include_directories(vexaCtrl PUBLIC ${_ctrl_dir})
target_compile_options(vexaCtrl PRIVATE -Wno-cast-function-type)

if(EXISTS ${_ctrl_dir}/test/vexaCtrlTests.cmake AND EXISTS ${_ctrl_dir}/test/vexaCtrlRunTest.cpp)
  include(${_ctrl_dir}/test/vexaCtrlTests.cmake)
endif()

# Tests of the supply states, kept beside the program's own.
if(EXISTS ${_ctrl_dir}/test/vexaCtrlSupplyTests.cmake)
  include(${_ctrl_dir}/test/vexaCtrlSupplyTests.cmake)
endif()
