// Timing driver initialisation and fiducial-function registration.
#include <gtest/gtest.h>

#include "drvEvr.h"
#include "evrTestSupport.h"

namespace {

void noop(void *) {}

TEST(DrvEvr, RegistrationWaitsForTheDriverAndRefusesANullFunction)
{
    std::string log = captureErrlog([] { EXPECT_EQ(evrTimeRegister(noop, nullptr), -1); });
    EXPECT_EQ(log, "evrTimeRegister: evrTimeRegister must be called after evrInitialize\n");

    EXPECT_EQ(evrInitialize(), 0);
    EXPECT_EQ(evrInitialize(), 0); // once only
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
