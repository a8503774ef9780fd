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
