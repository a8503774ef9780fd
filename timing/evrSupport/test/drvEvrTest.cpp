// Timing driver initialisation and fiducial-function registration.
#include <gtest/gtest.h>

#include "drvEvr.h"
#include "epicsThread.h"
#include "evrTestSupport.h"

namespace {

void noop(void *) {}

TEST(DrvEvr, RegistrationWaitsForTheDriverAndRefusesANullFunction)
{
    std::string log = captureErrlog([] { EXPECT_EQ(evrTimeRegister(noop, nullptr), -1); });
    EXPECT_EQ(log, "evrTimeRegister: evrTimeRegister must be called after evrInitialize\n");

    // Without a card the driver starts all the same; its timing task ends at once.
    log = captureErrlog([] {
        EXPECT_EQ(evrInitialize(), 0);
        EXPECT_EQ(evrInitialize(), 0); // once only
        for (int i = 0; i < 1000 && epicsThreadGetId("evrTask"); ++i)
            epicsThreadSleep(0.005);
    });
    // The task starts before the driver looks for the card a second time: either says it first.
    EXPECT_NE(log.find("evrInitialize: cannot find an EVR module\n"), std::string::npos) << log;
    EXPECT_NE(log.find("evrTask: could not find an EVR module\n"), std::string::npos) << log;
    EXPECT_EQ(log.size(), std::string("evrInitialize: cannot find an EVR module\n"
                                      "evrTask: could not find an EVR module\n").size()) << log;
    int arg = 0;
    EXPECT_EQ(evrTimeRegister(noop, &arg), 0);
    log = captureErrlog([] { EXPECT_EQ(evrTimeRegister(nullptr, nullptr), -1); });
    EXPECT_EQ(log, "evrTimeRegister: invalid fiducial function argument\n");

    // The driver created the slots the timing task reads.
    evrMessage_tu m{};
    EXPECT_EQ(evrMessageRead(EVR_MESSAGE_PATTERN, &m), evrMessageDataNotAvail);
    EXPECT_EQ(evrMessageRead(EVR_MESSAGE_FIDUCIAL, &m), evrMessageDataNotAvail);
}

} // namespace
