// The value restore engine: line parsing, puts into the database, attempts and retries,
// the source dispatch with its backup copy, the init hook and the shell commands.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <unistd.h>

#include "dbAccess.h"
#include "dbStaticLib.h"
#include "epicsExport.h"
#include "epicsThread.h"
#include "errlog.h"
#include "iocsh.h"
#include "restorePvt.h"

extern "C" {
// When set, successes are reported, and so are failures that would otherwise stay quiet.
int restore_debug = 0;
// When 0, a "!" line (channel not connected) aborts the attempt and marks it refused.
int sr_restore_incomplete_sets_ok = 1;
// Seconds dbRestore sleeps between attempts.
double restoreRetryDelay = 5.0;
// Seconds dbRestoreReport waits after sending the listing over a socket before it closes the
// socket.
double restoreReportLinger = 5.0;
}

namespace {

// Held by dbRestore and dbRestoreReport for the whole request, retries and sleeps included, so a
// second request blocks until the first one ends.
std::mutex gRequestMutex;   // one request at a time

bool isBlank(char c) { return c == ' ' || c == '\t'; }

const char *skipBlanks(const char *p)
{
    while (isBlank(*p))
        ++p;
    return p;
}

// Copies up to a stop character; false when the part does not fit (size counts the 0).
bool takeWord(const char *&p, char *out, size_t size, const char *stops)
{
    size_t n = 0;
    while (*p && !std::strchr(stops, *p)) {
        if (n + 1 >= size)
            return false;
        out[n++] = *p++;
    }
    out[n] = '\0';
    return true;
}

// Takes decimal digits only. A sign or any other leading character gives an empty string and still
// returns true.
bool takeDigits(const char *&p, char *out, size_t size)
{
    size_t n = 0;
    while (*p >= '0' && *p <= '9') {
        if (n + 1 >= size)
            return false;
        out[n++] = *p++;
    }
    out[n] = '\0';
    return true;
}

void refuse(restoreLine *out, const char *why)
{
    out->kind = restoreLineRefused;
    out->why = why;
}

// The name buffer must hold a field part: names without one get ".VAL".
void completeChannel(restoreLine *out)
{
    if (out->kind == restoreLineRefused || std::strchr(out->chan, '.'))
        return;
    if (std::strlen(out->chan) + 4 >= sizeof out->chan) {
        refuse(out, "channel name too long");
        return;
    }
    std::strcat(out->chan, ".VAL");
}

const char *putTypeName(int putType)
{
    switch (putType) {
    case RESTORE_STATIC: return "dbPutString";
    case RESTORE_DBPUT: return "dbPut";
    default: return "dbPutField";
    }
}

// entry serves static puts and addr serves runtime puts. fieldType is taken from whichever one was
// looked up.
struct Field {
    DBENTRY *entry = nullptr;
    dbAddr addr{};
    int putType = RESTORE_STATIC;
    int fieldType = DBF_NOACCESS;
};

// Static puts convert the text through the static database. Runtime puts reject text that needs
// MAX_STRING_SIZE bytes or more, terminator included. dbPutField is called without the scan lock,
// while the plain dbPut is wrapped in it.
long putText(Field &f, const char *text)
{
    if (f.putType == RESTORE_STATIC)
        return dbPutString(f.entry, text);
    if (std::strlen(text) >= MAX_STRING_SIZE)
        return S_db_badField;   // never a shortened value
    char buf[MAX_STRING_SIZE] = {};
    std::strcpy(buf, text);
    if (f.putType == RESTORE_DBPUTFIELD)
        return dbPutField(&f.addr, DBR_STRING, buf, 1);
    dbScanLock(f.addr.precord);
    long status = dbPut(&f.addr, DBR_STRING, buf, 1);
    dbScanUnlock(f.addr.precord);
    return status;
}

// Reached only for runtime puts. restoreChannel never calls it for RESTORE_STATIC.
long putEnum(Field &f, epicsEnum16 value)
{
    if (f.putType == RESTORE_DBPUTFIELD)
        return dbPutField(&f.addr, DBR_ENUM, &value, 1);
    dbScanLock(f.addr.precord);
    long status = dbPut(&f.addr, DBR_ENUM, &value, 1);
    dbScanUnlock(f.addr.precord);
    return status;
}

// notRestored goes up for each line naming a channel and each skipped overlong line, and down on
// each success, so at the end it holds the failures. Both counts add up over every attempt of a
// request.
struct Request {
    int type = RESTORE_FILE;
    int putType = RESTORE_STATIC;
    void *obj = nullptr;
    DBENTRY entry;
    double version = 0;
    int restored = 0;
    int notRestored = 0;
};

// One channel line: found, checked, converted and put.
void restoreChannel(Request &rq, const restoreLine &ln)
{
    Field f;
    f.putType = rq.putType;
    f.entry = &rq.entry;
    const char *chan = ln.chan;
    if (rq.putType == RESTORE_STATIC) {
        if (dbFindRecord(&rq.entry, chan) != 0 || !dbFoundField(&rq.entry)) {
            errlogPrintf("dbRestore:  cannot find %s in the database\n", chan);
            return;
        }
        f.fieldType = dbGetFieldType(&rq.entry);
    } else {
        if (dbNameToAddr(chan, &f.addr) != 0) {
            errlogPrintf("dbRestore:  cannot find %s in the database\n", chan);
            return;
        }
        f.fieldType = f.addr.field_type;
    }
    if (!ln.type[0]) {
        errlogPrintf("dbRestore: restore for %s failed - no data type\n", chan);
        return;
    }
    const char *text = ln.string[0] ? ln.string : ln.value;
    if (!text[0]) {
        errlogPrintf("dbRestore: restore for %s failed - no value\n", chan);
        return;
    }

    long status = 0;
    bool asText = true;
    char number[RESTORE_STRING_SIZE];
    // For menu, enum and device fields, an unsigned integer value (strtoul base 0, so "0x" hex is
    // accepted) is sent as the number text for static puts. Runtime puts send it as a DBR_ENUM
    // index, and a value above 0xffff gets S_db_badChoice. A finite double below 2e9 in magnitude
    // becomes integer text: "2.95" gives int(3.05), which is "3". Anything else uses the string.
    if (f.fieldType == DBF_ENUM || f.fieldType == DBF_MENU || f.fieldType == DBF_DEVICE) {
        char *end = nullptr;
        errno = 0;
        unsigned long u = ln.value[0] ? std::strtoul(ln.value, &end, 0) : 0;
        bool isUnsigned = ln.value[0] && *end == '\0' && errno == 0;
        double d = ln.value[0] ? std::strtod(ln.value, &end) : 0;
        bool isDouble = ln.value[0] && *end == '\0' && std::isfinite(d);
        if (isUnsigned && rq.putType == RESTORE_STATIC) {
            text = ln.value;
        } else if (isUnsigned) {
            if (u > 0xffff)
                status = S_db_badChoice;
            else
                status = putEnum(f, epicsEnum16(u));
            asText = false;
            text = ln.value;
        } else if (isDouble && std::fabs(d) < 2e9) {
            std::snprintf(number, sizeof number, "%d", int(d + 0.1));
            text = number;
        } else {
            text = ln.string;
            // With no string, or for a static DBF_ENUM, nothing is put and the line counts as a
            // failure.
            if (!text[0] || (f.fieldType == DBF_ENUM && rq.putType == RESTORE_STATIC)) {
                status = -1;
                asText = false;
                text = ln.string[0] ? ln.string : ln.value;
            }
        }
    }
    if (asText)
        status = putText(f, text);
    if (status == 0) {
        ++rq.restored;
        --rq.notRestored;
        if (restore_debug)
            errlogPrintf("dbRestore: restore of %s for %s successful\n", text, chan);
    } else if (restore_debug || std::strcmp(text, "?") != 0 || !asText) {
        errlogPrintf("dbRestore: restore of %s for %s failed\n", text, chan);
    }
}

// One attempt: open, send the request, read to the end. 0 or the failing status.
long attempt(Request &rq, const char *source, int timeAllowed, const char *iocName,
             const char *cmd)
{
    if (restoreInit(rq.type, source, timeAllowed, rq.obj, &rq.version, cmd != nullptr) != 0)
        return -1;
    long status = 0;
    if (rq.type == RESTORE_SOCK) {
        int fd = restoreGetFd(rq.type, rq.obj);
        if (cmd) {
            std::string req = std::string("#IOC ") + iocName + "\n" + cmd + "\n#END\n";
            status = restoreWrite(rq.type, fd, req.data(), int(req.size()));
        } else {
            status = dbRestoreWrite(rq.type, fd, iocName);
        }
        if (status)
            return status;
    }
    // The cast holds for both source types because restoreFileDef and restoreSockDef each begin
    // with their restoreOutDef member.
    auto *out = static_cast<restoreOutDef *>(rq.obj);
    char line[RESTORE_LINE_SIZE];
    long arrayLeft = 0;
    for (;;) {
        int rs = restoreRead(rq.type, rq.obj, line, sizeof line);
        // Lines that restoreRead passed over as overlong are added after every read, so they count
        // as not restored.
        rq.notRestored += out->overlong;
        out->overlong = 0;
        if (rs == RESTORE_DONE)
            return 0;
        if (rs != RESTORE_OK)
            return -1;
        // The lines after an array header are skipped by the count it gave. restoreRead has still
        // copied them into the backup.
        if (arrayLeft > 0) {
            --arrayLeft;
            continue;
        }
        restoreLine ln;
        restoreParseLine(line, rq.version, &ln);
        if (ln.kind == restoreLineNone)
            continue;
        // Counted before the switch, so lines that are not connected, arrays and refused lines all
        // end up as not restored.
        ++rq.notRestored;
        switch (ln.kind) {
        case restoreLineNotConnected:
            errlogPrintf("restoreGetChan: %s channel not connected - no value\n", ln.chan);
            if (!sr_restore_incomplete_sets_ok) {
                errlogPrintf("dbRestore: aborting request to restore\n");
                out->refused = 1;
                return -1;
            }
            break;
        case restoreLineArray:
            errlogPrintf("dbRestore: %s is an array\n", ln.chan);
            errlogPrintf(rq.putType == RESTORE_STATIC
                             ? "dbRestore: Static restore cannot be used for arrays\n"
                             : "dbRestore: Runtime restore of arrays not implemented\n");
            arrayLeft = ln.count;
            break;
        case restoreLineRefused:
            errlogPrintf("dbRestore: refusing line `%s' - %s\n", line, ln.why);
            break;
        default:
            restoreChannel(rq, ln);
            break;
        }
    }
}

void registerCommands();

} // namespace

extern "C" {

// Fills out from one line. Blank lines and lines starting with '#' give None, and "!name" gives
// NotConnected. Before version 2, the string lies between the first two \001 bytes and the value
// is the digits after the second, with type "UNKNOWN". From version 2, the layout is name, type,
// then either a plain value word or a quoted string followed by digits.
void restoreParseLine(const char *line, double version, restoreLine *out)
{
    std::memset(out, 0, sizeof *out);
    out->kind = restoreLineNone;
    const char *p = skipBlanks(line ? line : "");
    if (*p == '\0' || *p == '#')
        return;
    // A not-connected name is not given ".VAL".
    if (*p == '!') {
        p = skipBlanks(p + 1);
        out->kind = restoreLineNotConnected;
        if (!takeWord(p, out->chan, sizeof out->chan, " \t\001\r"))
            refuse(out, "channel name too long");
        else if (!out->chan[0])
            out->kind = restoreLineNone;
        return;
    }
    out->kind = restoreLineValue;
    if (!takeWord(p, out->chan, sizeof out->chan, " \t\001\r")) {
        refuse(out, "channel name too long");
        return;
    }
    if (!out->chan[0]) {
        out->kind = restoreLineNone;
        return;
    }
    if (version < 2) {
        std::strcpy(out->type, "UNKNOWN");
        const char *s = std::strchr(p, '\001');
        if (s) {
            ++s;
            if (!takeWord(s, out->string, sizeof out->string, "\001")) {
                refuse(out, "string value too long");
                return;
            }
            if (*s == '\001') {
                s = skipBlanks(s + 1);
                if (!takeDigits(s, out->value, sizeof out->value)) {
                    refuse(out, "value too long");
                    return;
                }
            }
        }
        completeChannel(out);
        return;
    }
    p = skipBlanks(p);
    if (!takeWord(p, out->type, sizeof out->type, " \t\r")) {
        refuse(out, "type too long");
        return;
    }
    p = skipBlanks(p);
    if (*p == '"') {
        ++p;
        if (!takeWord(p, out->string, sizeof out->string, "\"\r")) {
            refuse(out, "string value too long");
            return;
        }
        if (*p == '"')
            ++p;
        p = skipBlanks(p);
        if (!takeDigits(p, out->value, sizeof out->value)) {
            refuse(out, "value too long");
            return;
        }
    } else {
        if (!takeWord(p, out->value, sizeof out->value, " \t\r")) {
            refuse(out, "value too long");
            return;
        }
        // A value "waveform" followed by a word starting with 'c' and then digits marks an array.
        // For example, "waveform count 3" gives count 3, and attempt then skips the next 3 lines.
        if (std::strcmp(out->value, "waveform") == 0 && p[0] == ' ' && p[1] == 'c') {
            const char *q = p + 1;
            while (*q && !isBlank(*q))
                ++q;
            q = skipBlanks(q);
            char digits[RESTORE_VALUE_SIZE];
            if (takeDigits(q, digits, sizeof digits) && digits[0]) {
                out->kind = restoreLineArray;
                out->count = std::strtol(digits, nullptr, 10);
            }
        }
    }
    completeChannel(out);
}

// Logs the passed-over line, writing into line to cut off its first word for the message. Only
// non-comment lines raise out->overlong, which attempt adds to the not-restored count.
void restorePassOver(restoreOutDef *out, char *line, const char *reader, const char *source,
                     int len)
{
    const std::string in = source ? std::string(" in ") + source : std::string();
    char *word = line + std::strspn(line, " \t");
    if (*word == '#') {
        // A comment is no channel however long, and its tail is comment too.
        errlogPrintf("%s: comment%s longer than %d characters - skipped\n", reader, in.c_str(),
                     len - 1);
        return;
    }
    word[std::strcspn(word, " \t")] = '\0';
    errlogPrintf("%s: line of %s%s longer than %d characters - skipped\n", reader, word,
                 in.c_str(), len - 1);
    ++out->overlong;
}

// Lets a source be the name of an environment variable: "RESTORE_SOURCE" resolves to its value,
// and a name that is not set passes through as it is.
const char *restoreGetEnv(const char *name)
{
    if (!name)
        return nullptr;
    const char *v = std::getenv(name);
    return v ? v : name;
}

// The name comes from iocName (resolved through restoreGetEnv), then RESTORE_IOCNAME, then the
// host name, then "UNKNOWN". Output is cut to 80 characters plus the terminator.
char *restoreGetName(const char *iocName, char *buffer)
{
    const char *name = restoreGetEnv(iocName);
    if (!name || !*name)
        name = std::getenv("RESTORE_IOCNAME");
    std::string text;
    if (name && *name) {
        text = name;
    } else {
        char host[81] = {};
        if (gethostname(host, sizeof host - 1) == 0)
            text = host;
    }
    if (text.empty())
        text = "UNKNOWN";
    std::snprintf(buffer, 81, "%s", text.c_str());
    return buffer;
}

int restoreGetType(const char *source)
{
    return restoreSockCheck(source) == 0 ? RESTORE_SOCK : RESTORE_FILE;
}

// Memory is zeroed. ioSock starts at -1 so that restoreGetFd never returns descriptor 0 for a
// socket that was not opened.
void *restoreAlloc(int type)
{
    void *obj = nullptr;
    if (type == RESTORE_SOCK) {
        auto *s = static_cast<restoreSockDef *>(std::calloc(1, sizeof(restoreSockDef)));
        if (s)
            s->ioSock = -1;
        obj = s;
    } else {
        obj = std::calloc(1, sizeof(restoreFileDef));
    }
    if (!obj)
        errlogPrintf("restoreAlloc: Memory allocation failure\n");
    return obj;
}

void restoreFree(int type, void *obj) { std::free(obj); }

int restoreGetFd(int type, void *obj)
{
    return type == RESTORE_SOCK ? static_cast<restoreSockDef *>(obj)->ioSock : -1;
}

int restoreOpen(int type, const char *source, const char *mode)
{
    return type == RESTORE_SOCK ? restoreSockOpen(source, 0) : restoreFileOpen(source, mode);
}

int restoreClose(int type, const char *source, int fd)
{
    if (type == RESTORE_SOCK) {
        restoreSockClose(fd);
        return 0;
    }
    return restoreFileClose(source, fd);
}

// Resets the backup fields on each attempt so flags from a failed attempt do not carry over. File
// source "auto.sav" copies to "auto.sav.temp" with backup "auto.sav.bu", even when a fallback such
// as "auto.savB" was chosen. A socket source copies to RESTORE_FILENAME (or "savedata") plus
// ".dbput" or ".static".
int restoreInit(int type, const char *source, int timeAllowed, void *obj, double *version,
                int withCommand)
{
    auto *out = static_cast<restoreOutDef *>(obj);
    out->outFd = nullptr;
    out->outFile[0] = out->buFile[0] = '\0';
    out->complete = out->refused = out->overlong = 0;
    std::string copy;
    if (type == RESTORE_SOCK) {
        if (restoreSockInit(source, timeAllowed, static_cast<restoreSockDef *>(obj), version))
            return -1;
        const char *base = std::getenv("RESTORE_FILENAME");
        copy = std::string(base && *base ? base : "savedata") +
               (withCommand ? ".dbput" : ".static");
    } else {
        if (restoreFileInit(source, static_cast<restoreFileDef *>(obj), version))
            return -1;
        copy = source ? source : "savedata.sav";
    }
    // Leaves room for ".temp" and the terminator. The restore still goes ahead without a backup.
    if (copy.size() + 5 >= sizeof out->outFile) {
        errlogPrintf("restoreInit: backup name %s is too long, no backup made\n", copy.c_str());
        return 0;
    }
    std::snprintf(out->buFile, sizeof out->buFile, "%s.bu", copy.c_str());
    std::snprintf(out->outFile, sizeof out->outFile, "%s.temp", copy.c_str());
    out->outFd = std::fopen(out->outFile, "w");
    if (type == RESTORE_SOCK) {
        // Socket copies get a version header here and the marker at the end in restoreRead, so
        // restoreFileOK would accept them later. Without a copy, buFile is cleared so that
        // restoreExit stays quiet.
        if (out->outFd)
            std::fprintf(out->outFd, "# save/restore V%g\n", RESTORE_SERVER_VERSION);
        else
            out->buFile[0] = '\0';
    }
    return 0;
}

// Copies every non-empty line into the temp file, comments included. A write error drops the copy
// and deletes the temp file, but the restore carries on.
int restoreRead(int type, void *obj, char *buffer, int len)
{
    auto *out = static_cast<restoreOutDef *>(obj);
    int status = type == RESTORE_SOCK
                     ? restoreSockRead(static_cast<restoreSockDef *>(obj), buffer, len)
                     : restoreFileRead(static_cast<restoreFileDef *>(obj), buffer, len);
    if (status == RESTORE_DONE)
        out->complete = 1;
    if (!out->outFd)
        return status;
    int rc = 0;
    if (status == RESTORE_OK && buffer[0])
        rc = std::fprintf(out->outFd, "%s\n", buffer);
    else if (status == RESTORE_DONE && type == RESTORE_SOCK)
        rc = std::fprintf(out->outFd, "# %s\n", RESTORE_FILE_MARKER);
    if (rc < 0) {
        errlogPrintf("restoreRead: unable to write %s because %s\n", out->outFile,
                     std::strerror(errno));
        std::fclose(out->outFd);
        out->outFd = nullptr;
        std::remove(out->outFile);
    }
    return status;
}

int restoreWrite(int type, int fd, const char *buffer, int len)
{
    int n = type == RESTORE_SOCK ? restoreSockWrite(fd, buffer, len)
                                 : restoreFileWrite(fd, buffer, len);
    if (n < 0) {
        errlogPrintf("restoreWrite: error writing %d byte buffer because %s\n", len,
                     std::strerror(errno));
        return -1;
    }
    if (n < len) {
        errlogPrintf("restoreWrite: wrote only %d bytes of a %d byte buffer\n", n, len);
        return -1;
    }
    return 0;
}

void restoreExit(int type, void *obj)
{
    auto *out = static_cast<restoreOutDef *>(obj);
    if (type == RESTORE_SOCK)
        restoreSockExit(static_cast<restoreSockDef *>(obj));
    else
        restoreFileExit(static_cast<restoreFileDef *>(obj));
    // The temp file replaces the backup only when it closed without error and the source reached
    // RESTORE_DONE.
    if (out->outFd) {
        bool written = std::fclose(out->outFd) == 0;
        out->outFd = nullptr;
        if (written && out->complete) {
            if (std::rename(out->outFile, out->buFile) != 0)
                errlogPrintf("restoreExit: Unable to copy %s to %s because %s\n", out->outFile,
                             out->buFile, std::strerror(errno));
        } else {
            // The last good backup stays: this copy may lack values.
            std::remove(out->outFile);
            errlogPrintf("restoreExit: keeping backup file %s, the source was not read to "
                         "the end\n", out->buFile);
        }
    } else if (out->buFile[0]) {
        errlogPrintf("restoreExit: Unable to create backup file %s\n", out->buFile);
    }
    out->outFile[0] = out->buFile[0] = '\0';
}

// timeAllowed 0 means a single attempt. A positive value is a budget in seconds. A negative value
// retries until success or until the content is refused. For a socket with a runtime put and no
// cmd, the command comes from RESTORE_DBPUTNAME.
long dbRestore(const char *source, const char *iocName, int timeAllowed, int putType,
               const char *cmd)
{
    if (!pdbbase) {
        errlogPrintf("dbRestore: No database loaded\n");
        return -1;
    }
    if (putType < RESTORE_STATIC || putType > RESTORE_DBPUTFIELD) {
        errlogPrintf("dbRestore: put type %d is not 0 (static), 1 (dbPut) or 2 (dbPutField)\n",
                     putType);
        return -1;
    }
    std::lock_guard<std::mutex> guard(gRequestMutex);
    Request rq;
    rq.putType = putType;
    const char *src = restoreGetEnv(source);
    if (src && !*src)
        src = nullptr;
    rq.type = restoreGetType(src);
    char name[81];
    restoreGetName(iocName, name);
    const char *command = nullptr;
    if (rq.type == RESTORE_SOCK) {
        if (!cmd && putType != RESTORE_STATIC)
            cmd = "RESTORE_DBPUTNAME";
        command = restoreGetEnv(cmd);
    }
    if (restore_debug)
        errlogPrintf("dbRestore: restore from %s (%s) for %s, cmd %s, using %s\n",
                     src ? src : "default", rq.type == RESTORE_SOCK ? "socket" : "file", name,
                     command ? command : "none", putTypeName(putType));
    rq.obj = restoreAlloc(rq.type);
    if (!rq.obj)
        return -1;
    auto lastCheck = std::chrono::steady_clock::now();
    dbInitEntry(pdbbase, &rq.entry);
    long status;
    for (;;) {
        status = attempt(rq, src, timeAllowed, name, command);
        restoreExit(rq.type, rq.obj);
        if (status == 0 || timeAllowed == 0)
            break;
        if (timeAllowed > 0) {
            auto now = std::chrono::steady_clock::now();
            // lastCheck moves only by whole seconds so fractions carry forward. For example, 7.4 s
            // elapsed against 12 leaves 5, and the 0.4 s counts at the next check.
            long whole = long(std::chrono::duration<double>(now - lastCheck).count());
            lastCheck += std::chrono::seconds(whole);
            timeAllowed = whole >= timeAllowed ? 0 : timeAllowed - int(whole);
            if (timeAllowed == 0)
                break;
        } else if (static_cast<restoreOutDef *>(rq.obj)->refused) {
            // Without a time limit a retry of the same content would never end.
            errlogPrintf("dbRestore: giving up, the content of %s would fail every retry\n",
                         src ? src : "savedata.sav");
            break;
        }
        errlogPrintf("dbRestore: Will delay %g secs and try again\n", restoreRetryDelay);
        epicsThreadSleep(restoreRetryDelay);
    }
    restoreFree(rq.type, rq.obj);
    dbFinishEntry(&rq.entry);
    errlogPrintf("dbRestore: restored %d channels\n", rq.restored);
    if (rq.notRestored)
        errlogPrintf("dbRestore: did not restore %d channels\n", rq.notRestored);
    return status;
}

// Rejects names that read as host[:port], then makes a single attempt with no command.
long dbRestoreFile(const char *source, int putType)
{
    const char *src = restoreGetEnv(source);
    if (src && *src && restoreSockCheck(src) == 0) {
        errlogPrintf("dbRestoreFile: Invalid filename %s\n", src);
        return -1;
    }
    return dbRestore(source, nullptr, 0, putType, nullptr);
}

// timeAllowed 0 becomes -1 here, so it retries without limit, unlike dbRestore where 0 means one
// attempt.
long dbRestoreSock(const char *source, const char *iocName, int timeAllowed, int putType,
                   const char *cmd)
{
    const char *src = restoreGetEnv(source);
    if (!src || !*src) {
        errlogPrintf("dbRestoreSock: Host[:port] not provided\n");
        return -1;
    }
    if (restoreSockCheck(src) != 0) {
        errlogPrintf("dbRestoreSock: Invalid host[:port] %s\n", src);
        return -1;
    }
    return dbRestore(source, iocName, timeAllowed == 0 ? -1 : timeAllowed, putType, cmd);
}

long dbRestoreReport(const char *source, const char *iocName)
{
    if (!pdbbase) {
        errlogPrintf("dbRestoreReport: No database loaded\n");
        return -1;
    }
    std::lock_guard<std::mutex> guard(gRequestMutex);
    const char *src = restoreGetEnv(source);
    if (src && !*src)
        src = nullptr;
    int type = restoreGetType(src);
    char name[81];
    restoreGetName(iocName, name);
    // An empty or unset file source writes the listing to standard output. The write status is
    // returned in preference to the close status.
    int fd = restoreOpen(type, src, "w");
    if (fd < 0)
        return -1;
    long status = dbRestoreWrite(type, fd, name);
    if (type == RESTORE_SOCK && status == 0)
        epicsThreadSleep(restoreReportLinger);
    int closed = restoreClose(type, src, fd);
    return status ? status : closed;
}

// Environment variable names are passed, not their values; dbRestore resolves them. At the start
// it does a static restore. After scan init it does dbPut from RESTORE_SOURCE_DBPUT, or from
// RESTORE_SOURCE only when RESTORE_DBPUTNAME is set.
void dbRestoreInitHook(initHookState state)
{
    if (state == initHookAtBeginning) {
        if (std::getenv("RESTORE_SOURCE_STATIC"))
            dbRestore("RESTORE_SOURCE_STATIC", nullptr, -1, RESTORE_STATIC, nullptr);
        else if (std::getenv("RESTORE_SOURCE"))
            dbRestore("RESTORE_SOURCE", nullptr, -1, RESTORE_STATIC, nullptr);
    } else if (state == initHookAfterScanInit) {
        if (std::getenv("RESTORE_SOURCE_DBPUT"))
            dbRestore("RESTORE_SOURCE_DBPUT", nullptr, -1, RESTORE_DBPUT, "RESTORE_DBPUTNAME");
        else if (std::getenv("RESTORE_SOURCE") && std::getenv("RESTORE_DBPUTNAME"))
            dbRestore("RESTORE_SOURCE", nullptr, -1, RESTORE_DBPUT, "RESTORE_DBPUTNAME");
    }
}

// The init hook is registered only once, however often this runs. The shell commands are
// registered on every call.
void restore_Register(void)
{
    static std::once_flag once;
    std::call_once(once, [] { initHookRegister(dbRestoreInitHook); });
    registerCommands();
}
epicsExportRegistrar(restore_Register);

} // extern "C"

namespace {

const iocshArg argSource = {"source", iocshArgString};
const iocshArg argIocName = {"iocName", iocshArgString};
const iocshArg argTime = {"timeAllowed", iocshArgInt};
const iocshArg argPutType = {"putType", iocshArgInt};
const iocshArg argCommand = {"command", iocshArgString};

// dbRestore and dbRestoreSock share one argument table in the same order.
const iocshArg *const fiveArgs[] = {&argSource, &argIocName, &argTime, &argPutType, &argCommand};
const iocshArg *const reportArgs[] = {&argSource, &argIocName};
const iocshArg *const fileArgs[] = {&argSource, &argPutType};

const iocshFuncDef dbRestoreDef = {"dbRestore", 5, fiveArgs};
const iocshFuncDef dbRestoreSockDef = {"dbRestoreSock", 5, fiveArgs};
const iocshFuncDef dbRestoreReportDef = {"dbRestoreReport", 2, reportArgs};
const iocshFuncDef dbRestoreFileDef = {"dbRestoreFile", 2, fileArgs};

void dbRestoreCall(const iocshArgBuf *a)
{
    dbRestore(a[0].sval, a[1].sval, a[2].ival, a[3].ival, a[4].sval);
}
void dbRestoreSockCall(const iocshArgBuf *a)
{
    dbRestoreSock(a[0].sval, a[1].sval, a[2].ival, a[3].ival, a[4].sval);
}
void dbRestoreReportCall(const iocshArgBuf *a) { dbRestoreReport(a[0].sval, a[1].sval); }
void dbRestoreFileCall(const iocshArgBuf *a) { dbRestoreFile(a[0].sval, a[1].ival); }

void registerCommands()
{
    iocshRegister(&dbRestoreDef, dbRestoreCall);
    iocshRegister(&dbRestoreSockDef, dbRestoreSockCall);
    iocshRegister(&dbRestoreReportDef, dbRestoreReportCall);
    iocshRegister(&dbRestoreFileDef, dbRestoreFileCall);
}

} // namespace
