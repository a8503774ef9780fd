// The kernel clock's synchronisation state as the system image's NTP interface reports it: the
// host's own, or what a test or a start-up script set (see <kernelSim.h>). The object's calls
// of ntp_adjtime resolve here, as on the target they resolve against the image.

#include <atomic>
#include <cstring>

#include <sys/syscall.h>
#include <sys/timex.h>
#include <unistd.h>

#include <kernelSim.h>

namespace {

std::atomic<int> clockSync{-1};

} // namespace

extern "C" {

void kernelSimClockSync(int synchronised)
{
    clockSync.store(synchronised < 0 ? -1 : synchronised ? 1 : 0);
}

int ntp_adjtime(struct timex *tx) __THROW
{
    const int sync = clockSync.load();
    if (sync < 0 || tx->modes != 0)
        return int(syscall(SYS_adjtimex, tx));
    // A read: the state set, the rest of the answer as the host gives it.
    const int state = int(syscall(SYS_adjtimex, tx));
    if (state < 0)
        std::memset(tx, 0, sizeof *tx);
    if (sync) {
        tx->status &= ~STA_UNSYNC;
        return TIME_OK;
    }
    tx->status |= STA_UNSYNC;
    return TIME_ERROR;
}

} // extern "C"
