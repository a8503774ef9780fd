# The byte-order-sensitive units, built big-endian and tested under emulation. One entry per
# unit: vexa_ppc_unit(<name> SOURCES <unit sources> TESTS <its unit tests> [INCLUDE <dirs>]),
# paths relative to the source tree. The test program <name>Test runs as the CTest test
# ppc.<name>. A unit joins by adding its entry here.
vexa_ppc_unit(caProto
  SOURCES base/ca/caProto.cpp base/ca/caDbr.cpp base/ca/caerr.cpp
  TESTS base/ca/test/caHeaderTest.cpp base/ca/test/caMessageTest.cpp
        base/ca/test/caDecoderTest.cpp base/ca/test/caDbrTest.cpp base/ca/test/caFuzzTest.cpp
        base/ca/test/caDbAccessBesideDbTest.cpp
  INCLUDE base/ca base/ca/test)
vexa_ppc_unit(etherPSCCodec
  SOURCES links/etherPSCApp/etherPSCCodec.cpp
  TESTS links/etherPSCApp/test/etherPSCCodecTest.cpp
  INCLUDE links/etherPSCApp)
vexa_ppc_unit(etherIpCodec
  SOURCES links/ether_ipApp/mem_string_file.cpp links/ether_ipApp/eip_util.cpp
          links/ether_ipApp/eip_encap.cpp links/ether_ipApp/eip_tag.cpp
          links/ether_ipApp/eip_cip.cpp
  TESTS links/ether_ipApp/test/msfTest.cpp links/ether_ipApp/test/eipCodecTest.cpp
        links/ether_ipApp/test/eipFuzzTest.cpp
  INCLUDE links/ether_ipApp links/ether_ipApp/test)
vexa_ppc_unit(boardsConv
  SOURCES boards/common/boardLink.cpp boards/ip231App/ip231Cal.cpp
          boards/hytec8413App/hy8413Cal.cpp boards/rumb/rumbConv.cpp
  TESTS boards/common/test/boardLinkTest.cpp boards/ip231App/test/ip231CalTest.cpp
        boards/hytec8413App/test/hy8413CalTest.cpp boards/rumb/test/rumbConvTest.cpp
  INCLUDE boards/common boards/ip231App boards/hytec8413App boards/rumb)
vexa_ppc_unit(mrfEvr ISOLATED
  SOURCES timing/mrfApp/mrfVme64x.cpp timing/mrfApp/drvMrf200Er.cpp timing/mrfApp/plx9080Eeprom.cpp
          timing/mrfApp/erConsole.cpp
          deps/devlib2/devLibVME.cpp sim/evr/simEvr.cpp target/rtems/osd/epicsInterruptRtems.cpp
          target/rtems/src/rtemsTask.cpp target/rtems/src/rtemsSem.cpp target/rtems/src/rtemsMsgQ.cpp
          target/rtems/src/rtemsClock.cpp target/rtems/src/bspIrq.cpp target/rtems/src/bspBus.cpp
          target/rtems/src/bspPci.cpp target/rtems/src/bspTimer.cpp target/rtems/src/bspCrate.cpp
  TESTS timing/mrfApp/test/mrfVme64xTest.cpp timing/mrfApp/test/drvMrfErTest.cpp
        timing/mrfApp/test/plx9080EepromTest.cpp sim/evr/test/simEvrTest.cpp
  INCLUDE timing/mrfApp sim/evr deps/devlib2 target/rtems/include target/rtems/src base/db)
vexa_ppc_unit(mbtCodec
  SOURCES fieldbus/ModBusTCPClntApp/mbtCodec.cpp
  TESTS fieldbus/ModBusTCPClntApp/test/mbtCodecTest.cpp
  INCLUDE fieldbus/ModBusTCPClntApp)
vexa_ppc_unit(evrSupport
  SOURCES timing/evrSupport/evrMessageCodec.cpp timing/evrSupport/evrPatternCheck.cpp
          timing/evrSupport/evrTimeBase.cpp timing/evrSupport/evrMessage.cpp
          timing/evrSupport/evrTime.cpp timing/evrSupport/evrPattern.cpp
          base/com/test/comTestCapture.cpp timing/evrSupport/test/evrPpcStubs.cpp
  TESTS timing/evrSupport/test/evrTimeTest.cpp timing/evrSupport/test/evrPatternTest.cpp
        timing/evrSupport/test/evrCodecTest.cpp timing/evrSupport/test/evrTestSupport.cpp
  INCLUDE timing/evrSupport timing/evrSupport/test base/com/test base/db target/rtems/include)
vexa_ppc_unit(zupaCodec
  SOURCES pulse/zupa/zupaCodec.cpp pulse/zupa/shtbl.cpp
  TESTS pulse/zupa/test/zupaCodecTest.cpp pulse/zupa/test/shtblTest.cpp
        pulse/zupa/test/zupaFuzzTest.cpp pulse/zupa/test/zupaPoolTest.cpp
  INCLUDE pulse/zupa)
vexa_ppc_unit(vexaQebUsrConv
  SOURCES vexaApp/vexaQebUsrConv.cpp boards/ip231App/ip231Cal.cpp boards/common/boardLink.cpp
  TESTS vexaApp/test/vexaQebUsrConvTest.cpp
  INCLUDE vexaApp boards/ip231App boards/common)
