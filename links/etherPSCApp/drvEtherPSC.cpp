// Ethernet power-supply controller driver: the node list, the send and receive threads and
// the completion of records from replies.
//
// Lock order: a record's scan lock before a node's lock. The node lock is never held while
// a record is processed.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbAccess.h"
#include "dbBase.h"
#include "dbCommon.h"
#include "dbLock.h"
#include "drvSup.h"
#include "epicsEvent.h"
#include "epicsExport.h"
#include "epicsThread.h"
#include "errlog.h"
#include "iocsh.h"
#include "link.h"
#include "recSup.h"

#include "aiRecord.h"
#include "aoRecord.h"
#include "biRecord.h"
#include "longinRecord.h"
#include "stringinRecord.h"

#include "drvEtherPSCPvt.h"
#include "etherPSCCodec.h"

extern "C" {
// sock is -1 until drvEtherPSCInit and again after shutdown. pnode heads the node list, to which
// etherPSCdrvInitRecord appends.
ETHERPSC etherpsc = {-1, nullptr};
// Seconds between two passes of the send thread; the receive thread also pauses this long after a
// failed receive.
double EtherPSCDelay = 0.3;
}

namespace {

// sendMsg counts requests since the node's last datagram. After 11 unanswered sends the count is
// 11, and the 12th finds it above 10 and declares the node gone. The count then stays at 11, so
// each later send calls nodeGone again, which returns at once. handleDatagram resets it to 0.
constexpr int kUnansweredLimit = 10;

class NodeLock {
public:
    // Guards a node's slots together with present, busy and unanswered.
    explicit NodeLock(ETHERPSCNODE *n) : n_(n) { epicsMutexLock(n_->lock); }
    ~NodeLock() { epicsMutexUnlock(n_->lock); }
    NodeLock(const NodeLock &) = delete;
    NodeLock &operator=(const NodeLock &) = delete;

private:
    ETHERPSCNODE *n_;
};

class ScanLock {
public:
    explicit ScanLock(dbCommon *prec) : prec_(prec) { dbScanLock(prec_); }
    ~ScanLock() { dbScanUnlock(prec_); }
    ScanLock(const ScanLock &) = delete;
    ScanLock &operator=(const ScanLock &) = delete;

private:
    dbCommon *prec_;
};

// Thread control, so that a test process can stop the driver and start it again.
struct Threads {
    // Both threads poll stop; wake cuts their waits short. Each thread signals its Done event as
    // it exits. running keeps a second init from starting more threads.
    std::atomic<bool> stop{false};
    epicsEventId wake = nullptr;
    epicsEventId rcvDone = nullptr;
    epicsEventId sndDone = nullptr;
    bool running = false;
};
Threads threads;

void processRecord(dbCommon *prec)
{
    // Calls the record support directly, unlike dbProcess. Callers hold the scan lock and set PACT
    // first, so device support takes the call as a completion and clears PACT itself.
    reinterpret_cast<long (*)(dbCommon *)>(prec->rset->process)(prec);
}

std::string dotted(const ETHERPSCNODE *n)
{
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &n->sockAddr.sin_addr, buf, sizeof buf);
    return buf;
}

bool isInput(etherPSCKind kind)
{
    // ao, bo, mbbo and unknown kinds all count as outputs.
    return kind == pscKindAi || kind == pscKindBi || kind == pscKindLi || kind == pscKindSi;
}

// ---------------------------------------------------------------------------------------
// Completing records

// Finishes the processing of an input record whose slot now holds a new value.
template <class Changed, class Store>
void complete(ETHERPSCNODE *n, int signal, etherPSCKind kind, Changed changed, Store store)
{
    PSCRECORD &slot = n->record[signal];
    dbCommon *prec = slot.precord;
    // A signal with no record, or with a record of another type, is ignored.
    if (!prec || etherPSCKindOf(prec) != kind)
        return;
    ScanLock guard(prec);
    {
        NodeLock lock(n);
        // An unchanged value skips processing, unless the record is still undefined or the slot
        // carries a loss alarm. A first value or a return from loss therefore always processes the
        // record.
        if (!changed(prec) && !prec->udf && !slot.nsta)
            return;
        store(slot);
        slot.filled = 1;
        slot.nsta = 0;
    }
    // Processing happens only after the node lock is released, as the lock order at the top
    // requires.
    prec->pact = 1;
    processRecord(prec);
}

void completeAi(ETHERPSCNODE *n, int signal, float value)
{
    complete(
        n, signal, pscKindAi,
        [&](dbCommon *p) {
            const double v = reinterpret_cast<aiRecord *>(p)->val;
            // NaN compares unequal even to itself, so a NaN on either side always counts as a
            // change.
            return std::isnan(v) || std::isnan(value) || v != static_cast<double>(value);
        },
        [&](PSCRECORD &s) { s.val.ai = value; });
}

void completeBi(ETHERPSCNODE *n, int signal, int value)
{
    complete(
        n, signal, pscKindBi,
        [&](dbCommon *p) { return reinterpret_cast<biRecord *>(p)->rval != epicsUInt32(value); },
        [&](PSCRECORD &s) { s.val.bi = value; });
}

void completeLi(ETHERPSCNODE *n, int signal, long value)
{
    complete(
        n, signal, pscKindLi,
        [&](dbCommon *p) { return reinterpret_cast<longinRecord *>(p)->val != value; },
        [&](PSCRECORD &s) { s.val.li = value; });
}

void completeSi(ETHERPSCNODE *n, int signal, const char *text, size_t length)
{
    // A text of the full length is stored without a terminator; readSi bounds it with strnlen.
    if (length > ETHERPSC_TEXTLEN)
        length = ETHERPSC_TEXTLEN;
    complete(
        n, signal, pscKindSi, [](dbCommon *) { return true; },
        [&](PSCRECORD &s) {
            std::memcpy(s.val.si, text, length);
            if (length < ETHERPSC_TEXTLEN)
                s.val.si[length] = '\0';
        });
}

// Signals that no reply refreshes: the start-up values, the driver's own counters and address,
// and the information text, fetched only when the controller flags a new one.
bool keptByTheDriver(int signal)
{
    for (int kept : {28, 57, 58, 59, 60, 61})
        if (signal == kept)
            return true;
    return false;
}

// When a lost node answers again: the inputs that no reply will complete are completed with
// what their slots hold (a slot never filled leaves its record undefined), and the outputs
// that showed the loss are completed without being sent again. Inputs that replies carry
// clear as their replies come in.
void clearLossAlarms(ETHERPSCNODE *n)
{
    // Signal 0 is never attached, since etherPSCdrvInitRecord refuses it.
    for (int signal = 1; signal < ETHERPSC_NSIGNALS; ++signal) {
        PSCRECORD &slot = n->record[signal];
        dbCommon *prec = slot.precord;
        if (!prec)
            continue;
        const bool input = isInput(etherPSCKindOf(prec));
        // Inputs that replies refresh clear themselves when their replies arrive.
        if (input && !keptByTheDriver(signal))
            continue;
        ScanLock guard(prec);
        {
            NodeLock lock(n);
            // Stops if the node was lost again while this loop ran.
            if (!n->present)
                return;
            // An input is completed only while it carries the loss alarm. An output is completed
            // only once handleDatagram has zeroed its nsta and the record still shows the
            // communication alarm. driverCompletion then clears that alarm without sending
            // anything.
            if (input ? !slot.nsta : slot.nsta || prec->stat != ETHERPSC_COMM_NSTA)
                continue;
            slot.nsta = 0;
        }
        prec->pact = 1;
        processRecord(prec);
    }
}

// The setpoint record runs its output path with a new value, which its write marks pending.
void setSetpointRecord(ETHERPSCNODE *n, double value)
{
    // Signal 3 is the setpoint. dbProcess runs the record with PACT clear, so writeAo stores the
    // value and marks it pending with set=1.
    dbCommon *prec = n->record[3].precord;
    if (!prec || etherPSCKindOf(prec) != pscKindAo)
        return;
    ScanLock guard(prec);
    reinterpret_cast<aoRecord *>(prec)->val = value;
    dbProcess(prec);
}

// ---------------------------------------------------------------------------------------
// Sending

void nodeGone(ETHERPSCNODE *n)
{
    // The records are gathered under the node lock and processed after it is released.
    std::vector<dbCommon *> alarmed;
    {
        NodeLock lock(n);
        if (!n->present)
            return;
        n->present = 0;
        // Pending power, reset and setpoint commands are dropped so that none goes out when the
        // node answers again.
        n->record[1].set = 0;
        n->record[2].set = 0;
        n->record[3].set = 0;
        for (int signal = 1; signal < ETHERPSC_NSIGNALS; ++signal) {
            PSCRECORD &slot = n->record[signal];
            if (!slot.precord)
                continue;
            // Outputs written while the node is gone show the alarm until it answers again.
            if (!isInput(etherPSCKindOf(slot.precord)))
                slot.nsta = ETHERPSC_COMM_NSTA;
            else if (signal >= 9 && !slot.nsta) {
                slot.nsta = ETHERPSC_COMM_NSTA;
                alarmed.push_back(slot.precord);
            }
        }
    }
    errlogPrintf("drvEtherPSC: lost node %s\n", dotted(n).c_str());
    for (dbCommon *prec : alarmed) {
        ScanLock guard(prec);
        prec->pact = 1;
        prec->udf = 1;
        processRecord(prec);
    }
}

int sendMsg(ETHERPSCNODE *n, const ETHERPSCMSG &msg)
{
    bool lost = false;
    {
        NodeLock lock(n);
        if (n->unanswered > kUnansweredLimit)
            lost = true;
        else
            ++n->unanswered;
    }
    if (lost)
        nodeGone(n);
    n->sockAddr.sin_port = htons(ETHERPSC_PORT);
    const ssize_t sent = sendto(etherpsc.sock, &msg.cmd, msg.datalength, 0,
                                reinterpret_cast<const sockaddr *>(&n->sockAddr), n->sockAddrSize);
    if (sent >= 0) {
        NodeLock lock(n);
        // Signal 59 counts sent datagrams; it is marked filled from creation, so it reads as 0
        // before the first send.
        ++n->record[59].val.li;
        return 0;
    }
    const int err = errno;
    bool present;
    {
        NodeLock lock(n);
        // Only a node still present logs the error and is marked lost, so repeated failures log
        // once.
        present = n->present;
    }
    if (present) {
        errlogPrintf("drvEtherPSC: sendto: %s\n", std::strerror(err));
        nodeGone(n);
    }
    return 1;
}

// One node's turn in a pass: at most one request.
void pollNode(ETHERPSCNODE *n, int phase)
{
    ETHERPSCMSG msg;
    bool send = true;
    bool zeroSetpoint = false;
    {
        NodeLock lock(n);
        PSCRECORD *r = n->record;
        // busy holds off requests for that many passes after a power command. A reply zeroes it in
        // handleDatagram, so an answer ends the wait early.
        if (n->busy > 0) {
            --n->busy;
            return;
        }
        bool chosen = false;
        // set is 1 while pending and 2 once sent; an acknowledgement clears only 2.
        if (r[1].set) {
            chosen = true;
            r[1].set = 2;
            switch (r[1].val.bo) {
            case 0:
                etherPSCBuildRequest(&msg, PSC_PS_OFF);
                n->busy = 10;
                break;
            case 1:
                etherPSCBuildRequest(&msg, PSC_PS_ON);
                n->busy = 20;
                // When signal 10 reads 0, the setpoint is driven to 0.0 after the lock is
                // released.
                zeroSetpoint = !r[10].val.bi;
                break;
            case 2:
                etherPSCBuildRequest(&msg, PSC_PS_ON_REV);
                n->busy = 40;
                zeroSetpoint = !r[10].val.bi;
                break;
            default:
                // No such command: forget it rather than stall the node.
                r[1].set = 0;
                chosen = false;
                break;
            }
        }
        if (chosen) {
        } else if (r[2].set) {
            // The reset is never moved to 2, so it goes out on every pass until a reply clears it.
            etherPSCBuildRequest(&msg, PSC_PS_INT_RESET);
            n->busy = 10;
        } else if (r[57].set) {
            r[57].set = 0;
            etherPSCBuildRequest(&msg, PSC_INFO_MSG);
        } else if (!r[3].set || r[9].val.bi) {
            int code = phase == 0 ? PSC_FAST_STATUS : phase == 1 ? PSC_DIAG_STATUS : PSC_ANALOG_RDBK;
            if (r[29].set)
                code = PSC_CNTL_INFO;
            else if (r[43].set)
                code = PSC_CAL_DATA;
            etherPSCBuildRequest(&msg, code);
        } else if (!r[10].val.bi) {
            r[3].set = 0;
            send = false;
        } else {
            // Value and ramp come from one reading of the slot, so the step is timed for the
            // value that goes out.
            const double next = r[3].val.ao.next;
            r[3].set = 2;
            etherPSCBuildSetpoint(&msg, next,
                                  etherPSCRampTicks(next, r[3].val.ao.last, r[4].val.ao.next));
            // The next ramp is timed from this value, unless a reply overwrites last first.
            r[3].val.ao.last = next;
        }
    }
    if (send)
        sendMsg(n, msg);
    if (zeroSetpoint)
        setSetpointRecord(n, 0.0);
}

void startupPass()
{
    // Before any poll, each node gets its address text in 61, zeroed counts in 58 and 28, and a
    // desired-current readback request.
    for (ETHERPSCNODE *n = etherpsc.pnode; n; n = n->pnode) {
        const std::string addr = dotted(n);
        completeSi(n, 61, addr.c_str(), addr.size());
        completeLi(n, 58, 0);
        completeLi(n, 28, 0);
        ETHERPSCMSG msg;
        etherPSCBuildRequest(&msg, PSC_DES_I_RDBK);
        sendMsg(n, msg);
    }
}

// Records are attached during record initialisation; nothing is sent or decoded before
// that has finished.
bool waitForDatabase()
{
    // interruptAccept is raised by the IOC once records are initialised. The wait re-checks every
    // 50 ms and ends early on stop.
    while (!interruptAccept) {
        if (threads.stop)
            return false;
        epicsEventWaitWithTimeout(threads.wake, 0.05);
    }
    return !threads.stop;
}

void outputThread(void *)
{
    errlogPrintf("drvEtherPSC: transmitter thread launched\n");
    if (waitForDatabase()) {
        startupPass();
        int phase = 0;
        while (!threads.stop) {
            epicsEventWaitWithTimeout(threads.wake, EtherPSCDelay);
            if (threads.stop)
                break;
            for (ETHERPSCNODE *n = etherpsc.pnode; n; n = n->pnode)
                pollNode(n, phase);
            // phase cycles 0, 1, 2 for all nodes together.
            phase = (phase + 1) % 3;
        }
    }
    epicsEventSignal(threads.sndDone);
}

// ---------------------------------------------------------------------------------------
// Receiving

void applyReply(ETHERPSCNODE *n, const etherPSCReply &reply)
{
    for (int i = 0; i < reply.nupdates; ++i) {
        const etherPSCUpdate &u = reply.update[i];
        switch (u.kind) {
        case pscUpdAi:
            completeAi(n, u.signal, static_cast<float>(u.f));
            break;
        case pscUpdBi:
            completeBi(n, u.signal, static_cast<int>(u.l));
            break;
        case pscUpdLi:
            completeLi(n, u.signal, u.l);
            break;
        case pscUpdSi:
            completeSi(n, u.signal, u.s, std::strlen(u.s));
            break;
        // Only the last value sent is corrected; no record is processed.
        case pscUpdLast: {
            NodeLock lock(n);
            n->record[u.signal].val.ao.last = u.f;
            break;
        }
        case pscUpdReadback:
            {
                NodeLock lock(n);
                n->record[u.signal].val.ao.last = u.f;
            }
            // The readback also enters the setpoint record, which marks it pending.
            setSetpointRecord(n, u.f);
            break;
        case pscUpdAck: {
            NodeLock lock(n);
            // A newer write made after sending holds set=1 and stays pending.
            if (n->record[u.signal].set == 2)
                n->record[u.signal].set = 0;
            break;
        }
        case pscUpdClear: {
            NodeLock lock(n);
            n->record[u.signal].set = 0;
            break;
        }
        case pscUpdRequest: {
            NodeLock lock(n);
            n->record[u.signal].set = 1;
            break;
        }
        }
    }
}

ETHERPSCNODE *nodeOf(const sockaddr_in &from)
{
    // Nodes are matched on the address alone; the source port is ignored.
    for (ETHERPSCNODE *n = etherpsc.pnode; n; n = n->pnode)
        if (n->sockAddr.sin_addr.s_addr == from.sin_addr.s_addr)
            return n;
    return nullptr;
}

void handleDatagram(const epicsUInt8 *buf, size_t len, const sockaddr_in &from)
{
    // Datagrams under 3 bytes are dropped before anything is counted.
    if (len < 3)
        return;
    ETHERPSCNODE *n = nodeOf(from);
    if (!n)
        return;
    bool back = false;
    {
        NodeLock lock(n);
        ++n->record[60].val.li;
        n->unanswered = 0;
        // On a node's return, control info (29) and calibration data (43) are requested again, and
        // the outputs' loss marks are cleared for clearLossAlarms.
        if (!n->present) {
            back = true;
            n->record[29].set = 1;
            n->record[43].set = 1;
            n->present = 1;
            for (PSCRECORD &slot : n->record)
                if (slot.precord && !isInput(etherPSCKindOf(slot.precord)))
                    slot.nsta = 0;
        }
        n->busy = 0;
    }
    etherPSCReply reply;
    etherPSCDecodeReply(buf, len, &reply);
    // An unrecognised reply is only dumped, at three characters per byte; the node still counts as
    // answering.
    if (reply.status == pscReplyUnknown) {
        char dump[3 * ETHERPSC_MAXREPLY + 8];
        etherPSCFormatDump(buf, len, dump, sizeof dump);
        errlogPrintf("%s\n", dump);
    } else {
        applyReply(n, reply);
    }
    // This runs after the reply is applied and outside the node lock, so inputs this reply
    // refreshed are already clear.
    if (back)
        clearLossAlarms(n);
}

void inputThread(void *)
{
    errlogPrintf("drvEtherPSC: receiver thread launched\n");
    if (waitForDatabase()) {
        epicsUInt8 buf[ETHERPSC_MAXREPLY];
        while (!threads.stop) {
            pollfd pfd = {etherpsc.sock, POLLIN, 0};
            // The 100 ms timeout lets the loop see stop promptly.
            const int ready = poll(&pfd, 1, 100);
            if (ready <= 0)
                continue;
            sockaddr_in from = {};
            socklen_t fromLen = sizeof from;
            // Non-blocking, in case poll reported readiness with no datagram left.
            const ssize_t len = recvfrom(etherpsc.sock, buf, sizeof buf, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr *>(&from), &fromLen);
            if (len < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    continue;
                // One failed receive loses one datagram, not the link.
                errlogPrintf("drvEtherPSC: recvfrom: %s\n", std::strerror(errno));
                epicsEventWaitWithTimeout(threads.wake, EtherPSCDelay);
                continue;
            }
            // Anything other than an IPv4 sender is ignored.
            if (fromLen < sizeof from || from.sin_family != AF_INET)
                continue;
            handleDatagram(buf, static_cast<size_t>(len), from);
        }
    }
    epicsEventSignal(threads.rcvDone);
}

// ---------------------------------------------------------------------------------------
// Driver entry points

long drvEtherPSCInit(void)
{
    // A second call while the threads run does nothing.
    if (threads.running)
        return 0;
    etherpsc.sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (etherpsc.sock < 0) {
        errlogPrintf("drvEtherPSC: failed to create socket: %s\n", std::strerror(errno));
        errlogFlush();
        exit(-1);
    }
    threads.stop = false;
    // The events are created once and reused when the driver is started again.
    if (!threads.wake) {
        threads.wake = epicsEventMustCreate(epicsEventEmpty);
        threads.rcvDone = epicsEventMustCreate(epicsEventEmpty);
        threads.sndDone = epicsEventMustCreate(epicsEventEmpty);
    }
    const unsigned stack = epicsThreadGetStackSize(epicsThreadStackMedium);
    if (!epicsThreadCreate("EtherPSC_rcv", epicsThreadPriorityMedium, stack, inputThread,
                           &etherpsc)) {
        errlogPrintf("drvEtherPSC: receiver thread creation failed\n");
        errlogFlush();
        exit(1);
    }
    if (!epicsThreadCreate("EtherPSC_snd", epicsThreadPriorityMedium, stack, outputThread,
                           &etherpsc)) {
        errlogPrintf("drvEtherPSC: transmission thread creation failed\n");
        errlogFlush();
        exit(1);
    }
    threads.running = true;
    return 0;
}

bool parseAddress(const char *text, in_addr *addr)
{
    if (!text)
        return false;
    while (*text == ' ' || *text == '\t')
        ++text;
    std::string s(text);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    if (inet_pton(AF_INET, s.c_str(), addr) != 1)
        return false;
    return addr->s_addr != htonl(INADDR_NONE);
}

void etherIoReportCall(const iocshArgBuf *args) { Ether_io_report(args[0].ival); }

} // namespace

extern "C" {

etherPSCKind etherPSCKindOf(const dbCommon *precord)
{
    // The kind comes from the record type's name; a record without a type counts as other.
    if (!precord || !precord->rdes || !precord->rdes->name)
        return pscKindOther;
    static constexpr struct { const char *name; etherPSCKind kind; } kinds[] = {
        {"ai", pscKindAi}, {"ao", pscKindAo}, {"bi", pscKindBi}, {"bo", pscKindBo},
        {"longin", pscKindLi}, {"mbbo", pscKindMbbo}, {"stringin", pscKindSi}};
    for (const auto &k : kinds)
        if (!std::strcmp(precord->rdes->name, k.name))
            return k.kind;
    return pscKindOther;
}

long etherPSCdrvInitRecord(struct bitbusio *link, struct dbCommon *record)
{
    // Signal must lie in 1..ETHERPSC_NSIGNALS-1 and link must be 0.
    if (link->signal == 0 || link->signal >= ETHERPSC_NSIGNALS) {
        errlogPrintf("etherPSCdrvInitRecord: invalid signal #%d encountered!\n", link->signal);
        return -1;
    }
    if (link->link != 0) {
        errlogPrintf("etherPSCdrvInitRecord: invalid link #%d encountered!\n", link->link);
        return -1;
    }
    in_addr addr;
    if (!parseAddress(link->parm, &addr)) {
        errlogPrintf("etherPSCdrvInitRecord: invalid ip address %s encountered!\n",
                     link->parm ? link->parm : "");
        return -1;
    }
    ETHERPSCNODE *n = etherpsc.pnode, *tail = nullptr;
    // Nodes are kept in the order their first record names their address; records naming the same
    // address share one node.
    for (; n; tail = n, n = n->pnode)
        if (n->sockAddr.sin_addr.s_addr == addr.s_addr)
            break;
    if (!n) {
        // calloc leaves the new node absent, idle and with every count at 0.
        n = static_cast<ETHERPSCNODE *>(calloc(1, sizeof *n));
        epicsMutexId lock = n ? epicsMutexCreate() : nullptr;
        if (!lock) {
            free(n);
            errlogPrintf("etherPSCdrvInitRecord: malloc failed\n");
            return -1;
        }
        n->lock = lock;
        n->sockAddr.sin_family = AF_INET;
        n->sockAddr.sin_addr = addr;
        n->sockAddr.sin_port = htons(ETHERPSC_PORT);
        n->sockAddrSize = sizeof n->sockAddr;
        for (int i = 0; i < ETHERPSC_NSIGNALS; ++i) {
            n->record[i].pnode = n;
            n->record[i].signal = static_cast<unsigned char>(i);
        }
        // The driver's own counts are true from the start, none sent nor received.
        n->record[59].filled = n->record[60].filled = 1;
        if (tail)
            tail->pnode = n;
        else
            etherpsc.pnode = n;
    }
    PSCRECORD &slot = n->record[link->signal];
    slot.precord = record;
    record->dpvt = &slot;
    // 2 is the status attach expects for success.
    return 2;
}

long Ether_io_report(int level)
{
    printf("\nEthernet & PSC Configuration\n");
    for (ETHERPSCNODE *n = etherpsc.pnode; n; n = n->pnode) {
        char device[ETHERPSC_TEXTLEN + 1];
        bool present;
        {
            NodeLock lock(n);
            // Signal 32's text may fill its buffer without a terminator, so it is copied with a
            // bound and terminated here.
            std::memcpy(device, n->record[32].val.si, ETHERPSC_TEXTLEN);
            device[ETHERPSC_TEXTLEN] = '\0';
            present = n->present;
        }
        const std::string addr = dotted(n);
        if (present)
            printf("  EtherPSC %15s alive, device=%s\n", addr.c_str(), device);
        else if (device[0])
            printf("  EtherPSC %15s disconnected, device=%s\n", addr.c_str(), device);
        else
            printf("  EtherPSC %15s disconnected\n", addr.c_str());
    }
    return 0;
}

void drvEtherPSCShutdown(void)
{
    if (threads.running) {
        threads.stop = true;
        epicsEventSignal(threads.wake);
        // Stop and wake are sent before each wait, so neither thread is left sleeping out its full
        // delay.
        epicsEventWait(threads.rcvDone);
        epicsEventSignal(threads.wake);
        epicsEventWait(threads.sndDone);
        threads.running = false;
    }
    if (etherpsc.sock >= 0)
        close(etherpsc.sock);
    etherpsc.sock = -1;
    ETHERPSCNODE *n = etherpsc.pnode;
    etherpsc.pnode = nullptr;
    while (n) {
        for (PSCRECORD &slot : n->record) {
            if (!slot.precord)
                continue;
            ScanLock guard(slot.precord);
            // Done under the scan lock, so no read or write is in progress. The device supports
            // return early once dpvt is null.
            if (slot.precord->dpvt == &slot)
                slot.precord->dpvt = nullptr;
        }
        ETHERPSCNODE *next = n->pnode;
        epicsMutexDestroy(n->lock);
        free(n);
        n = next;
    }
}

// Two entries: report, then init.
drvet drvEtherPSC = {2, reinterpret_cast<DRVSUPFUN>(Ether_io_report),
                     reinterpret_cast<DRVSUPFUN>(drvEtherPSCInit)};
epicsExportAddress(drvet, drvEtherPSC);

static const iocshArg etherIoReportArg0 = {"level", iocshArgInt};
static const iocshArg *const etherIoReportArgs[] = {&etherIoReportArg0};
static const iocshFuncDef etherIoReportDef = {"Ether_io_report", 1, etherIoReportArgs};

void drvEtherPSCRegistrar(void) { iocshRegister(&etherIoReportDef, etherIoReportCall); }
epicsExportRegistrar(drvEtherPSCRegistrar);

} // extern "C"
