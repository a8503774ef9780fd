// The message ring. One lock guards the ring once it exists; its creation has a lock of its
// own, so two first messages at the same time create it once.
#include "mem_string_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
// Read only when the ring is first created, where it becomes msfBufferSize; changing it later does
// not resize an existing ring.
size_t msfInitialBufferSize = 2097152;
char *msfBuffer = nullptr;
char *msfBufferEnd = nullptr;
size_t msfBufferSize = 0;
// Oldest byte not yet dumped or cleared; the ring is empty when it equals msfTail.
char *msfHead = nullptr;
// Where the next text is copied; the byte here is always set to '\0' after each change.
char *msfTail = nullptr;
epicsMutexId msfLock = nullptr;
}

namespace {

std::mutex creation;

// Returns true once the ring exists. On a failed allocation it frees what it got and returns
// false, so every later message tries the creation again.
bool msfCreate()
{
    std::lock_guard<std::mutex> g(creation);
    if (msfLock)
        return true;
    char *storage = static_cast<char *>(std::malloc(msfInitialBufferSize));
    epicsMutexId lock = storage ? epicsMutexCreate() : nullptr;
    if (!storage || !lock) {
        std::free(storage);
        fprintf(stderr, "MSF: Cannot allocate buffer\n");
        return false;
    }
    msfBuffer = storage;
    msfBufferSize = msfInitialBufferSize;
    msfBufferEnd = storage + msfBufferSize;
    msfHead = msfTail = storage;
    *msfTail = '\0';
    msfLock = lock; // published last: a set lock means a complete ring
    return true;
}

bool msfExists()
{
    std::lock_guard<std::mutex> g(creation);
    return msfLock != nullptr;
}

// Copies [from, to) to f in pieces of at most 100 bytes.
void msfWrite(FILE *f, const char *from, const char *to)
{
    while (from < to) {
        size_t n = std::min<size_t>(100, static_cast<size_t>(to - from));
        fwrite(from, 1, n, f);
        from += n;
    }
}

} // namespace

// Appends text and advances tail, moving head past any bytes the new text overwrote; a null text
// or a ring that cannot be created drops the message.
extern "C" void msfAdd(const char *text, size_t length)
{
    if (!text || !msfCreate())
        return;
    epicsMutexMustLock(msfLock);
    const size_t S = msfBufferSize;
    // One byte always stays free between tail and head, so a longer text keeps only its end: with
    // S = 8 and length 10, text skips 3 bytes and length becomes 7.
    if (length >= S) { // only the newest S - 1 bytes can be held
        text += length - (S - 1);
        length = S - 1;
    }
    char *const E = msfBufferEnd;
    char *const T = msfTail;
    char *const H = msfHead;
    // Strictly less, so the terminator written at the new tail also lies inside the buffer;
    // otherwise the copy is split at the end of the buffer.
    if (T + length < E) {
        std::memcpy(T, text, length);
    } else {
        size_t first = static_cast<size_t>(E - T);
        std::memcpy(T, text, first);
        if (length > first)
            std::memcpy(msfBuffer, text + first, length - first);
    }
    char *N = T + length; // may lie past the end; only compared, then wrapped
    // Head after an overwrite: one byte past the new tail, wrapped at the end.
    auto headAfter = [&](char *tail) {
        char *h = tail + 1;
        return h >= E ? h - S : h;
    };
    // Data lies in [H, T). Example with S = 8, H = 2, T = 6, length 5: N = 11 wraps to tail 3,
    // which reached H, so head becomes 4 and the ring holds the newest 7 bytes.
    if (T >= H) {
        if (N >= E) {
            msfTail = N - S;
            if (msfTail >= H)
                msfHead = headAfter(msfTail);
        } else {
            msfTail = N;
        }
    } else {
        // Data wraps the end; the tail stays behind head only while N < H, otherwise the oldest
        // bytes are dropped.
        if (N < H) {
            msfTail = N;
        } else {
            msfTail = N >= E ? N - S : N;
            msfHead = headAfter(msfTail);
        }
    }
    *msfTail = '\0';
    epicsMutexUnlock(msfLock);
}

extern "C" void msfPrint(const char *format, va_list ap)
{
    // Longer output is cut to 199 characters; strlen gives the length actually stored, since n
    // counts the untruncated output.
    char line[200];
    int n = vsnprintf(line, sizeof line, format, ap);
    if (n < 0)
        return;
    msfAdd(line, std::strlen(line));
}

extern "C" void msfPrintf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    msfPrint(format, ap);
    va_end(ap);
}

// Empties the ring by moving head to tail; does nothing when no message has created it yet.
extern "C" void msfClear(void)
{
    if (!msfExists())
        return;
    epicsMutexMustLock(msfLock);
    msfHead = msfTail;
    epicsMutexUnlock(msfLock);
}

// Writes the held text oldest first, in two pieces when it wraps, ends it with a newline and
// empties the ring; a null f means stdout.
extern "C" void msfDump(FILE *f)
{
    if (!msfExists())
        return;
    if (!f)
        f = stdout;
    epicsMutexMustLock(msfLock);
    if (msfHead != msfTail) {
        if (msfHead < msfTail) {
            msfWrite(f, msfHead, msfTail);
        } else {
            msfWrite(f, msfHead, msfBufferEnd);
            msfWrite(f, msfBuffer, msfTail);
        }
        fputs("\n", f);
        msfHead = msfTail;
    }
    epicsMutexUnlock(msfLock);
    // Flushed after the lock is released, so other writers do not wait on the stream.
    fflush(f);
}
