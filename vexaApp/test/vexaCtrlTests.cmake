# Tests of the magnet control program: against an in-process channel layer with virtual time
# (vexaCtrlRunTest), and against a test IOC of the magnet database through Channel Access
# (vexaCtrlIocTest).
set(_ctrl_test_dir ${CMAKE_CURRENT_LIST_DIR})
set(_seq_test_dir ${CMAKE_SOURCE_DIR}/base/seq/test)

vexa_test(vexaCtrlRunTest
  SOURCES ${_ctrl_test_dir}/vexaCtrlRunTest.cpp ${_ctrl_test_dir}/vexaCtrlFake.cpp
          ${_seq_test_dir}/seqFakeLayer.cpp
  LIBS vexaCtrl seqRt)
target_include_directories(vexaCtrlRunTest PRIVATE ${_ctrl_test_dir} ${_seq_test_dir}
  ${CMAKE_SOURCE_DIR}/base/seq)

if(TARGET caServer AND TARGET caClient)
  vexa_test(vexaCtrlIocTest
    SOURCES ${_ctrl_test_dir}/vexaCtrlIocTest.cpp ${_ctrl_test_dir}/vexaCtrlFixture.cpp
    LIBS vexaCtrl seqRt vexaSub subSys sSubRecord genSubRecord caServer vexaRec dbRuntime
         dbStatic vexaShell)
  target_include_directories(vexaCtrlIocTest PRIVATE ${_ctrl_test_dir} ${CMAKE_SOURCE_DIR}/base/seq)
  target_compile_options(vexaCtrlIocTest PRIVATE -Wno-cast-function-type)
  vexa_registrar(vexaCtrlIocTest NAME vexaCtrlTest DBD ${_ctrl_test_dir}/vexaCtrlTest.dbd
    INCLUDE ${_ctrl_dir} ${CMAKE_SOURCE_DIR}/base/rec ${CMAKE_SOURCE_DIR}/base/ca/server
            ${CMAKE_SOURCE_DIR}/support/sSubRecord ${CMAKE_SOURCE_DIR}/support/genSubApp)
  get_target_property(_ctrl_test_dbd vexaCtrlIocTest VEXA_EXPANDED_DBD)
  target_compile_definitions(vexaCtrlIocTest PRIVATE VEXA_CTRL_TEST_DBD="${_ctrl_test_dbd}")
endif()

# With the supply on the Ethernet power-supply link and a simulated controller, as in the demo.
if(TARGET caServer AND TARGET caClient AND EXISTS ${CMAKE_SOURCE_DIR}/links/etherPSCApp/etherPSC.dbd
   AND EXISTS ${CMAKE_SOURCE_DIR}/sim/psc/pscSim.h)
  vexa_test(vexaCtrlPscTest
    SOURCES ${_ctrl_test_dir}/vexaCtrlPscTest.cpp ${_ctrl_test_dir}/vexaCtrlFixture.cpp
    LIBS vexaCtrl seqRt vexaSub subSys sSubRecord genSubRecord etherPSC pscSimLib caServer
         vexaRec dbRuntime dbStatic vexaShell)
  target_include_directories(vexaCtrlPscTest PRIVATE ${_ctrl_test_dir} ${CMAKE_SOURCE_DIR}/base/seq
    ${CMAKE_SOURCE_DIR}/sim/psc ${CMAKE_SOURCE_DIR}/links/etherPSCApp)
  target_compile_options(vexaCtrlPscTest PRIVATE -Wno-cast-function-type)
  vexa_registrar(vexaCtrlPscTest NAME vexaCtrlTest DBD ${_ctrl_test_dir}/vexaCtrlPscTest.dbd
    INCLUDE ${_ctrl_test_dir} ${_ctrl_dir} ${CMAKE_SOURCE_DIR}/base/rec
            ${CMAKE_SOURCE_DIR}/base/ca/server ${CMAKE_SOURCE_DIR}/support/sSubRecord
            ${CMAKE_SOURCE_DIR}/support/genSubApp ${CMAKE_SOURCE_DIR}/links/etherPSCApp)
  get_target_property(_ctrl_psc_dbd vexaCtrlPscTest VEXA_EXPANDED_DBD)
  target_compile_definitions(vexaCtrlPscTest PRIVATE VEXA_CTRL_TEST_DBD="${_ctrl_psc_dbd}")
endif()

# The demo that ./run starts: its magnet under the program, driven by a real Channel Access
# client (the demo's own runner starts the IOC and its simulated controller).
find_program(VEXA_CTRL_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(VEXA_CTRL_PYTHON AND TARGET vexaSoft AND EXISTS ${CMAKE_SOURCE_DIR}/tests/demoCaRun.sh)
  add_test(NAME vexaCtrlDemoCa
    COMMAND ${CMAKE_SOURCE_DIR}/tests/demoCaRun.sh $<TARGET_FILE:vexaSoft> ${CMAKE_BINARY_DIR}/dbd
            ${CMAKE_SOURCE_DIR} ${_ctrl_test_dir}/vexaCtrlDemoCa.py $<TARGET_FILE:pscSim>)
  set_tests_properties(vexaCtrlDemoCa PROPERTIES TIMEOUT 120 LABELS pyepics)
endif()
