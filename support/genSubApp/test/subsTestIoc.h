// A database started in-process for the subroutine record tests: load a definition, register
// its supports, load records, iocInit; gets, puts and processing through database access.
#ifndef INC_subsTestIoc_H
#define INC_subsTestIoc_H

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "capturedOutput.h"
#include "dbAccess.h"
#include "dbLock.h"
#include "dbStaticLib.h"
#include "errlog.h"
#include "iocInit.h"
#include "testTemp.h"

namespace subsTest {

// Start-up happens entirely in the constructor: read the dbd on the path, run the registrar, load
// the records, then iocInit, throwing on any failure; the destructor reverses it. The accessors
// are static and act on the one running database.
class Ioc {
public:
    using Registrar = int (*)(DBBASE *);

    // dbd is found on path; records is a file's path, or inline text when it holds a '{'.
    Ioc(const char *dbd, const std::string &path, Registrar reg, const std::string &records)
    {
        // dbReadDatabase looks dbd up on the colon-separated path.
        if (dbReadDatabase(&pdbbase, dbd, path.c_str(), nullptr))
            throw std::runtime_error(std::string(dbd) + " does not load");
        if (reg(pdbbase))
            throw std::runtime_error("registration failed");
        std::string file = records;
        std::optional<VexaScratchDir> scratch;
        // Inline text goes into a scratch directory; scratch lives until the constructor returns,
        // past the dbLoadRecords that reads it.
        if (records.find('{') != std::string::npos)
            file = scratch.emplace("subsTest").write("records.db", records);
        // Flushing first keeps earlier log entries out of messages; the listener appends
        // everything logged after this point.
        errlogFlush();
        errlogAddListener(onMessage, &messages);
        vexaCaptureStdout();
        long status = dbLoadRecords(file.c_str(), nullptr);
        // iocInit runs only if every record loaded.
        if (status == 0)
            status = iocInit();
        // Flushed before capture ends so all start-up messages are in messages, and output is
        // taken even on failure, before the throw.
        errlogFlush();
        output = vexaGetCapturedStdout();
        if (status)
            throw std::runtime_error("the test database does not start: " + messages);
    }
    ~Ioc()
    {
        // Shutdown runs before the listener is removed, so anything logged while stopping still
        // reaches messages.
        iocShutdown();
        errlogFlush();
        errlogRemoveListeners(onMessage, &messages);
        dbFreeBase(pdbbase);
        pdbbase = nullptr;
    }
    Ioc(const Ioc &) = delete;
    Ioc &operator=(const Ioc &) = delete;

    static dbAddr addr(const std::string &pv)
    {
        // Every accessor goes through here, so a misspelt field throws instead of returning a
        // status.
        dbAddr a;
        if (dbNameToAddr(pv.c_str(), &a))
            throw std::runtime_error("no such field: " + pv);
        return a;
    }
    static bool exists(const std::string &pv)
    {
        dbAddr a;
        // Returns false rather than throwing, for fields that are expected to be absent.
        return dbNameToAddr(pv.c_str(), &a) == 0;
    }
    static double getD(const std::string &pv)
    {
        dbAddr a = addr(pv);
        double v = 0;
        long n = 1;
        if (dbGetField(&a, DBR_DOUBLE, &v, nullptr, &n, nullptr))
            throw std::runtime_error("cannot read " + pv);
        return v;
    }
    static std::string getS(const std::string &pv)
    {
        dbAddr a = addr(pv);
        // One byte more than a string value needs, and zeroed, so the result is always terminated.
        char v[MAX_STRING_SIZE + 1] = {};
        long n = 1;
        if (dbGetField(&a, DBR_STRING, v, nullptr, &n, nullptr))
            throw std::runtime_error("cannot read " + pv);
        return v;
    }
    static std::vector<double> getArray(const std::string &pv)
    {
        dbAddr a = addr(pv);
        // The buffer holds the field's full capacity; n comes back as the count actually read, and
        // the vector is cut to it.
        std::vector<double> v(a.no_elements);
        long n = a.no_elements;
        if (dbGetField(&a, DBR_DOUBLE, v.data(), nullptr, &n, nullptr))
            throw std::runtime_error("cannot read " + pv);
        v.resize(n);
        return v;
    }
    static long putD(const std::string &pv, double value)
    {
        dbAddr a = addr(pv);
        return dbPutField(&a, DBR_DOUBLE, &value, 1);
    }
    static long putS(const std::string &pv, const std::string &value)
    {
        dbAddr a = addr(pv);
        char v[MAX_STRING_SIZE] = {};
        // At most MAX_STRING_SIZE - 1 characters are copied, leaving the zeroed last byte as the
        // terminator; longer text is cut.
        value.copy(v, MAX_STRING_SIZE - 1);
        return dbPutField(&a, DBR_STRING, v, 1);
    }
    static long putArray(const std::string &pv, const std::vector<double> &values)
    {
        dbAddr a = addr(pv);
        // The put's status is returned, not thrown, so tests can expect a failing put.
        return dbPutField(&a, DBR_DOUBLE, values.data(), static_cast<long>(values.size()));
    }
    // Processes the record as a scan would.
    static void process(const std::string &name)
    {
        dbAddr a = addr(name);
        // Held around dbProcess, as the scan tasks do.
        dbScanLock(a.precord);
        dbProcess(a.precord);
        dbScanUnlock(a.precord);
    }
    template <typename Rec>
    static Rec *record(const std::string &name)
    {
        // Valid only while the IOC runs; the caller must name a record of type Rec.
        return reinterpret_cast<Rec *>(addr(name).precord);
    }
    // What the error log received since the last call.
    std::string takeMessages()
    {
        // Flushes first so queued messages are included, and the swap leaves messages empty for
        // the next call.
        errlogFlush();
        std::string m;
        m.swap(messages);
        return m;
    }

    std::string messages;  // error log while the IOC ran
    std::string output;    // standard output during start-up

private:
    // Listener that appends each logged message to the string passed as user.
    static void onMessage(void *user, const char *message)
    {
        *static_cast<std::string *>(user) += message;
    }
};

} // namespace subsTest

#endif
