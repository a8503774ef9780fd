// A failed assertion stops only the thread that made it.

#include "epicsAssert.h"

#include "epicsThread.h"
#include "errlog.h"

extern "C" void epicsAssert(const char *pFile, const unsigned line, const char *pExp,
                            const char *pAuthorName)
{
    // A NULL expression or file is printed as "" or "?" so the report itself does not follow NULL.
    errlogPrintf("\n\n\nA call to 'assert(%s)'\n    by thread '%s' failed in %s line %u.\n",
                 pExp ? pExp : "", epicsThreadGetNameSelf(), pFile ? pFile : "?", line);
    if (pAuthorName)
        errlogPrintf("Please E-mail this error message to %s\n", pAuthorName);
    errlogPrintf("Calling epicsThreadSuspendSelf()\n");
    errlogFlush();
    // Suspending in a loop keeps the thread from ever going back into the code whose assertion
    // failed, even if it is resumed.
    for (;;)
        epicsThreadSuspendSelf();
}
