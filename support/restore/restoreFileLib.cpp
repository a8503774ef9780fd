// Save files: the suitability check, the fallbacks, line reading, and plain file output.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "errlog.h"
#include "restorePvt.h"

namespace {

// Only this many characters of line one are read for the version; anything left on a longer line
// one is scanned afterwards with the rest of the file in the marker search.
constexpr int kLineOneMax = 299;
constexpr int kVersionTextMax = 284;

// Line one, at most kLineOneMax characters; false at end of file before any.
bool readLineOne(FILE *fp, std::string &line, int &nulls)
{
    // An empty first line that is just a newline still returns true with an empty string, which
    // then fails the column check in restoreFileOK. Zero bytes are counted but kept in the string.
    line.clear();
    nulls = 0;
    int c;
    bool any = false;
    while (line.size() < size_t(kLineOneMax) && (c = getc(fp)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (c == '\0')
            ++nulls;
        line.push_back(char(c));
    }
    return any;
}

// The rest of a line after a blank holds the marker; a byte 0 spoils the file.
enum class Rest { Marker, Nothing, Null };

// Consumes the rest of the current line. It stops at the first zero byte with Null, and otherwise
// finds the marker anywhere in that rest.
Rest checkRest(FILE *fp)
{
    std::string rest;
    int c;
    while ((c = getc(fp)) != EOF && c != '\n') {
        if (c == '\0')
            return Rest::Null;
        rest.push_back(char(c));
    }
    return rest.find(RESTORE_FILE_MARKER) != std::string::npos ? Rest::Marker : Rest::Nothing;
}

bool isLineEnd(int c) { return c == '\n' || c == '\r'; }

} // namespace

extern "C" {

// Returns 0 when the file can be restored from. Line one must carry 'V' at index 15. For example,
// "# save/restore V2.02" has 15 characters before the V, and the text after it up to a blank, tab
// or carriage return gives 2.02. Versions below 1.59 pass without further checks. Later ones pass
// only if some blank or zero byte is followed on its line by the marker. A failing fclose turns a
// pass into -1.
int restoreFileOK(const char *name, double *version)
{
    *version = 0;
    FILE *fp = name ? std::fopen(name, "r") : nullptr;
    if (!fp)
        return -1;
    bool ok = false;
    std::string line;
    int nulls = 0;
    readLineOne(fp, line, nulls);
    if (nulls)
        errlogPrintf("restoreFileReadBuff: have %d NULL's in %s\n", nulls, name);
    if (nulls || line.size() < 16 || line[15] != 'V') {
        errlogPrintf("restoreFileOK: %s doesn't seem to have a version number\n", name);
        errlogPrintf("restoreFileOK: starting at column %d of line one `%s'\n", 15,
                     line.c_str());
    } else {
        std::string text = line.substr(16, kVersionTextMax);
        text = text.substr(0, text.find_first_of(" \t\r"));
        *version = std::strtod(text.c_str(), nullptr);
        if (*version < 1.59) {
            errlogPrintf("restoreFileOK: %s is older than V1.6\n", name);
            ok = true;
        } else {
            int c;
            Rest found = Rest::Nothing;
            // A Null result stops the scan at once. Nothing means no marker followed this blank,
            // so the search goes on to the next one.
            while ((c = getc(fp)) != EOF) {
                if (c == ' ' || c == '\0') {
                    found = checkRest(fp);
                    if (found != Rest::Nothing)
                        break;
                }
            }
            ok = found == Rest::Marker;
            if (!ok)
                errlogPrintf("restoreFileOK: %s is version %s, but doesn't contain %s\n", name,
                             text.c_str(), RESTORE_FILE_MARKER);
        }
    }
    if (std::fclose(fp) != 0)
        ok = false;
    return ok ? 0 : -1;
}

// Tries name, nameB, name.next and name.bu in that order, or only "savedata.sav" when name is
// null. It keeps the first candidate that restoreFileOK accepts. *version is left as that check
// set it.
int restoreFileInit(const char *name, restoreFileDef *filep, double *version)
{
    const std::string primary = name ? name : "savedata.sav";
    const char *suffixes[] = {"", "B", ".next", ".bu"};
    const int tries = name ? 4 : 1;
    std::string chosen;
    bool anyThere = false;
    *version = 0;
    for (int i = 0; i < tries; ++i) {
        std::string candidate = primary + suffixes[i];
        anyThere = anyThere || ::access(candidate.c_str(), F_OK) == 0;
        if (restoreFileOK(candidate.c_str(), version) == 0) {
            chosen = candidate;
            break;
        }
        errlogPrintf("restoreFileInit: %s is not suitable to restore\n", candidate.c_str());
    }
    if (chosen.empty()) {
        // Files that are there and fail their checks fail the same way on every retry;
        // files that are not there yet may still come.
        filep->out.refused = anyThere ? 1 : 0;
        errlogPrintf("restoreFileInit: aborting request to restore\n");
        return -1;
    }
    if (chosen != primary)
        errlogPrintf("restoreFileInit: Will restore %s instead\n", chosen.c_str());
    // The length check comes after the choice because a suffix can push a fitting name over the
    // inpFile size.
    if (chosen.size() >= sizeof filep->inpFile) {
        errlogPrintf("restoreFileInit: file name %s is too long\n", chosen.c_str());
        return -1;
    }
    filep->inpFd = std::fopen(chosen.c_str(), "r");
    if (!filep->inpFd) {
        errlogPrintf("restoreFileInit: unable to open file %s because %s\n", chosen.c_str(),
                     std::strerror(errno));
        return -1;
    }
    std::strcpy(filep->inpFile, chosen.c_str());
    return 0;
}

// Gives one line without its newline or a trailing carriage return. It skips blanks and empty
// lines first, so a returned line never starts with a blank. At most len - 1 characters fit.
int restoreFileRead(restoreFileDef *filep, char *buffer, int len)
{
    FILE *fp = filep->inpFd;
    buffer[0] = '\0';
    if (!fp || len < 2)
        return RESTORE_ERROR;
    for (;;) {
        int c;
        do
            c = getc(fp);
        while (c == ' ' || c == '\t' || isLineEnd(c));
        if (c == EOF)
            return RESTORE_DONE;

        int n = 0;
        int nulls = 0;
        bool wordEnded = false;
        bool tooLong = false;
        while (c != EOF && c != '\n') {
            if (c == ' ' || c == '\t')
                wordEnded = true;
            // Example with len 300: a line of 299 characters followed by "\r\n" fits, because the
            // CR at the cut is never stored. Any other character at the cut marks the line too
            // long and drains it to its newline.
            if (n == len - 1) {
                // A carriage return before the line end still fits: it is dropped below.
                int next = c == '\r' ? getc(fp) : 0;
                if (c == '\r' && (next == '\n' || next == EOF))
                    break;
                if (c == '\r')
                    ungetc(next, fp);
                tooLong = true;
                while (c != EOF && c != '\n')
                    c = getc(fp);
                break;
            }
            if (c == '\0')
                ++nulls;
            buffer[n++] = char(c);
            c = getc(fp);
        }
        buffer[n] = '\0';
        // A cut line with no blank before the cut has a channel name that does not fit. A retry
        // would hit the same line, so it is refused.
        if (tooLong && !wordEnded) {
            errlogPrintf("restoreFileRead: buffer of size %d too small\n", len);
            filep->out.refused = 1;
            return RESTORE_ERROR;
        }
        if (n > 0 && buffer[n - 1] == '\r')
            buffer[--n] = '\0';
        if (nulls) {
            errlogPrintf("restoreFileReadBuff: have %d NULL's in %s\n", nulls, filep->inpFile);
            filep->out.refused = 1;
            return RESTORE_ERROR;
        }
        if (!tooLong)
            return RESTORE_OK;
        // Any part of a cut line, its tail above all, could read as a channel of its own:
        // the whole line is passed over.
        restorePassOver(&filep->out, buffer, "restoreFileRead", filep->inpFile, len);
    }
}

void restoreFileExit(restoreFileDef *filep)
{
    if (filep->inpFd)
        std::fclose(filep->inpFd);
    filep->inpFd = nullptr;
}

// A null or empty name means standard output. stdout is flushed first so that text buffered by
// stdio comes out before the raw writes. Any mode other than 'w' or 'a' opens read-only, and new
// files get mode 0644.
int restoreFileOpen(const char *name, const char *mode)
{
    if (!name || !*name) {
        std::fflush(stdout);
        return STDOUT_FILENO;
    }
    int flags = O_RDONLY;
    if (mode && mode[0] == 'w')
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    else if (mode && mode[0] == 'a')
        flags = O_WRONLY | O_CREAT | O_APPEND;
    int fd = ::open(name, flags | O_CLOEXEC, 0644);
    if (fd < 0)
        errlogPrintf("restoreFileOpen: unable to open file %s because %s\n", name,
                     std::strerror(errno));
    return fd;
}

// Standard output and negative descriptors are left open and count as success.
int restoreFileClose(const char *name, int fd)
{
    if (fd < 0 || fd == STDOUT_FILENO)
        return 0;
    if (::close(fd) != 0) {
        errlogPrintf("restoreFileClose: unable to close file %s because %s\n",
                     name ? name : "(standard output)", std::strerror(errno));
        return -1;
    }
    return 0;
}

// Loops over partial writes and retries after EINTR. After an error it returns the bytes already
// written, or -1 if there were none; restoreWrite treats a short count as failure.
int restoreFileWrite(int fd, const char *buffer, int len)
{
    int done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, buffer + done, size_t(len - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return done ? done : -1;
        }
        done += int(n);
    }
    return done;
}

} // extern "C"
