/*
 * Thin wrappers over the run-time's test IOC: starting sets the test environment and registers the
 * server, then loads the named database from VEXA_TEST_DIR.
 */
#include "caClientTestUtil.h"

#include <string>

#include "rsrv.h"
#include "rtTestSupport.h"

void cacStartIoc(const char *db)
{
    vexaTestCaEnv();
    rsrvRegistrar();
    std::string file = std::string(VEXA_TEST_DIR) + "/" + db;
    rtStart(file.c_str());
}

void cacStopIoc() { rtStop(); }

void cacAsyncComplete(const char *record, double value) { rtAsyncComplete(record, value); }
bool cacAsyncFinish(const char *record, double *value)
{
    return rtAsyncFinish(record, value);
}


long cacPutDouble(const char *pv, double value) { return rtPutDouble(pv, value); }
