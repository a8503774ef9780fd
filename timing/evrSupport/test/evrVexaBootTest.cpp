/* The timing layer inside the VME IOC's object, as the boot program runs it: its switches set
 * by name, its set-up called by name, its time providers in the object's general time. */
#include <gtest/gtest.h>

#include "programTest.h"

namespace {

class EvrVexaBoot : public ProgramTest {};

TEST_F(EvrVexaBoot, TheTimingLayerIsReachableByNameAndProvidesEventTimes)
{
    write("st.cmd", "evrDeltaTimeMax = 3\n"
                    "evrTimeInit(1, 4)\n");
    auto r = runIn("unset TOP && '" VEXA_BOOT "' '" VEXA_OBJECT "' st.cmd",
                   "evrDeltaTimeMax\ngeneralTimeReport 1\n");
    EXPECT_EQ(r.status, 0) << r.output;
    const char *expected[] = {
        "evrDeltaTimeMax = 3 (0x3)\n",
        "    \"evrTimeGet\", priority = 1000\n"
        "\tBest Time not available\n", // no pattern yet
        "    \"evrTimeGetSystem\", priority = 2000\n"
        "\tBest Time is ",
    };
    for (auto *e : expected)
        EXPECT_NE(r.output.find(e), std::string::npos) << "missing: " << e << "\nin:\n" << r.output;
    EXPECT_EQ(r.output.find("unknown name"), std::string::npos) << r.output;
}

} // namespace
