// A test that cannot run on this machine says so as a skip, which CTest shows as skipped.
// Where everything it needs is provided (./test sets VEXA_NO_SKIP=1), not running is a
// failure instead.
#ifndef INC_vexaSkip_H
#define INC_vexaSkip_H

#include <cstdlib>

#include <gtest/gtest.h>

#define VEXA_SKIP(why)                                                                   \
    do {                                                                                 \
        if (const char *noSkip_ = std::getenv("VEXA_NO_SKIP"); noSkip_ && *noSkip_ &&    \
                                                               *noSkip_ != '0')          \
            FAIL() << "must run here (VEXA_NO_SKIP), but " << why;                       \
        GTEST_SKIP() << why;                                                             \
    } while (0)

#endif
