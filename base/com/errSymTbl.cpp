// The texts of status values. Modules register theirs from static initialisers, so the table is
// made on first use rather than at this file's own static initialisation.

#include "errSymTbl.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "epicsStdio.h"
#include "errlog.h"

namespace {

// The lock guards texts, which is keyed by the whole status value, module and code together.
struct SymbolTable {
    std::mutex lock;
    std::map<long, std::string> texts;
};

SymbolTable &table()
{
    // Made on the first call and never deleted. Registrations from other modules' static
    // initialisers find it whatever the initialisation order, and lookups made while the process
    // exits still find it.
    static auto *t = new SymbolTable;
    return *t;
}

// For example, status (501 << 16) | 3 gives module 501 and code 3.
unsigned moduleOf(long status) { return (static_cast<unsigned long>(status) >> 16) & 0xffff; }
unsigned codeOf(long status) { return static_cast<unsigned long>(status) & 0xffff; }

std::string lookup(long status)
{
    unsigned modnum = moduleOf(status);
    // Module 0 values are treated as system error numbers and are never looked up in the table.
    if (modnum == 0) {
        char buf[256];
        return strerror_r(static_cast<int>(status), buf, sizeof buf);
    }
    {
        SymbolTable &t = table();
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.texts.find(status);
        // The lock is released when this block ends, before the fallback text is formatted.
        if (it != t.texts.end())
            return it->second;
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "Error status (module %u, number %u) not in symbol table",
                  modnum, codeOf(status));
    return buf;
}

} // namespace

extern "C" {

void errSymLookup(long status, char *pBuf, unsigned bufLength)
{
    if (!pBuf || bufLength == 0)
        return;
    std::string text = lookup(status);
    // The text is cut to leave room for the terminator: a 40-character text with bufLength 10
    // copies 9 characters and then '\0'.
    size_t n = std::min<size_t>(text.size(), bufLength - 1);
    std::memcpy(pBuf, text.data(), n);
    pBuf[n] = '\0';
}

int errSymbolAdd(long errNum, const char *name)
{
    if (!name) {
        errlogPrintf("errSymbolAdd: status %ld has no text\n", errNum);
        return -1;
    }
    // A module 0 entry could never be read, because lookup answers module 0 from strerror_r.
    if (moduleOf(errNum) == 0) {
        errlogPrintf("errSymbolAdd: status %ld (\"%s\") has no module number\n", errNum, name);
        return -1;
    }
    SymbolTable &t = table();
    std::unique_lock<std::mutex> g(t.lock);
    // emplace keeps an existing entry. Registering the same text again returns 0; a different text
    // for the same value is refused.
    auto [it, added] = t.texts.emplace(errNum, name);
    if (!added && it->second != name) {
        std::string old = it->second;
        // The old text is copied while still locked, and the lock is dropped before errlogPrintf
        // runs.
        g.unlock();
        errlogPrintf("errSymbolAdd: status %ld (module %u, number %u) already reads \"%s\"; "
                     "\"%s\" ignored\n",
                     errNum, moduleOf(errNum), codeOf(errNum), old.c_str(), name);
        return -1;
    }
    return 0;
}

void errSymDump(void)
{
    SymbolTable &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    for (const auto &[status, text] : t.texts)
        epicsStdoutPrintf("Mod %u Num %u \"%s\"\n", moduleOf(status), codeOf(status),
                          text.c_str());
    epicsStdoutPrintf("%zu status values registered\n", t.texts.size());
}

void errSymTestPrint(long errNum)
{
    std::string text = lookup(errNum);
    epicsStdoutPrintf("module %u number %u message=\"%s\"\n", moduleOf(errNum), codeOf(errNum),
                      text.c_str());
}

void errSymTest(unsigned short modnum, unsigned short begErrNum, unsigned short endErrNum)
{
    if (modnum == 0)
        return;
    // An unsigned loop variable lets endErrNum 65535 end the loop; an unsigned short would wrap
    // and never pass it. If begErrNum > endErrNum, nothing is printed.
    for (unsigned n = begErrNum; n <= endErrNum; ++n)
        errSymTestPrint((long(modnum) << 16) | long(n));
}

} // extern "C"
