// The run time of the coupler driver: bringing a coupler up, driver initialisation, and the
// operation thread that batches the records' requests into image exchanges, tests the link
// while idle and brings a lost coupler back.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "dbCommon.h"
#include "dbLock.h"
#include "errlog.h"
#include "recSup.h"

#include "Bx9000_MBT_Common.h"

// Seconds between connection attempts while a coupler is not ready. retryIfDue measures it from
// time_last_try, which Bx9000_Coupler_Init stamps before each connect.
double Bx9000_Reconnect_Interval = 30.0;

namespace {

const unsigned kTimeout = 3;        // seconds, every request of the driver
const double kWait = 0.5;           // seconds, the thread's idle wake
const unsigned kMaxExceptions = 20; // exception replies since the connect before a reset

// Scoped hold on a coupler's mutex. It is taken on construction and released on destruction only
// if still held, so an early unlock() before printing or before calling code that locks again is
// not undone twice. Copying is deleted because two copies would both release.
class CouplerLock {
public:
    explicit CouplerLock(Bx9000_COUPLER *c) : c_(c) { lock(); }
    ~CouplerLock()
    {
        if (held_)
            unlock();
    }
    void lock()
    {
        epicsMutexLock(c_->mutex_lock);
        held_ = true;
    }
    void unlock()
    {
        held_ = false;
        epicsMutexUnlock(c_->mutex_lock);
    }
    CouplerLock(const CouplerLock &) = delete;
    CouplerLock &operator=(const CouplerLock &) = delete;

private:
    Bx9000_COUPLER *c_;
    // Tracks whether this object currently holds the mutex; unlock() clears it before releasing.
    bool held_ = false;
};

const char *nameOf(const Bx9000_COUPLER *c) { return MBT_GetName(c->mbt_link); }

// The record's second pass, under its scan lock, as any asynchronous completion.
void completeRecord(Bx9000_SIGNAL *s)
{
    // The record is reached through the signal's device data. The scan lock keeps this completion
    // from running alongside the record's own processing, and the routine is called through the
    // generic record-support pointer.
    dbCommon *prec = s->pdevdata->precord;
    dbScanLock(prec);
    reinterpret_cast<long (*)(dbCommon *)>(prec->rset->process)(prec);
    dbScanUnlock(prec);
}

// Marks the coupler down and stamps the loss time; handleError calls it with the coupler lock
// held.
void loseCoupler(Bx9000_COUPLER *c)
{
    c->couplerReady = 0;
    epicsTimeGetCurrent(&c->time_lost_conn);
}

// A bit range of one image, widened by each request, then turned into words.
struct Range {
    // start begins at 0xFFFF and end at 0, so a Range that no request widened has end <= start and
    // yields zero words.
    epicsUInt16 start = 0xFFFF;
    epicsUInt16 end = 0;
    // Spans are half-open bit ranges [from, to). Complex requests pass 16 times their word bounds,
    // so both kinds share one bit scale.
    void widen(epicsUInt32 from, epicsUInt32 to)
    {
        start = static_cast<epicsUInt16>(std::min<epicsUInt32>(start, from));
        end = static_cast<epicsUInt16>(std::max<epicsUInt32>(end, to));
    }
    void words(epicsUInt32 total, unsigned short *offset, unsigned short *count) const
    {
        *offset = 0;
        *count = 0;
        // The offset is the word holding start, and the count runs to the word holding bit end -
        // 1, clipped at the image's total words. Start 20 and end 40 give offset 1 and words 1 to
        // 2, count 2; with a total of 2 the count is clipped to 1. A start beyond the image yields
        // nothing.
        if (end > start && start / 16u < total) {
            *offset = static_cast<unsigned short>(start / 16u);
            *count = static_cast<unsigned short>(
                std::min<epicsUInt32>((end - 1u) / 16u - *offset + 1u, total - *offset));
        }
    }
};

// One batch while the coupler is ready; returns the error flag (0, 1 operation, 2 exchange).
int runBatch(Bx9000_COUPLER *c, const std::vector<Bx9000_SIGNAL *> &batch)
{
    // Image reads and writes are served together by one exchange; every other operation runs on
    // its own afterwards.
    std::vector<Bx9000_SIGNAL *> readIn, writeOut, readOut, other;
    Range in, out;
    for (Bx9000_SIGNAL *s : batch) {
        Bx9000_DEVDATA *d = s->pdevdata;
        d->op_done = 0;
        d->err_code = 0;
        const BUSTERM_SIG_DEF *def = d->pbusterm_sig_def;
        // The slot's installed terminal gives its position in the coupler images, and the
        // definition's offsets are added to that position.
        const INSTALLED_BUSTERM &t = c->installedBusTerm[d->slot];
        switch (def->busterm_optype) {
        case BT_OPTYPE_READ_INPUT_CIMG: {
            const epicsUInt32 w = t.complex_in_wordoffset + def->args.cimg_rw.woffset;
            in.widen(16 * w, 16 * (w + def->args.cimg_rw.nwords));
            readIn.push_back(s);
            break;
        }
        case BT_OPTYPE_READ_INPUT_DIMG: {
            const epicsUInt32 b = t.digital_in_bitoffset + def->args.dimg_rw.boffset;
            in.widen(b, b + def->args.dimg_rw.nbits);
            readIn.push_back(s);
            break;
        }
        case BT_OPTYPE_WRITE_OUTPUT_CIMG:
        case BT_OPTYPE_WRITE_OUTPUT_DIMG:
            // The value goes into the local image now; the exchange carries it out.
            if (s->process_fptr(d, s->pextra_arg) != 0) {
                completeRecord(s);
                break;
            }
            if (def->busterm_optype == BT_OPTYPE_WRITE_OUTPUT_CIMG) {
                const epicsUInt32 w = t.complex_out_wordoffset + def->args.cimg_rw.woffset;
                out.widen(16 * w, 16 * (w + def->args.cimg_rw.nwords));
            } else {
                const epicsUInt32 b = t.digital_out_bitoffset + def->args.dimg_rw.boffset;
                out.widen(b, b + def->args.dimg_rw.nbits);
            }
            writeOut.push_back(s);
            break;
        // Output read-backs add nothing to either range; they are served after the exchange from
        // the local output image.
        case BT_OPTYPE_READ_OUTPUT_CIMG:
        case BT_OPTYPE_READ_OUTPUT_DIMG:
            readOut.push_back(s);
            break;
        default:
            other.push_back(s);
            break;
        }
    }

    unsigned short inOffset, inCount, outOffset, outCount;
    in.words(c->total_in_words, &inOffset, &inCount);
    out.words(c->total_out_words, &outOffset, &outCount);
    int result;
    {
        // The exchange runs under the coupler mutex, the same one Bx9000_Dft_ProcFunc takes when
        // it sets a digital output bit. An empty range on both sides sends no request and counts
        // as success.
        CouplerLock lock(c);
        result = Bx9000_MBT_Sync_Both_Image(c->mbt_link, inOffset, inCount, c->inputImage,
                                            outOffset, outCount, c->outputImage, kTimeout);
    }
    // The coupler lock is not held while records are completed under their scan locks.
    int flag = 0;
    if (result == 0) {
        // After a good exchange, input reads copy from the refreshed input image, writes are
        // marked done with no error, and read-backs copy from the local output image.
        for (Bx9000_SIGNAL *s : readIn) {
            s->process_fptr(s->pdevdata, s->pextra_arg);
            completeRecord(s);
        }
        for (Bx9000_SIGNAL *s : writeOut) {
            s->pdevdata->op_done = 1;
            s->pdevdata->err_code = 0;
            completeRecord(s);
        }
        for (Bx9000_SIGNAL *s : readOut) {
            s->process_fptr(s->pdevdata, s->pextra_arg);
            completeRecord(s);
        }
    } else {
        // A failed exchange fails every image request of the batch with BX9000_ERR_EXCHANGE. Flag
        // 2 tells handleError to drop the connection.
        for (auto *list : {&readIn, &writeOut, &readOut})
            for (Bx9000_SIGNAL *s : *list) {
                s->pdevdata->err_code = BX9000_ERR_EXCHANGE;
                s->pdevdata->op_done = 1;
                completeRecord(s);
            }
        flag = 2;
    }
    // A failing other operation sets flag 1 only when the exchange succeeded, so an exchange error
    // is never downgraded.
    for (Bx9000_SIGNAL *s : other) {
        if (s->process_fptr(s->pdevdata, s->pextra_arg) != 0 && flag == 0)
            flag = 1;
        completeRecord(s);
    }
    return flag;
}

void handleError(Bx9000_COUPLER *c, int flag)
{
    CouplerLock lock(c);
    // stat starts as not connected, so a failed status query is treated as a lost link; exceptions
    // counts the exception replies the remote sent.
    int stat = MBT_LINK_NOT_CONNECTED;
    unsigned exceptions = 0;
    MBT_GetLinkStat(c->mbt_link, &stat);
    MBT_GetRemoteErrCnt(c->mbt_link, &exceptions);
    if (stat == MBT_LINK_CONNECTED) {
        // Too many exception replies reset the coupler's communication and drop the link. A
        // connected link is also dropped after an exchange failure. Flag 1 with few exceptions
        // leaves the coupler ready.
        if (exceptions >= kMaxExceptions) {
            Bx9000_MBT_Reset(c->mbt_link, kTimeout);
            MBT_Disconnect(c->mbt_link, 0);
            loseCoupler(c);
        } else if (flag == 2) {
            MBT_Disconnect(c->mbt_link, 0);
            loseCoupler(c);
        }
    } else {
        // A link that is already down only marks the coupler lost; no disconnect is sent.
        loseCoupler(c);
    }
}

void retryIfDue(Bx9000_COUPLER *c)
{
    CouplerLock lock(c);
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    if (epicsTimeDiffInSeconds(&now, &c->time_last_try) >= Bx9000_Reconnect_Interval) {
        // The lock is released first because Bx9000_Coupler_Init takes the same lock itself.
        lock.unlock();
        Bx9000_Coupler_Init(c);
    }
}

// Adapter with the signature that epicsThreadCreate expects.
void operationThread(void *arg) { Bx9000_Operation(static_cast<Bx9000_COUPLER *>(arg)); }

} // namespace

extern "C" {

int Bx9000_Send_Request(Bx9000_SIGNAL *psignal)
{
    // The queue carries the signal pointer itself. TrySend does not block, so a full queue fails
    // the request with -1 at once.
    return epicsMessageQueueTrySend(psignal->pdevdata->pcoupler->msgQ_id, &psignal, sizeof psignal) == 0
               ? 0
               : -1;
}

int Bx9000_Coupler_Init(Bx9000_COUPLER *c)
{
    CouplerLock lock(c);
    // A coupler that is already ready is left as it is, so repeated calls from
    // Bx9000_MBT_EPICS_Init or retryIfDue do nothing further.
    if (c->couplerReady)
        return 0;
    // No connect is tried until the terminated flag is set; the printed hint names the st.cmd call
    // expected to set it.
    if (!c->terminated) {
        lock.unlock();
        printf("Coupler not terminated!\nDid you call Bx9000_Terminal_Add( %s, <slot>, \"KL9010\", 0 ) "
               "in st.cmd?\n",
               nameOf(c));
        return -1;
    }
    lock.unlock();
    printf("Trying to connect to Bx9000 %s ...\n", nameOf(c));
    lock.lock();
    // The attempt is stamped before connecting, so even a failed connect restarts the
    // Bx9000_Reconnect_Interval wait.
    epicsTimeGetCurrent(&c->time_last_try);
    if (MBT_Connect(c->mbt_link, kTimeout) != 0) {
        c->couplerReady = 0;
        lock.unlock();
        printf("Bx9000_Coupler_Init Error: Failed to connect to %s!\n", nameOf(c));
        return -1;
    }
    epicsTimeGetCurrent(&c->time_set_conn);
    // The steps run in order over the new link: read the ID, check the four image sizes against
    // the configured bit counts, then copy the output image. Each failure disconnects, stamps
    // time_lost_conn and leaves couplerReady at 0.
    if (Bx9000_MBT_Read_Cplr_ID(c->mbt_link, c->couplerID, sizeof c->couplerID, kTimeout) != 0) {
        c->couplerReady = 0;
        MBT_Disconnect(c->mbt_link, 0);
        epicsTimeGetCurrent(&c->time_lost_conn);
        lock.unlock();
        printf("Bx9000_Coupler_Init %s Error: Failed to read coupler ID!\n", nameOf(c));
        return -1;
    }
    if (Bx9000_MBT_Verify_Image_Size(c->mbt_link, c->complex_out_bits, c->complex_in_bits,
                                     c->digital_out_bits, c->digital_in_bits, kTimeout) != 0) {
        c->couplerReady = 0;
        MBT_Disconnect(c->mbt_link, 0);
        epicsTimeGetCurrent(&c->time_lost_conn);
        lock.unlock();
        if (Bx9000_DRV_DEBUG)
            printf("Bx9000_Coupler_Init %s Error: Failed to validate I/O processing image size!\n"
                   "Make sure the installed terminals match those added in st.cmd.\n",
                   nameOf(c));
        return -1;
    }
    // Copying the coupler's outputs first matters because exchanges write back whole words.
    // Without it, bits that no record has set would be written as the local image's values rather
    // than the coupler's.
    if (Bx9000_MBT_Read_Output_Image(c->mbt_link, c->outputImage,
                                     static_cast<unsigned short>(c->total_out_words), kTimeout) != 0) {
        // A failure at this step also sends the communication reset before disconnecting.
        Bx9000_MBT_Reset(c->mbt_link, kTimeout);
        c->couplerReady = 0;
        MBT_Disconnect(c->mbt_link, 0);
        epicsTimeGetCurrent(&c->time_lost_conn);
        lock.unlock();
        if (Bx9000_DRV_DEBUG)
            printf("Bx9000_Coupler_Init %s Error: Failed to sync output processing image to local!\n",
                   nameOf(c));
        return -1;
    }
    c->couplerReady = 1;
    lock.unlock();
    printf("Successfully connected to Bx9000 %s!\n", nameOf(c));
    // The watchdog is disabled only after a successful connect, outside the lock.
    MBT_DisableWatchdog(c->mbt_link);
    return 0;
}

long Bx9000_MBT_EPICS_Init(void)
{
    Bx9000_COUPLER *c = Bx9000_First_Coupler();
    if (!c)
        return -1;
    for (; c; c = Bx9000_Next_Coupler(c)) {
        // A failed connect is not fatal here: the thread is still started and retries later.
        Bx9000_Coupler_Init(c);
        CouplerLock lock(c);
        // opthread_id marks a coupler whose thread already exists, so a second call starts no
        // second thread.
        if (c->opthread_id != BX9000_NO_THREAD)
            continue;
        c->opthread_id = epicsThreadCreate(c->opthread_name, epicsThreadPriorityMedium, 0x20000,
                                           operationThread, c);
        // If thread creation fails, the marker is restored, the error is reported and the calling
        // thread is suspended.
        if (!c->opthread_id) {
            c->opthread_id = BX9000_NO_THREAD;
            lock.unlock();
            errlogPrintf("Fatal Error: Failed to create operation thread for Bx9000 %s\n", nameOf(c));
            epicsThreadSuspendSelf();
            return -1;
        }
    }
    return 0;
}

int Bx9000_Operation(Bx9000_COUPLER *c)
{
    if (!c) {
        errlogPrintf("Bx9000_Operation Error: Invalid coupler ptr!\n");
        return -1;
    }
    for (;;) {
        Bx9000_SIGNAL *first = nullptr;
        int flag = 0;
        // Each wait lasts at most kWait. On a timeout with the coupler ready, the link is tested:
        // a pass returns to waiting, and a failure is handled as flag 1.
        if (epicsMessageQueueReceiveWithTimeout(c->msgQ_id, &first, sizeof first, kWait) < 0) {
            if (c->couplerReady) {
                if (Bx9000_MBT_TestLink(c->mbt_link, kTimeout) == 0)
                    continue;
                flag = 1;
            }
        } else {
            std::vector<Bx9000_SIGNAL *> batch{first};
            // Only the requests already pending when the first one arrived join the batch; later
            // ones wait for the next pass. The timeout ends the drain if the queue empties in
            // between.
            const int more = epicsMessageQueuePending(c->msgQ_id);
            for (int i = 0; i < more; i++) {
                Bx9000_SIGNAL *s = nullptr;
                if (epicsMessageQueueReceiveWithTimeout(c->msgQ_id, &s, sizeof s, kWait) < 0)
                    break;
                batch.push_back(s);
            }
            // While the coupler is not ready, every request is completed with BX9000_ERR_NOT_READY
            // without using the link, and the loop falls through to the reconnect check.
            if (!c->couplerReady) {
                for (Bx9000_SIGNAL *s : batch) {
                    s->pdevdata->err_code = BX9000_ERR_NOT_READY;
                    s->pdevdata->op_done = 1;
                    completeRecord(s);
                }
            } else {
                flag = runBatch(c, batch);
                if (flag == 0)
                    continue;
            }
        }
        // After an error the reconnect check is skipped for this pass; handleError may just have
        // marked the coupler lost.
        if (flag) {
            handleError(c, flag);
            continue;
        }
        // Reached after an idle timeout or after a batch refused while not ready.
        if (!c->couplerReady)
            retryIfDue(c);
    }
    return 0;
}

} // extern "C"
