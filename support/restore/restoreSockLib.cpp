// The client side of the restore server: connecting, reading reply lines, the request's
// sends, and the database listing.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dbFldTypes.h"
#include "dbStaticLib.h"
#include "errlog.h"
#include "osiSock.h"
#include "restorePvt.h"

#include "epicsVersion.h"

extern "C" {
// Seconds one select call in restoreSockRead waits; each wait that ends without data logs "server
// busy?" and the wait starts again until selectDelay seconds have passed since the read began.
double restoreSelectWait = 45.0;
}

namespace {

// Space reserved for the listing text, and the limit that a record line may not push the gathered
// text past. A line that would do so sends what is gathered first.
constexpr size_t kListingBuffer = 1000;
// Gathered text longer than this is sent at once, so at most 699 characters are held before a line
// is added. The 1000 limit can only act on a line longer than 301 characters: for example, 699
// held plus 302 makes 1001.
constexpr size_t kListingPiece = 699;

// Uses the steady clock, so changes to the wall clock neither lengthen nor shorten a wait.
double secondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Empty when the record type has no such field or dbGetString gives null. dbFindField leaves the
// entry on that field, which later lookups then move away from.
std::string fieldText(DBENTRY *entry, const char *field)
{
    if (dbFindField(entry, field) != 0)
        return {};
    const char *s = dbGetString(entry);
    return s ? s : "";
}

// One listing line, with fields in the order of the column header dbRestoreWrite sends. For
// example: rt:AO ao DBF_DOUBLE "setpoint" "A" "Soft Channel" "" "". The VAL type stays
// DBF_NOACCESS when there is no VAL field or its type is outside the pamapdbfType range.
std::string recordLine(DBENTRY *entry)
{
    std::string line = dbGetRecordName(entry);
    line += ' ';
    line += dbGetRecordTypeName(entry);
    const char *valType = "DBF_NOACCESS";
    if (dbFindField(entry, "VAL") == 0) {
        int t = dbGetFieldType(entry);
        if (t >= 0 && t < DBF_NTYPES)
            valType = pamapdbfType[t].strvalue;
    }
    line += ' ';
    line += valType;
    // INP is used whenever the record type has an INP field, even if its text is empty. Otherwise
    // OUT is used, or an empty string if neither exists.
    std::string io = fieldText(entry, "INP");
    if (dbFindField(entry, "INP") != 0)
        io = fieldText(entry, "OUT");
    for (const std::string &v : {fieldText(entry, "DESC"), fieldText(entry, "EGU"),
                                 fieldText(entry, "DTYP"), io, fieldText(entry, "ASG")})
        line += " \"" + v + "\"";
    line += '\n';
    return line;
}

// A server is named by its form alone: a dotted address, or a host and a port. Nothing is
// looked up here, so a file name never waits on the resolver nor turns into a server.
bool serverForm(std::string text)
{
    // Only spaces and tabs at either end are removed. A blank inside the text makes the checks
    // below refuse it.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.erase(0, 1);
    while (!text.empty() && blank(text.back()))
        text.pop_back();
    const size_t colon = text.find(':');
    std::string host = text.substr(0, colon);
    in_addr addr;
    if (colon == std::string::npos)
        return inet_pton(AF_INET, host.c_str(), &addr) == 1;
    const std::string port = text.substr(colon + 1);
    // The port must be 1 to 5 digits with a value up to 65535. stoul cannot throw here because
    // only digits reach it. "4567" passes; "70000" and "" are refused.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535)
        return false;
    // The host must be non-empty and must not start with '-' or '.'. It may hold only letters,
    // digits, '-' and '.'. A '/' in a path therefore refuses "/tmp/x.sav:1".
    if (host.empty() || host.front() == '-' || host.front() == '.')
        return false;
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return false;
    return true;
}

} // namespace

extern "C" {

// Gives 0 when the text has the form of a server, and -1 for null, empty or any other text. It
// makes no network call.
int restoreSockCheck(const char *source)
{
    if (!source || !*source)
        return -1;
    return serverForm(source) ? 0 : -1;
}

// aToIPAddr fills in RESTORE_DEFAULT_PORT when no port is given. Every failure logs the cause,
// releases what was made, and returns -1. On success the caller owns the descriptor and must
// release it with restoreSockClose.
int restoreSockOpen(const char *source, int timeAllowed)
{
    if (!source || !*source) {
        errlogPrintf("restoreSockOpen: Host[:port] not provided\n");
        return -1;
    }
    sockaddr_in addr;
    if (aToIPAddr(source, RESTORE_DEFAULT_PORT, &addr) != 0) {
        errlogPrintf("restoreSockOpen: Invalid host[:port] %s\n", source);
        return -1;
    }
    int sock = epicsSocketCreate(AF_INET, SOCK_STREAM, 0);
    if (sock == INVALID_SOCKET) {
        errlogPrintf("restoreSockOpen: Can't create socket for %s because %s\n", source,
                     std::strerror(errno));
        return -1;
    }
    int rc;
    do
        rc = ::connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        errlogPrintf("restoreSockOpen: Can't connect to %s because %s\n", source,
                     std::strerror(errno));
        epicsSocketDestroy(sock);
        return -1;
    }
    return sock;
}

// Resets the read state so that no bytes from an earlier reply are served. It reports the server
// format version and returns 0 only once a connected socket is held in ioSock.
int restoreSockInit(const char *source, int timeAllowed, restoreSockDef *sockp, double *version)
{
    *version = RESTORE_SERVER_VERSION;
    sockp->len = 0;
    sockp->index = 0;
    // The reply time limit is clamped: 30 gives 30, while -1 or 900 give 600.
    sockp->selectDelay = (timeAllowed >= 0 && timeAllowed <= 600) ? timeAllowed : 600;
    sockp->ioSock = restoreSockOpen(source, timeAllowed);
    return sockp->ioSock < 0 ? -1 : 0;
}

// Serves the next non-empty reply line without its newline or trailing carriage return, with
// leading spaces dropped. A line starting "#END" gives RESTORE_DONE. Bytes already received stay
// in sockp->buffer, tracked by index and len, so one recv can serve several calls. A line split
// across two recvs is continued in the caller's buffer.
int restoreSockRead(restoreSockDef *sockp, char *buffer, int len)
{
    const auto asked = std::chrono::steady_clock::now();
    int n = 0;
    // The buffer is emptied before any return, so an error never leaves an old line in it.
    buffer[0] = '\0';
    if (sockp->ioSock < 0 || len < 2)
        return RESTORE_ERROR;
    bool tooLong = false; // the line outgrew the buffer: the rest of it is passed over
    bool heldCR = false;  // a carriage return past the buffer's end, dropped with the line end
    for (;;) {
        bool ended = false;
        while (sockp->index < sockp->len) {
            char c = sockp->buffer[sockp->index++];
            // A NUL byte ends a line just as a newline does. Empty lines are passed over without
            // returning.
            if (c == '\0' || c == '\n') {
                heldCR = false;
                // The over-long line's first len-1 characters are reported through
                // restorePassOver, and reading starts again with the next line.
                if (tooLong) {
                    restorePassOver(&sockp->out, buffer, "restoreSockRead", nullptr, len);
                    tooLong = false;
                    n = 0;
                    buffer[0] = '\0';
                    continue;
                }
                if (n > 0) {
                    ended = true;
                    break;
                }
                continue;
            }
            // Only spaces are dropped at the start, not tabs. Once a line has overflowed, its
            // remaining characters are discarded up to the line end.
            if (tooLong || (c == ' ' && n == 0))
                continue;
            // The buffer is full, with len-1 characters stored. With len 300, one carriage return
            // after 299 characters is held back, so a 299-character line ending CR LF still fits.
            // Any other extra character makes the line too long.
            if (n == len - 1) {
                if (c == '\r' && !heldCR) {
                    heldCR = true;
                    continue;
                }
                // A line beginning with the end mark ends the reply however long it is.
                if (std::strncmp(buffer, "#END", 4) == 0)
                    return RESTORE_DONE;
                tooLong = true;
                continue;
            }
            buffer[n++] = c;
            buffer[n] = '\0';
        }
        // The end mark is recognised as soon as its four characters have arrived, without waiting
        // for the newline. Any line beginning "#END" counts.
        if (!tooLong && n >= 4 && std::strncmp(buffer, "#END", 4) == 0)
            return RESTORE_DONE;
        if (ended) {
            if (n > 0 && buffer[n - 1] == '\r')
                buffer[--n] = '\0';
            return RESTORE_OK;
        }
        // Each select waits restoreSelectWait seconds. After a timeout the elapsed time is
        // compared with selectDelay, so with 45 s waits and a delay of 600 the read fails after
        // the 14th empty wait, at about 630 s.
        for (;;) {
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(sockp->ioSock, &fds);
            timeval tv;
            // tv is rebuilt on every pass because select may change it. 0.05 s becomes 0 s and
            // 50000 µs.
            tv.tv_sec = time_t(restoreSelectWait);
            tv.tv_usec = suseconds_t((restoreSelectWait - double(tv.tv_sec)) * 1e6);
            int rc = ::select(sockp->ioSock + 1, &fds, nullptr, nullptr, &tv);
            if (rc < 0) {
                if (errno == EINTR)
                    continue;
                errlogPrintf("restoreSockRead: select failure - %s\n", std::strerror(errno));
                return RESTORE_ERROR;
            }
            if (rc == 0) {
                if (secondsSince(asked) > sockp->selectDelay) {
                    errlogPrintf("restoreSockRead: select timeout failure\n");
                    return RESTORE_ERROR;
                }
                errlogPrintf("restoreSockRead: waiting on select - server busy?\n");
                continue;
            }
            ssize_t got;
            do
                got = ::recv(sockp->ioSock, sockp->buffer, sizeof sockp->buffer, 0);
            while (got < 0 && errno == EINTR);
            // recv returning 0 means the server closed the connection, which is reported as "No
            // data".
            if (got <= 0) {
                errlogPrintf("restoreSockRead: recv failure - %s\n",
                             got == 0 ? "No data" : std::strerror(errno));
                return RESTORE_ERROR;
            }
            // Every earlier byte has been used by this point, so the new data replaces the buffer
            // from its start.
            sockp->index = 0;
            sockp->len = int(got);
            break;
        }
    }
}

// Returns the count send reports, which can be less than len, or -1. MSG_NOSIGNAL turns a closed
// peer into an error return instead of SIGPIPE.
int restoreSockWrite(int sock, const char *buffer, int len)
{
    ssize_t n;
    do
        n = ::send(sock, buffer, size_t(len), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return int(n);
}

void restoreSockClose(int sock)
{
    // A negative descriptor is ignored, so closing a socket that never opened does nothing.
    if (sock < 0)
        return;
    ::shutdown(sock, SHUT_RDWR);
    epicsSocketDestroy(sock);
}

// ioSock is set to -1 so that later reads return RESTORE_ERROR at once and a second exit does
// nothing.
void restoreSockExit(restoreSockDef *sockp)
{
    restoreSockClose(sockp->ioSock);
    sockp->ioSock = -1;
}

// Sends a listing of every record in the loaded database through restoreWrite: header lines, one
// line per record, then "#END". It stops at the first nonzero status and returns it, and returns
// -1 when no database is loaded.
long dbRestoreWrite(int type, int fd, const char *iocName)
{
    if (!pdbbase)
        return -1;
    char when[64];
    std::time_t now = std::time(nullptr);
    std::tm tm;
    localtime_r(&now, &tm);
    std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);

    std::string buf;
    buf.reserve(kListingBuffer);
    buf += "#RECORD\n";
    buf += std::string("#IOC ") + (iocName ? iocName : "") + "\n";
    buf += std::string("#") + EPICS_VERSION_STRING + "\n";
    buf += std::string("#TIME ") + when + "\n";
    buf += "#RecordName RecordType VALDataType DESC EGU DTYP INP|OUT ASG\n";
    // The header goes out on its own before any record is read.
    long status = restoreWrite(type, fd, buf.data(), int(buf.size()));
    if (status)
        return status;
    buf.clear();

    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    for (long rt = dbFirstRecordType(&entry); !rt && !status; rt = dbNextRecordType(&entry)) {
        for (long r = dbFirstRecord(&entry); !r && !status; r = dbNextRecord(&entry)) {
            // Aliases are skipped so each record appears once, under its own name.
            if (dbIsAlias(&entry))
                continue;
            std::string line = recordLine(&entry);
            // A line that would not fit behind what is gathered goes out after it.
            if (!buf.empty() && buf.size() + line.size() > kListingBuffer) {
                status = restoreWrite(type, fd, buf.data(), int(buf.size()));
                buf.clear();
                // This break leaves only the record loop; the record-type loop then ends on the
                // status in its own condition.
                if (status)
                    break;
            }
            buf += line;
            if (buf.size() > kListingPiece) {
                status = restoreWrite(type, fd, buf.data(), int(buf.size()));
                buf.clear();
            }
        }
    }
    // The entry is released on both the failing and the succeeding path before any return.
    dbFinishEntry(&entry);
    if (status)
        return status;
    // The end mark rides with the last record lines in one write. A reader such as restoreSockRead
    // ends the reply on it.
    buf += "#END\n";
    return restoreWrite(type, fd, buf.data(), int(buf.size()));
}

} // extern "C"
