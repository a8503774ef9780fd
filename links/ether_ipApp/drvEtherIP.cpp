// The PLC registry and the scan thread of each PLC: connect, learn the tags' sizes, then run
// every due scan list as combined (MultiRequest) transfers and call the tags' callbacks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "epicsExit.h"
#include "errlog.h"

#include "drvEtherIPPvt.h"

extern "C" {
// Keeps a registry of PLCs, each holding scan lists keyed by period, each holding tags with their
// record callbacks, and runs one scan thread per PLC. drvEtherIP_init must run first, because its
// driver lock marks the registry as usable; drvEtherIP_define_PLC and drvEtherIP_add_tag then fill
// the registry, and drvEtherIP_restart starts the threads. Each thread connects, reads every tag
// once to learn its request and response sizes, then packs as many due tags as fit the
// connection's buffer limit into one MultiRequest, stores the replies and calls the callbacks.
// threadMutex, stopping, wakeups and runningThreads let drvEtherIP_stop wake the sleeping threads
// and wait for them. drvEtherIP_clear frees every PLC without waiting for threads, so
// drvEtherIP_stop has to end them first.
DrvEtherIP_Private drvEtherIP_private = {{nullptr, nullptr}, nullptr};
double drvEtherIP_default_rate = 0.0;
// Seconds a scan thread waits after a failed connect. It is also added to a failed list's schedule
// so that list is not retried at once.
double drvEtherIP_reconnect_delay = 5.0;
}

namespace {

// Passed to EIP_startup on every connect attempt.
constexpr size_t kConnectTimeout = 5000; // ms
// Sleep used when a PLC has no enabled scan list, since no earliest schedule time can then be
// found.
constexpr double kIdleDelay = 0.1;
// A computed sleep longer than this counts as a scheduling error. The list is then made due now
// and the thread sleeps this long instead.
constexpr double kLongestSleep = 60.0;

// The scan threads sleep here so that drvEtherIP_stop can wake and end them. Never
// destroyed: threads may still wait on them while the process exits.
std::mutex &threadMutex = *new std::mutex;
// Waited on by nap() and by drvEtherIP_stop; the threads notify it when they exit, and so do the
// stop and wake calls.
std::condition_variable &threadWake = *new std::condition_variable;
// Set by drvEtherIP_stop and cleared by drvEtherIP_restart; threads only read it, under
// threadMutex.
bool stopping = false;
// A counter rather than a flag. Every nap in progress sees that the value differs from the one it
// captured, so no thread misses a wake and none needs to reset anything.
unsigned long wakeups = 0; // lists made due: sleeping threads look again
// Raised by drvEtherIP_restart before each thread is created and lowered by the thread as it
// exits. drvEtherIP_stop waits for it to reach 0.
int runningThreads = 0;
// Keeps the exit handler to one registration, even when drvEtherIP_clear lets drvEtherIP_init run
// again.
bool exitHandlerInstalled = false;

// Sleeps up to `seconds`; false when the threads are to stop.
bool nap(double seconds)
{
    std::unique_lock<std::mutex> lock(threadMutex);
    // Only wakeups made after this point end the sleep early; earlier ones were already seen by
    // the caller's previous pass.
    const unsigned long seen = wakeups;
    threadWake.wait_for(lock, std::chrono::duration<double>(seconds),
                        [seen] { return stopping || wakeups != seen; });
    return !stopping;
}

bool stopRequested()
{
    std::lock_guard<std::mutex> lock(threadMutex);
    return stopping;
}

// Scoped holder of an EPICS mutex. It tests false when the id is null or locking failed, and then
// it unlocks nothing; callers skip the guarded work in that case.
class Lock {
public:
    explicit Lock(epicsMutexId id) : id_(id), ok_(id && epicsMutexLock(id) == epicsMutexLockOK) {}
    ~Lock()
    {
        if (ok_)
            epicsMutexUnlock(id_);
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    explicit operator bool() const { return ok_; }

private:
    epicsMutexId id_;
    bool ok_;
};

// Returns a heap copy, or nullptr when EIP_strdup fails. text must not be null, because strlen is
// taken first.
char *copyText(const char *text)
{
    char *copy = nullptr;
    if (!EIP_strdup(&copy, text, std::strlen(text)))
        return nullptr;
    return copy;
}

// Calls the tag's callbacks in registration order; a callback may remove its own entry.
void call_callbacks(TagInfo *info)
{
    TagCallback *cb = DLL_first(TagCallback, &info->callbacks);
    while (cb) {
        // The next entry is fetched before the call, so a callback that unlinks and frees its own
        // entry does not break the walk.
        TagCallback *next = DLL_next(TagCallback, cb);
        cb->callback(cb->arg);
        cb = next;
    }
}

// Element size of the tag's stored type; 0 when it has none (structures, strings).
size_t element_size(const TagInfo *info)
{
    if (!info->data || info->data_size < 2)
        return 0;
    CN_UINT type;
    unpack_UINT(info->data, &type);
    return CIP_Type_size(type);
}

// Whether the next transfer writes the tag: asked for, with learned write sizes and stored
// data that holds every element. Counting and placing both follow the flag this sets.
// Data lock held.
bool decide_write(TagInfo *info)
{
    size_t el = element_size(info);
    // Example: 10 elements of a type whose element size is 4 need data_size of at least 2 + 10 * 4
    // = 42, so 41 bytes leave the tag reading this pass even when do_write is set.
    info->is_writing = info->do_write && info->cip_w_request_size > 0 && el > 0 &&
                       info->data_size >= 2 + info->elements * el;
    return info->is_writing;
}

// Finds a PLC by exact name. With create, it appends a zeroed PLC, whose null ip_addr and zero
// socket mean it is not connected yet. Callers hold the driver lock, and on any allocation failure
// nothing is left linked.
PLC *get_PLC(const char *name, bool create)
{
    for (PLC *plc = DLL_first(PLC, &drvEtherIP_private.PLCs); plc; plc = DLL_next(PLC, plc))
        if (std::strcmp(plc->name, name) == 0)
            return plc;
    if (!create)
        return nullptr;
    PLC *plc = static_cast<PLC *>(std::calloc(1, sizeof(PLC)));
    if (!plc) {
        EIP_printf(0, "new_PLC (%s): Cannot allocate PLC\n", name);
        return nullptr;
    }
    plc->name = copyText(name);
    plc->lock = epicsMutexCreate();
    if (!plc->name || !plc->lock) {
        EIP_printf(0, "new_PLC (%s): Cannot create mutex\n", name);
        if (plc->lock)
            epicsMutexDestroy(plc->lock);
        std::free(plc->name);
        std::free(plc);
        return nullptr;
    }
    DLL_init(&plc->scanlists);
    DLL_append(&drvEtherIP_private.PLCs, &plc->node);
    return plc;
}

// Lists are matched by exact equality of the period double. A new list is enabled with a zero
// scheduled time, so it is due on its scan thread's first pass.
ScanList *get_PLC_ScanList(PLC *plc, double period, bool create)
{
    for (ScanList *list = DLL_first(ScanList, &plc->scanlists); list;
         list = DLL_next(ScanList, list))
        if (list->period == period)
            return list;
    if (!create)
        return nullptr;
    ScanList *list = static_cast<ScanList *>(std::calloc(1, sizeof(ScanList)));
    if (!list)
        return nullptr;
    list->plc = plc;
    list->period = period;
    DLL_init(&list->taginfos);
    reset_ScanList(list);
    DLL_append(&plc->scanlists, &list->node);
    return list;
}

// Returns a tag with no data and zero transfer sizes, so scans skip it until the next connect
// learns its sizes. Every failure frees what was already built.
TagInfo *new_TagInfo(const char *string_tag, size_t elements)
{
    TagInfo *info = static_cast<TagInfo *>(std::calloc(1, sizeof(TagInfo)));
    if (!info)
        return nullptr;
    info->string_tag = copyText(string_tag);
    if (!info->string_tag) {
        std::free(info);
        return nullptr;
    }
    info->tag = EIP_parse_tag(string_tag);
    if (!info->tag) {
        EIP_printf(2, "new_TagInfo: failed to parse tag '%s'\n", string_tag);
        std::free(info->string_tag);
        std::free(info);
        return nullptr;
    }
    info->elements = elements;
    info->data_lock = epicsMutexCreate();
    if (!info->data_lock) {
        EIP_printf(0, "new_TagInfo (%s): Cannot create data lock\n", string_tag);
        EIP_free_ParsedTag(info->tag);
        std::free(info->string_tag);
        std::free(info);
        return nullptr;
    }
    DLL_init(&info->callbacks);
    return info;
}

// Searches every list of the PLC and stops at the first name match. drvEtherIP_add_tag moves a tag
// instead of duplicating it, so a name sits in at most one list.
bool find_PLC_tag(PLC *plc, const char *string_tag, ScanList **list, TagInfo **info)
{
    for (ScanList *l = DLL_first(ScanList, &plc->scanlists); l; l = DLL_next(ScanList, l))
        for (TagInfo *i = DLL_first(TagInfo, &l->taginfos); i; i = DLL_next(TagInfo, i))
            if (std::strcmp(i->string_tag, string_tag) == 0) {
                *list = l;
                *info = i;
                return true;
            }
    return false;
}

// Frees the callbacks, the parsed tag, the lock and the data. It does not unlink the tag from its
// scan list; the caller does that first.
void free_TagInfo(TagInfo *info)
{
    while (TagCallback *cb = DLL_first(TagCallback, &info->callbacks)) {
        DLL_unlink(&info->callbacks, &cb->node);
        std::free(cb);
    }
    EIP_free_ParsedTag(info->tag);
    epicsMutexDestroy(info->data_lock);
    std::free(info->data);
    std::free(info->string_tag);
    std::free(info);
}

// Sets every tag invalid and tells its records. PLC lock held.
void invalidate_PLC_tags(PLC *plc)
{
    // Called by disconnect_PLC. Clearing valid_data_size tells each record its value is stale, and
    // the callbacks run after the data lock is released.
    for (ScanList *list = DLL_first(ScanList, &plc->scanlists); list;
         list = DLL_next(ScanList, list))
        for (TagInfo *info = DLL_first(TagInfo, &list->taginfos); info;
             info = DLL_next(TagInfo, info)) {
            {
                Lock data(info->data_lock);
                // A tag whose lock fails is neither invalidated nor reported.
                if (!data)
                    continue;
                info->valid_data_size = 0;
                // A write that went out unconfirmed is sent again after the reconnect.
                if (info->is_writing) {
                    info->is_writing = false;
                    info->do_write = true;
                }
            }
            call_callbacks(info);
        }
}

// A nonzero socket counts as connected. A fresh connection relearns every tag's sizes, and if that
// fails the link is dropped so the next call starts over. The caller holds the PLC lock.
bool assert_PLC_connect(PLC *plc)
{
    if (plc->connection.sock)
        return true;
    if (!EIP_startup(&plc->connection, plc->ip_addr, ETHERIP_PORT, plc->slot, kConnectTimeout)) {
        errlogPrintf("EIP connection failed for %s:%d\n", plc->ip_addr, ETHERIP_PORT);
        return false;
    }
    if (!complete_PLC_ScanList_TagInfos(plc)) {
        errlogPrintf("EIP error during scan list completion for %s:%d\n", plc->ip_addr,
                     ETHERIP_PORT);
        disconnect_PLC(plc);
        return false;
    }
    return true;
}

// Places the tag that starts the batch and alone exceeds the limit out of this pass: it is
// invalidated, so its records alarm, and the tags after it are still transferred. Said once
// per tag and limit, not on every pass.
void skip_oversized(TagInfo *info, size_t limit, size_t req, size_t resp)
{
    // oversize_told holds the limit last reported for this tag. determine_MultiRequest_count sets
    // it back to 0 whenever the tag fits, so a later overflow is reported again.
    if (info->oversize_told != limit) {
        info->oversize_told = limit;
        EIP_printf(2, "Tag '%s' exceeds buffer limit of %lu bytes,\n", info->string_tag,
                   (unsigned long)limit);
        EIP_printf(3, " Request   size: %10lu bytes\n", (unsigned long)req);
        EIP_printf(3, " Response  size: %10lu bytes\n", (unsigned long)resp);
        EIP_printf(3, " Total  request: %10lu bytes\n",
                   (unsigned long)CIP_MultiRequest_size(1, req));
        EIP_printf(3, " Total response: %10lu bytes\n",
                   (unsigned long)CIP_MultiResponse_size(1, resp));
    }
    {
        Lock data(info->data_lock);
        if (data) {
            // Invalidation happens every pass the tag stays oversized, so its records keep
            // alarming.
            info->valid_data_size = 0;
            // A write that can never fit is dropped: its records see the failure.
            if (info->is_writing) {
                info->is_writing = false;
                info->do_write = false;
            }
        }
    }
    call_callbacks(info);
}

enum class Count { ok, lock_failed };

// Counts from `first` the tags that fit one combined transfer. `oversized` is set to the
// first tag when that one alone does not fit.
Count determine_MultiRequest_count(size_t limit, TagInfo *first, size_t *count,
                                   size_t *requests_size, size_t *responses_size,
                                   TagInfo **oversized, size_t *over_req, size_t *over_resp)
{
    EIP_printf(8, "EIP determine_MultiRequest_count, limit %lu\n", (unsigned long)limit);
    // Tags never learned, with a read request size of 0, are passed over and not counted;
    // process_ScanList walks with next_transferable so its count lines up.
    size_t n = 0, requests = 0, responses = 0;
    *oversized = nullptr;
    for (TagInfo *info = first; info; info = DLL_next(TagInfo, info)) {
        if (info->cip_r_request_size == 0)
            continue;
        size_t req, resp;
        bool writing;
        {
            Lock data(info->data_lock);
            if (!data) {
                EIP_printf(1, "EIP determine_MultiRequest_count cannot lock %s\n",
                           info->string_tag);
                return Count::lock_failed;
            }
            // The write decision is taken here, under the data lock, and packing and reply
            // handling later follow is_writing as set here.
            writing = decide_write(info);
            req = writing ? info->cip_w_request_size : info->cip_r_request_size;
            resp = writing ? info->cip_w_response_size : info->cip_r_response_size;
        }
        EIP_printf(8, "tag %lu '%s' (%s): %lu, %lu ?\n", (unsigned long)n, info->string_tag,
                   writing ? "write" : "read", (unsigned long)req, (unsigned long)resp);
        size_t total_req = CIP_MultiRequest_size(n + 1, requests + req);
        size_t total_resp = CIP_MultiResponse_size(n + 1, responses + resp);
        // Example: if a first tag fits and adding a second pushes either total past the limit,
        // count is 1 and the second tag starts the next batch. If the first tag alone is too big,
        // count is 0 and it is returned in *oversized.
        if (total_req > limit || total_resp > limit) {
            EIP_printf(8, "reached buffer limit at req/resp: %lu, %lu\n",
                       (unsigned long)total_req, (unsigned long)total_resp);
            if (n == 0) {
                *oversized = info;
                *over_req = req;
                *over_resp = resp;
            } else {
                // Not in this batch: the next count decides again.
                Lock data(info->data_lock);
                info->is_writing = false;
            }
            break;
        }
        // A tag that fits is no longer oversized, so a future overflow is logged afresh.
        info->oversize_told = 0;
        ++n;
        requests += req;
        responses += resp;
        if (!DLL_next(TagInfo, info))
            EIP_printf(8, "End of list, total req/resp: %lu, %lu\n",
                       (unsigned long)total_req, (unsigned long)total_resp);
    }
    *count = n;
    *requests_size = requests;
    *responses_size = responses;
    return Count::ok;
}

// Returns the first tag from info on whose read size is known, or nullptr at the end of the list.
TagInfo *next_transferable(TagInfo *info)
{
    while (info && info->cip_r_request_size == 0)
        info = DLL_next(TagInfo, info);
    return info;
}

} // namespace

extern "C" void DLL_init(DL_List *list) { list->first = list->last = nullptr; }

// Links node at the tail; the node must not already be in any list.
extern "C" void DLL_append(DL_List *list, DLL_Node *node)
{
    node->next = nullptr;
    node->prev = list->last;
    if (list->last)
        list->last->next = node;
    else
        list->first = node;
    list->last = node;
}

// The node must belong to list. Its neighbours, or the list ends when it is first or last, are
// relinked, and its own links are cleared.
extern "C" void DLL_unlink(DL_List *list, DLL_Node *node)
{
    if (node->prev)
        node->prev->next = node->next;
    else
        list->first = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->last = node->prev;
    node->prev = node->next = nullptr;
}

extern "C" void EIP_format_time(const epicsTimeStamp *stamp, char *buffer, size_t size)
{
    // A formatting failure leaves an empty string, except when size is 0 and nothing may be
    // written. %04f gives four digits of fractional seconds.
    if (epicsTimeToStrftime(buffer, size, "%Y/%m/%d %H:%M:%S.%04f", stamp) == 0 && size)
        buffer[0] = '\0';
}

// A zero scheduled_time makes the list due on the next pass. min_scan_time of 0 means no scan has
// been timed yet, and the scan thread replaces it with the first measured time.
extern "C" void reset_ScanList(ScanList *list)
{
    list->enabled = true;
    list->list_errors = 0;
    list->sched_errors = 0;
    list->scan_time = epicsTimeStamp{0, 0};
    list->scheduled_time = epicsTimeStamp{0, 0};
    list->min_scan_time = 0.0;
    list->max_scan_time = 0.0;
    list->last_scan_time = 0.0;
}

extern "C" int drvEtherIP_running(void)
{
    std::lock_guard<std::mutex> lock(threadMutex);
    return runningThreads;
}

// Makes every sleeping scan thread return from nap and rescan its lists at once.
extern "C" void drvEtherIP_wake_threads(void)
{
    std::lock_guard<std::mutex> lock(threadMutex);
    ++wakeups;
    threadWake.notify_all();
}

extern "C" void drvEtherIP_init(void)
{
    // A non-null driver lock is what marks the driver as initialised; drvEtherIP_clear nulls it,
    // which lets init run again.
    if (drvEtherIP_private.lock) {
        EIP_printf(0, "drvEtherIP_init called more than once!\n");
        return;
    }
    drvEtherIP_private.lock = epicsMutexCreate();
    if (!drvEtherIP_private.lock) {
        EIP_printf(0, "drvEtherIP_init cannot create mutex!\n");
        return;
    }
    DLL_init(&drvEtherIP_private.PLCs);
    if (!exitHandlerInstalled) {
        exitHandlerInstalled = true;
        // Exit stops the threads and closes the connections, but frees nothing.
        epicsAtExit([](void *) { drvEtherIP_stop(); }, nullptr);
    }
    drvEtherIP_Register();
}

// Creates the PLC or updates an existing one. A changed address or slot is used at the next
// connect; a live connection is kept.
extern "C" eip_bool drvEtherIP_define_PLC(const char *PLC_name, const char *ip_addr, int slot)
{
    if (!PLC_name || !*PLC_name || !ip_addr || !*ip_addr) {
        errlogPrintf("drvEtherIP_define_PLC: needs a PLC name and an IP address\n");
        return false;
    }
    if (!drvEtherIP_private.lock) {
        errlogPrintf("drvEtherIP_define_PLC (%s): call drvEtherIP_init first\n", PLC_name);
        return false;
    }
    // Lock order is the driver lock before any PLC lock, the same order drvEtherIP_restart uses.
    Lock driver(drvEtherIP_private.lock);
    PLC *plc = get_PLC(PLC_name, true);
    if (!plc)
        return false;
    Lock lock(plc->lock);
    char *addr = copyText(ip_addr);
    if (!addr)
        return false;
    // The old address is freed only after the new copy succeeded, so a failed copy leaves the
    // previous definition intact.
    std::free(plc->ip_addr);
    plc->ip_addr = addr;
    plc->slot = slot;
    return true;
}

extern "C" PLC *drvEtherIP_find_PLC(const char *PLC_name)
{
    if (!drvEtherIP_private.lock || !PLC_name)
        return nullptr;
    Lock driver(drvEtherIP_private.lock);
    return get_PLC(PLC_name, false);
}

// Returns the one TagInfo shared by every record naming this tag on this PLC. It creates the tag
// and its list on first use.
extern "C" TagInfo *drvEtherIP_add_tag(PLC *plc, double period, const char *string_tag,
                                       size_t elements)
{
    if (!plc || !string_tag)
        return nullptr;
    Lock lock(plc->lock);
    ScanList *list = nullptr;
    TagInfo *info = nullptr;
    if (find_PLC_tag(plc, string_tag, &list, &info)) {
        // A tag only moves to a faster list, never a slower one. Example: on a 1.0 s list, a
        // request at 0.5 moves it to a 0.5 s list, while a request at 2.0 leaves it where it is.
        // The old list stays even if it is now empty.
        if (list->period > period) {
            ScanList *faster = get_PLC_ScanList(plc, period, true);
            if (!faster) {
                EIP_printf(2, "drvEtherIP: cannot create list at %g secsfor tag '%s'\n", period,
                           string_tag);
                return nullptr;
            }
            DLL_unlink(&list->taginfos, &info->node);
            info->scanlist = nullptr;
            DLL_append(&faster->taginfos, &info->node);
            info->scanlist = faster;
        }
        Lock data(info->data_lock);
        // The element count only grows, so the largest request is read. The transfer sizes still
        // reflect the old count until the next connect relearns them.
        if (elements > info->elements)
            info->elements = elements;
        return info;
    }
    list = get_PLC_ScanList(plc, period, true);
    if (!list) {
        EIP_printf(2, "drvEtherIP: cannot create list at %g secsfor tag '%s'\n", period,
                   string_tag);
        return nullptr;
    }
    info = new_TagInfo(string_tag, elements);
    if (!info)
        return nullptr;
    DLL_append(&list->taginfos, &info->node);
    info->scanlist = list;
    return info;
}

// A repeated function and argument pair is ignored. The PLC lock guards the list, because the scan
// thread walks it while holding that lock.
extern "C" void drvEtherIP_add_callback(PLC *plc, TagInfo *info, EIPCallback callback, void *arg)
{
    if (!plc || !info || !callback)
        return;
    Lock lock(plc->lock);
    for (TagCallback *cb = DLL_first(TagCallback, &info->callbacks); cb;
         cb = DLL_next(TagCallback, cb))
        if (cb->callback == callback && cb->arg == arg)
            return;
    TagCallback *cb = static_cast<TagCallback *>(std::calloc(1, sizeof(TagCallback)));
    if (!cb) {
        EIP_printf(0, "drvEtherIP_add_callback (%s): cannot allocate callback\n",
                   info->string_tag);
        return;
    }
    cb->callback = callback;
    cb->arg = arg;
    DLL_append(&info->callbacks, &cb->node);
}

// Removes the first matching entry; a pair that is not registered is ignored.
extern "C" void drvEtherIP_remove_callback(PLC *plc, TagInfo *info, EIPCallback callback,
                                           void *arg)
{
    if (!plc || !info)
        return;
    Lock lock(plc->lock);
    for (TagCallback *cb = DLL_first(TagCallback, &info->callbacks); cb;
         cb = DLL_next(TagCallback, cb))
        if (cb->callback == callback && cb->arg == arg) {
            DLL_unlink(&info->callbacks, &cb->node);
            std::free(cb);
            return;
        }
}

extern "C" void disconnect_PLC(PLC *plc)
{
    // No-op while not connected. Otherwise every tag is invalidated and its records are told.
    if (!plc->connection.sock)
        return;
    EIP_shutdown(&plc->connection);
    invalidate_PLC_tags(plc);
}

extern "C" eip_bool complete_PLC_ScanList_TagInfos(PLC *plc)
{
    // Reads each tag once with its current element count, to learn the request and response sizes
    // a MultiRequest entry will need. The data read here is not stored.
    EIPConnection *c = &plc->connection;
    unsigned long tried = 0, got = 0;
    EIP_printf(5, "complete_PLC_ScanList_TagInfos PLC '%s':\n", plc->name);
    for (ScanList *list = DLL_first(ScanList, &plc->scanlists); list;
         list = DLL_next(ScanList, list)) {
        EIP_printf(5, "- Scanlist %.2f\n", list->period);
        for (TagInfo *info = DLL_first(TagInfo, &list->taginfos); info;
             info = DLL_next(TagInfo, info)) {
            size_t elements;
            {
                Lock data(info->data_lock);
                if (!data) {
                    EIP_printf(1, "EIP complete_PLC_ScanList_TagInfos cannot lock %s\n",
                               info->string_tag);
                    continue;
                }
                // Only the count is copied under the lock, so records can use the data lock during
                // the network read.
                elements = info->elements;
            }
            ++tried;
            size_t data_size = 0, m = 0, r = 0;
            const CN_USINT *data = EIP_read_tag(c, info->tag, elements, &data_size, &m, &r);
            Lock lock(info->data_lock);
            if (!data) {
                EIP_printf(3, "tag '%s': Cannot read!\n", info->string_tag);
                // Zero sizes take the tag out of every scan until the next successful completion.
                info->cip_r_request_size = info->cip_r_response_size = 0;
                info->cip_w_request_size = info->cip_w_response_size = 0;
                continue;
            }
            ++got;
            info->cip_r_request_size = m;
            info->cip_r_response_size = r;
            EIP_printf(5, "  tag '%s': req %d, resp %d bytes\n", info->string_tag, (int)m,
                       (int)r);
            // A write carries the type and data the read reply brought; its reply is bare.
            CN_UINT type = 0;
            if (data_size >= 2)
                unpack_UINT(data, &type);
            // Writes are sized only when the reply carried more than its 4 header bytes and the
            // type has a fixed element size. Structures and strings therefore are never written by
            // scans.
            if (r > 4 && CIP_Type_size(type) > 0) {
                info->cip_w_request_size = CIP_WriteData_size(info->tag, type, elements);
                info->cip_w_response_size = 4;
            } else {
                info->cip_w_request_size = info->cip_w_response_size = 0;
            }
        }
    }
    EIP_printf(5, "complete_PLC_ScanList_TagInfos PLC '%s': tried %lu tags, got %lu tags\n",
               plc->name, tried, got);
    // Fails only when tags exist and none could be read. Example: 3 tags tried, 0 read, gives
    // false and the connect is undone; 0 tried gives true.
    return got > 0 || tried == 0;
}

// Transfers the list in batches until every tag is handled. Any false return makes the scan thread
// disconnect, which invalidates every tag on the PLC.
extern "C" eip_bool process_ScanList(EIPConnection *c, ScanList *list)
{
    EIP_printf(10, "EIP process_ScanList %g s\n", list->period);
    const size_t limit = c->transfer_buffer_limit;
    TagInfo *info = DLL_first(TagInfo, &list->taginfos);
    while ((info = next_transferable(info))) {
        size_t count = 0, requests = 0, responses = 0, over_req = 0, over_resp = 0;
        TagInfo *oversized = nullptr;
        if (determine_MultiRequest_count(limit, info, &count, &requests, &responses, &oversized,
                                         &over_req, &over_resp) != Count::ok)
            return false;
        EIP_printf(10, "EIP process_ScanList %lu items\n", (unsigned long)count);
        // A count of 0 with no oversized tag means nothing transferable is left; an oversized tag
        // is reported and scanning resumes after it.
        if (count == 0) {
            if (!oversized)
                return true;
            skip_oversized(oversized, limit, over_req, over_resp);
            info = DLL_next(TagInfo, oversized);
            continue;
        }

        const size_t multi_size = CIP_MultiRequest_size(count, requests);
        // The MultiRequest is wrapped in an Unconnected Send inside a SendRRData encapsulation,
        // and each layer is sized from the one inside it.
        CN_USINT *p = EIP_make_SendRRData(c, CM_Unconnected_Send_size(multi_size));
        if (!p)
            return false;
        p = make_CM_Unconnected_Send(p, multi_size, c->slot);
        EIP_printf(10, " ------------------- New Request ------------\n");
        if (!p || !prepare_CIP_MultiRequest(p, count))
            return false;
        TagInfo *batch_end = info;
        {
            size_t i = 0;
            // Walks with next_transferable so the tags packed are exactly the count tags that
            // determine_MultiRequest_count measured.
            for (TagInfo *t = info; i < count; t = DLL_next(TagInfo, t)) {
                t = next_transferable(t);
                if (!t)
                    return false;
                EIP_printf(10, "Request #%d (%s):\n", (int)i, t->string_tag);
                if (t->is_writing) {
                    CN_USINT *item = CIP_MultiRequest_item(p, i, t->cip_w_request_size);
                    if (!item)
                        return false;
                    Lock data(t->data_lock);
                    if (!data) {
                        EIP_printf(1, "EIP process_ScanList '%s': no data lock (write)\n",
                                   t->string_tag);
                        return false;
                    }
                    CN_UINT type;
                    unpack_UINT(t->data, &type);
                    // The data past its 2-byte type code is sent as the value, along with that
                    // type.
                    if (!make_CIP_WriteData(item, t->tag, type, t->elements, t->data + 2))
                        return false;
                    // Cleared once the request is built. If device support sets it again before
                    // the reply, the read branch below sees that and keeps the new value.
                    t->do_write = false;
                } else {
                    CN_USINT *item = CIP_MultiRequest_item(p, i, t->cip_r_request_size);
                    if (!item || !make_CIP_ReadData(item, t->tag, t->elements))
                        return false;
                }
                ++i;
                // The next batch starts after the last tag packed.
                batch_end = DLL_next(TagInfo, t);
            }
        }

        epicsTimeStamp start, end;
        epicsTimeGetCurrent(&start);
        if (!EIP_send_connection_buffer(c))
            return false;
        if (!EIP_read_connection_buffer(c)) {
            EIP_printf(2, "EIP process_ScanList: No response\n");
            return false;
        }
        epicsTimeGetCurrent(&end);
        // The send and receive time of the whole batch, stored on each tag in it.
        const double transfer_time = epicsTimeDiffInSeconds(&end, &start);
        EncapsulationRRData rr;
        const CN_USINT *reply = EIP_unpack_RRData(c->buffer, &rr);
        const size_t reply_size = reply ? rr.data_length : 0;
        if (!reply || !check_CIP_MultiRequest_Response(reply, reply_size)) {
            EIP_printf(2, "EIP process_ScanList: Error in response\n");
            size_t i = 0;
            for (TagInfo *t = next_transferable(info); t && i < count;
                 t = next_transferable(DLL_next(TagInfo, t)), ++i)
                EIP_printf(2, "Tag %i: '%s'\n", (int)i, t->string_tag);
            if (reply && EIP_verbosity > 1)
                dump_CIP_MultiRequest_Response_Error(reply, reply_size);
            return false;
        }

        size_t i = 0;
        // Follows the same walk as the packing loop, so reply i belongs to the same tag as request
        // i.
        for (TagInfo *t = next_transferable(info); t && i < count;
             t = next_transferable(DLL_next(TagInfo, t)), ++i) {
            t->transfer_time = transfer_time;
            size_t sub_size = 0;
            const CN_USINT *sub = get_CIP_MultiRequest_Response(reply, reply_size, i, &sub_size);
            if (!sub)
                return false;
            if (EIP_verbosity > 9) {
                EIP_printf(10, "Response #%d (%s):\n", (int)i, t->string_tag);
                EIP_dump_raw_MR_Response(sub, sub_size);
            }
            {
                Lock data(t->data_lock);
                if (!data) {
                    EIP_printf(1, "EIP process_ScanList '%s': no data lock (receive)\n",
                               t->string_tag);
                    return false;
                }
                if (t->is_writing) {
                    if (!check_CIP_WriteData_Response(sub, sub_size)) {
                        EIP_printf(0, "EIP: CIPWrite failed for '%s'\n", t->string_tag);
                        // A failed write only invalidates the data. do_write was already cleared,
                        // so the value is not sent again.
                        t->valid_data_size = 0;
                    }
                    t->is_writing = false;
                } else if (t->do_write) {
                    EIP_printf(8,
                               "EIP '%s': Device support requested write in middle of read "
                               "cycle.\n",
                               t->string_tag);
                } else {
                    size_t data_size = 0;
                    const CN_USINT *data = check_CIP_ReadData_Response(sub, sub_size, &data_size);
                    if (data && data_size > 0 && EIP_check_typed_data(data, data_size) &&
                        EIP_reserve_buffer(reinterpret_cast<void **>(&t->data), &t->data_size,
                                           data_size)) {
                        std::memcpy(t->data, data, data_size);
                        t->valid_data_size = data_size;
                        if (EIP_verbosity > 9) {
                            size_t el = element_size(t);
                            if (el) {
                                EIP_printf(10, "Data (%d elements): \n",
                                           (int)((data_size - 2) / el));
                                dump_raw_CIP_data(t->data, (data_size - 2) / el);
                            } else {
                                EIP_printf(10, "Unknown Data type 0x%02X\n", t->data[0]);
                            }
                        }
                    } else {
                        // A bad or unstorable reply marks the data invalid but keeps the scan
                        // going.
                        t->valid_data_size = 0;
                    }
                }
            }
            // Every tag in the batch, read or written, reports after its data lock is released.
            call_callbacks(t);
        }
        info = batch_end;
    }
    return true;
}

namespace {

// Loops until stopping is set. Each pass holds the PLC lock while it connects and scans due lists,
// then sleeps without the lock until the earliest enabled list is due.
void PLC_scan_task(void *arg)
{
    PLC *plc = static_cast<PLC *>(arg);
    for (;;) {
        if (stopRequested())
            break;
        if (epicsMutexLock(plc->lock) != epicsMutexLockOK) {
            EIP_printf(1, "drvEtherIP scan task for PLC '%s' cannot take plc->lock\n", plc->name);
            break;
        }
        if (!assert_PLC_connect(plc)) {
            epicsMutexUnlock(plc->lock);
            EIP_printf(2, "drvEtherIP: PLC '%s' is disconnected\n", plc->name);
            // A failed connect is retried after the reconnect delay, unless a stop ends the wait.
            if (!nap(drvEtherIP_reconnect_delay))
                break;
            continue;
        }
        EIP_printf(10, "drvEtherIP scan PLC '%s'\n", plc->name);
        epicsTimeStamp now;
        epicsTimeGetCurrent(&now);
        ScanList *next_list = nullptr;
        epicsTimeStamp next_time = {0, 0};
        bool failed = false;
        for (ScanList *list = DLL_first(ScanList, &plc->scanlists); list;
             list = DLL_next(ScanList, list)) {
            if (!list->enabled)
                continue;
            // A list is due when its scheduled time is not after the time taken at the start of
            // the pass.
            if (!epicsTimeGreaterThan(&list->scheduled_time, &now)) {
                epicsTimeGetCurrent(&list->scan_time);
                const bool ok = process_ScanList(&plc->connection, list);
                epicsTimeStamp end;
                epicsTimeGetCurrent(&end);
                list->last_scan_time = epicsTimeDiffInSeconds(&end, &list->scan_time);
                if (list->last_scan_time > list->max_scan_time)
                    list->max_scan_time = list->last_scan_time;
                if (list->last_scan_time < list->min_scan_time || list->min_scan_time == 0.0)
                    list->min_scan_time = list->last_scan_time;
                if (!ok) {
                    // A failed list waits the reconnect delay. failed sends the loop straight back
                    // to reconnect, and lists after this one wait for the next pass.
                    list->scheduled_time = end;
                    epicsTimeAddSeconds(&list->scheduled_time, drvEtherIP_reconnect_delay);
                    ++list->list_errors;
                    ++plc->plc_errors;
                    disconnect_PLC(plc);
                    failed = true;
                    break;
                }
                list->scheduled_time = list->scan_time;
                // The next run is counted from the start of this scan, so the period holds however
                // long the scan took. Example: period 1.0, start at 10.0 and a 0.3 s scan give a
                // next run at 11.0.
                epicsTimeAddSeconds(&list->scheduled_time, list->period);
            }
            // Disabled lists are skipped above, so they never set the sleep.
            if (!next_list || epicsTimeLessThan(&list->scheduled_time, &next_time)) {
                next_time = list->scheduled_time;
                next_list = list;
            }
        }
        epicsMutexUnlock(plc->lock);
        if (failed)
            continue;

        double delay = kIdleDelay;
        if (next_list) {
            epicsTimeStamp current;
            epicsTimeGetCurrent(&current);
            delay = epicsTimeDiffInSeconds(&next_time, &current);
            if (delay > kLongestSleep) {
                char scan[40], cur[40], next[40];
                EIP_format_time(&next_list->scan_time, scan, sizeof scan);
                EIP_format_time(&current, cur, sizeof cur);
                EIP_format_time(&next_time, next, sizeof next);
                printf("Scanlist %g secs has scheduling problem, delay = %g sec\n",
                       next_list->period, delay);
                printf("  'Scan time'    : %s\n", scan);
                printf("  'Current time' : %s\n", cur);
                printf("  'Next    time' : %s\n", next);
                fflush(stdout);
                epicsMutexLock(plc->lock);
                // Making the list due now, then sleeping the 60 s cap, means the next pass scans
                // it and reschedules it from that scan.
                next_list->scheduled_time = current;
                ++next_list->sched_errors;
                epicsMutexUnlock(plc->lock);
                delay = kLongestSleep;
            }
        }
        // Overdue by less than one sleep quantum rescans quietly. Example: with a quantum of 0.01,
        // a delay of -0.005 is not counted, while -0.02 increments slow_scans.
        if (delay > 0.0) {
            if (!nap(delay))
                break;
        } else if (delay <= -epicsThreadSleepQuantum()) {
            EIP_printf(8, "drvEtherIP scan task slow, %g sec delay\n", delay);
            epicsMutexLock(plc->lock);
            ++plc->slow_scans;
            epicsMutexUnlock(plc->lock);
        }
    }
    std::lock_guard<std::mutex> lock(threadMutex);
    // Cleared so that drvEtherIP_restart can start a new thread for this PLC. The notify lets
    // drvEtherIP_stop see the count fall.
    plc->scan_task_id = nullptr;
    --runningThreads;
    threadWake.notify_all();
}

} // namespace

// Clears stopping, then disconnects every PLC so the next pass reconnects and relearns tag sizes.
// A thread is started only for PLCs without one; the number started is returned.
extern "C" int drvEtherIP_restart(void)
{
    if (!drvEtherIP_private.lock)
        return 0;
    int started = 0;
    {
        std::lock_guard<std::mutex> lock(threadMutex);
        stopping = false;
    }
    Lock driver(drvEtherIP_private.lock);
    for (PLC *plc = DLL_first(PLC, &drvEtherIP_private.PLCs); plc; plc = DLL_next(PLC, plc)) {
        Lock lock(plc->lock);
        if (!lock)
            continue;
        disconnect_PLC(plc);
        if (plc->scan_task_id)
            continue;
        char name[24] = "EIP";
        // The name is "EIP" plus at most 16 characters of the PLC name, which with the terminator
        // fits the 24-byte buffer.
        std::strncat(name, plc->name, 16);
        {
            std::lock_guard<std::mutex> threads(threadMutex);
            // Counted before the thread exists, so a drvEtherIP_stop racing the new thread waits
            // for it. The count is undone if creation fails.
            ++runningThreads;
        }
        plc->scan_task_id =
            epicsThreadCreate(name, epicsThreadPriorityHigh,
                              epicsThreadGetStackSize(epicsThreadStackMedium), PLC_scan_task, plc);
        if (!plc->scan_task_id) {
            std::lock_guard<std::mutex> threads(threadMutex);
            --runningThreads;
            errlogPrintf("drvEtherIP: cannot start the scan task for PLC '%s'\n", plc->name);
            continue;
        }
        EIP_printf(5, "drvEtherIP: launch scan task for PLC '%s'\n", plc->name);
        ++started;
    }
    return started;
}

extern "C" void drvEtherIP_stop(void)
{
    {
        std::unique_lock<std::mutex> lock(threadMutex);
        // Threads check the flag only at the top of their loop and while napping, so a scan in
        // progress finishes before its thread exits.
        stopping = true;
        threadWake.notify_all();
        // Connections are closed only after every thread has left, so no thread uses a freed
        // buffer. With no threads this returns at once.
        threadWake.wait(lock, [] { return runningThreads == 0; });
    }
    if (!drvEtherIP_private.lock)
        return;
    Lock driver(drvEtherIP_private.lock);
    for (PLC *plc = DLL_first(PLC, &drvEtherIP_private.PLCs); plc; plc = DLL_next(PLC, plc)) {
        Lock lock(plc->lock);
        if (plc->connection.sock)
            EIP_shutdown(&plc->connection);
        EIP_free_connection_buffer(&plc->connection);
    }
}

// Frees every PLC, list, tag and callback. Nulling the driver lock then makes the other entry
// points refuse work until drvEtherIP_init runs again.
extern "C" void drvEtherIP_clear(void)
{
    if (!drvEtherIP_private.lock)
        return;
    while (PLC *plc = DLL_first(PLC, &drvEtherIP_private.PLCs)) {
        DLL_unlink(&drvEtherIP_private.PLCs, &plc->node);
        while (ScanList *list = DLL_first(ScanList, &plc->scanlists)) {
            DLL_unlink(&plc->scanlists, &list->node);
            while (TagInfo *info = DLL_first(TagInfo, &list->taginfos)) {
                DLL_unlink(&list->taginfos, &info->node);
                free_TagInfo(info);
            }
            std::free(list);
        }
        EIP_free_connection_buffer(&plc->connection);
        epicsMutexDestroy(plc->lock);
        std::free(plc->name);
        std::free(plc->ip_addr);
        std::free(plc);
    }
    epicsMutexDestroy(drvEtherIP_private.lock);
    drvEtherIP_private.lock = nullptr;
}
