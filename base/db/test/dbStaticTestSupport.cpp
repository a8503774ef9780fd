/* Record layouts and output capture for the static database tests. */
#include "dbStaticTestSupport.h"

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <unistd.h>

#include "errlog.h"
#include "registryCommon.h"
#include "testTemp.h"

namespace {

// Stores the size and offset of `member` of `T` into field descriptor `ind` of `prt`, so a local
// alias `T` and a `prt` must be in scope where it is used. `sizeof` on a member reached through a
// null pointer is unevaluated, so nothing is dereferenced. The `do`/`while (0)` wrapper makes each
// use a single statement.
#define FIELD(ind, member)                                                 \
    do {                                                                   \
        prt->papFldDes[ind]->size = sizeof(((T *)nullptr)->member);        \
        prt->papFldDes[ind]->offset = (unsigned short)offsetof(T, member); \
    } while (0)

// Indices 0 to 21 must follow the order in which the loaded definitions declare the tst fields,
// since each index picks a descriptor by position. Always returns 0.
int tstSizeOffset(dbRecordType *prt)
{
    using T = tstRecord;
    FIELD(0, name);
    FIELD(1, desc);
    FIELD(2, scan);
    FIELD(3, dtyp);
    FIELD(4, disv);
    FIELD(5, flnk);
    FIELD(6, val);
    FIELD(7, inp);
    FIELD(8, outl);
    FIELD(9, c);
    FIELD(10, uc);
    FIELD(11, s);
    FIELD(12, us);
    FIELD(13, l);
    FIELD(14, ul);
    FIELD(15, hx);
    FIELD(16, f);
    FIELD(17, e);
    FIELD(18, mode);
    FIELD(19, unit);
    FIELD(20, egu);
    FIELD(21, pvt);
    prt->rec_size = sizeof(T);
    return 0;
}

int toutSizeOffset(dbRecordType *prt)
{
    using T = toutRecord;
    FIELD(0, name);
    FIELD(1, desc);
    FIELD(2, dtyp);
    FIELD(3, out);
    FIELD(4, val);
    prt->rec_size = sizeof(T);
    return 0;
}

int tselSizeOffset(dbRecordType *prt)
{
    using T = tselRecord;
    FIELD(0, name);
    FIELD(1, desc);
    FIELD(2, dtyp);
    FIELD(3, selm);
    FIELD(4, seln);
    FIELD(5, inpa);
    FIELD(6, inpb);
    FIELD(7, val);
    prt->rec_size = sizeof(T);
    return 0;
}

// Guards `logText`, which `listener` appends to on whatever thread errlog uses while tests read
// and clear it.
std::mutex logLock;
std::string logText;

void listener(void *, const char *message)
{
    std::lock_guard<std::mutex> g(logLock);
    logText += message;
}

} // namespace

// `names` and `rtl` pair up by position, and the count 3 must equal the length of both arrays.
void tstRegisterRecordTypes(DBBASE *pbase)
{
    static const char *const names[] = {"tst", "tout", "tsel"};
    static const recordTypeLocation rtl[] = {
        {nullptr, tstSizeOffset}, {nullptr, toutSizeOffset}, {nullptr, tselSizeOffset}};
    registerRecordTypes(pbase, 3, names, rtl);
}

void tstLoadDefinitions()
{
    // `pdbbase` is passed by address so the read can fill it, and registration then uses it, so
    // these two calls must run in this order.
    dbReadDatabase(&pdbbase, "dbStaticTest.dbd", VEXA_TEST_DIR, nullptr);
    tstRegisterRecordTypes(pdbbase);
}

void tstErrlogStart()
{
    static std::once_flag once;
    // `call_once` adds the listener only once, however many tests call this. The flush then drains
    // messages still queued from earlier code, so they land before the clear and not in the next
    // capture.
    std::call_once(once, [] { errlogAddListener(listener, nullptr); });
    errlogFlush();
    std::lock_guard<std::mutex> g(logLock);
    logText.clear();
}

std::string tstErrlogText()
{
    // Flushing first makes queued messages reach `listener` before the text is copied.
    errlogFlush();
    std::lock_guard<std::mutex> g(logLock);
    return logText;
}

std::string tstCaptureStdout(void (*fn)(void *), void *arg)
{
    // Flushing before the redirect keeps earlier buffered output out of the capture. The second
    // flush after `fn` pushes its buffered output into the temporary file before the original
    // descriptor, saved by `dup`, is put back.
    fflush(stdout);
    FILE *tmp = vexaTestTmpFile();
    int saved = dup(fileno(stdout));
    dup2(fileno(tmp), fileno(stdout));
    fn(arg);
    fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    std::string out = vexaTestReadBack(tmp);
    fclose(tmp);
    return out;
}
