// The corrector user functions and the fast-link commands when the start-up order is broken:
// the status command before any multiplexer exists, a database started before the fast link
// (its subscriptions refused, the IOC up), and the link started afterwards by the command.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "comTestCapture.h"
#include "drvQeb.h"
#include "errlog.h"
#include "iocInit.h"
#include "iocsh.h"
#include "vexaQebUsr.h"
#include "vexaRegister.h"
#include "zupaNetns.h"

#include "vexaQebUsrTestIoc.h"

extern "C" int vexaQebUsrTest_registerRecordDeviceDriver(DBBASE *pbase);

namespace {

using namespace qebUsrTest;

const char *const kMux = "XCOR:LIN4:221:BCTRL";

uint64_t rxStat(uint32_t key)
{
    uint64_t v = ~0ull;
    EXPECT_EQ(zupa_get_rx_stat(key, &v), 0) << std::hex << key;
    return v;
}

TEST(QebUsrEarly, DatabaseBeforeTheFastLinkComesUpWithTheMultiplexerInactive)
{
    ZUPA_NEED_NETNS();
    std::unique_ptr<boardSim::Ip231> dac;
    IP231_ID card = nullptr;
    ASSERT_NO_FATAL_FAILURE(
        bringUpBoardAndDefinition(dac, card, vexaQebUsrTest_registerRecordDeviceDriver));

    // Nothing initialised yet: the status command has nothing to show.
    EXPECT_EQ(captureStdout([] { iocshCmd("vexazupaStatus"); }),
              " Invalid Command. Data variable is empty \n");

    ASSERT_EQ(createQeb(S("U"), 3, S("correctors")), 0);
    ASSERT_EQ(createMux(S("U"), S(kMux), S("vexaQebUsrPush"), S("vexaQebUsrPull"), S("")), 0);
    ASSERT_EQ(loadRecordsText(magnetRecords({"XCOR:LIN4:221", "dac0", 3})), 0);
    long status = -1;
    std::string out;
    std::string log = captureErrlog([&] { out = captureStdout([&] { status = iocInit(); }); });
    ASSERT_EQ(status, 0) << log;

    const std::string refused = std::string("ERROR: ") + zupaStrerror(ZUPA_ERR_UNSUPPORTED) + "\n";
    size_t n = 0;
    for (size_t at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1))
        ++n;
    EXPECT_EQ(n, 4u) << log;
    EXPECT_NE(out.find(std::string("vexaQebUsrPullInitZupa: ") + refused), std::string::npos) << out;
    mux_ts *m = findMuxwithOnlyName(kMux);
    ASSERT_NE(m, nullptr);
    auto *p = static_cast<pullUsrData_ts *>(m->pPullUsr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, ppullUsrData);
    EXPECT_EQ(p->initPullBad, 1);
    ASSERT_EQ(putArray("XCOR:LIN4:221:IVB", {0.0, 10.0}), 0);
    ASSERT_EQ(ip231Write(card, 3, 12345), 0);
    vexaQebUsrPull(m, 0);
    EXPECT_EQ(m->pMuxDebugInfo->usrPullCounter, 1u);
    EXPECT_EQ(dac->data(3), 12345);

    // The status command now shows the (empty) slots 0 and 1.
    std::string status01 = captureStdout([] { iocshCmd("vexazupaStatus"); });
    const std::string slot = "Bval = 0.000000\n  Ival = 0.000000\n  Vval = 0.000000\n"
                             "  dacval = 0\n  calcBadCnt= 0\n  zupaBadCnt = 0\n"
                             "  total zupaCnt = 0\n  zupa comm err = 0\n"
                             "  zupa vers/data type mismatch = 0\n";
    EXPECT_EQ(status01, slot + slot);

    // The link started late, whatever the argument: the application's 20 buffers.
    EXPECT_EQ(vexazupaInit(S("10.0.0.1")), 0);
    const uint64_t pools[] = {10, 5, 2, 2};
    for (unsigned t = 0; t < 4; ++t)
        EXPECT_EQ(rxStat(0x110C0000 + t), pools[t]) << t;
    EXPECT_EQ(zupa_port, 4586);
    EXPECT_EQ(zupa_g_prefix, 0xefff0000u);
    // Again: only the link's own warning.
    std::string again = captureStderrFd([] {
        EXPECT_EQ(captureErrlog([] { iocshCmd("vexazupaInit"); }), "");
    });
    EXPECT_EQ(again, "Warning: ZUPA already initialized\n");
    // Verbose, it says what it does first.
    vexaQebUsrFlag = 5;
    std::string said = captureStdout([] { captureStderrFd([] { iocshCmd("vexazupaInit 1.2.3.4"); }); });
    vexaQebUsrFlag = 3;
    EXPECT_EQ(said, "vexazupaInit reached !! \nvexazupaInit calling zupaInit(239.255.0.0,20) !! \n");
}

TEST(QebUsrEarly, FastLinkThatCannotStartIsReported)
{
    ZUPA_NEED_NETNS();
    if (zupa_rsd >= 0 || zupa_xsd >= 0)
        zupa_exit();  // started by the case before, in the same process
    // Its port taken by another socket: the link cannot bind.
    int sd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4586);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(sd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    int status = 0;
    std::string log = captureErrlog([&] { captureStderrFd([&] { status = vexazupaInit(S("")); }); });
    close(sd);
    ASSERT_NE(status, 0);
    EXPECT_EQ(log, std::string("vexazupaInit: zupaInit failed: ") + zupaStrerror(status) + "\n");
}

TEST(QebUsrEarly, PVNameCommandOnlySaysItIsNotThere)
{
    vexaRegistrar();
    std::string out;
    std::string log = captureErrlog([&] { out = captureStdout([] { iocshCmd("vexazupaPVName X:Y"); }); });
    EXPECT_EQ(log, "vexazupaPVName: Not implemented yet\n");
    EXPECT_EQ(out, "");
}

} // namespace
