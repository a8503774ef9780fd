// The Modbus/TCP client: links, connect and disconnect, the request functions and the texts
// of the error words.
#include "ModBusTCPClnt.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/tcp.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "drvSup.h"
#include "epicsAssert.h"
#include "epicsExport.h"

#include "SocketWithTimeout.h"
#include "mbtCodec.h"

// Global switch read by every function below: when nonzero they print header fields, first data
// words, disconnect reasons and connect failures on standard output.
int MBT_DRV_DEBUG = 0;

// Texts for client-side error words, looked up by MBT_ErrCodeToString with the error word's high
// byte as the row, so row 3 is the text for any code from 0x0300 to 0x03FF.
static const char MBTC_Error_Msg[30][40] = {
    "MBTC: No Error",
    "MBTC: Socket Error",
    "MBTC: Connect Refused",
    "MBTC: Connect Timeout",
    "MBTC: Write Socket Error",
    "MBTC: Read MBAP_HDR Error",
    "MBTC: MBAP_HDR Len Error",
    "MBTC: Malloc RESPDU Error",
    "MBTC: Read RESPDU Error",
    "EXCPT PDU:",
    "MBTC: TCP_NDLY Error",
    "MBTC: KEEP_ALIVE Error",
    "MBTC: Wrong RES fcode",
    "MBTC: RES Data Size Error",
    "MBTC: Wrong RES TID",
    "MBTC: Malloc ADU Error",
    "MBTC: Write RES DisMactch",
    "MBTC: Send Size too Big",
    "MBTC: Illegal PID",
    "MBTC: Wrong RES UNIT",
    "MBTC: No Connection",
    "MBTC: Wrong RES SFUNC",
    "MBTC: Diag RES Size Error",
    "MBTC: Malloc REQPDU Error",
    "", "", "", "", "", "",
};

// Texts for exception replies, looked up by MBT_ErrCodeToString with the low byte of an error word
// in 0x0900 to 0x09FF, so 0x0902 gives "EXCPT PDU: Wrong Addr".
static const char EXCPT_PDU_Msg[12][40] = {
    "EXCPT PDU: No Error",
    "EXCPT PDU: Wrong Func",
    "EXCPT PDU: Wrong Addr",
    "EXCPT PDU: Wrong Data",
    "EXCPT PDU: Slave Fail",
    "EXCPT PDU: Ack",
    "EXCPT PDU: Slave Busy",
    "EXCPT PDU: Not Defined",
    "EXCPT PDU: Parity Error",
    "EXCPT PDU: Not Defined",
    "EXCPT PDU: GTW NOPATH",
    "EXCPT PDU: GTW TGT FAIL",
};

namespace {

// Holds a link's semMbt for one scope and releases it on every return path; copying is deleted so
// the mutex is never unlocked twice.
class LinkLock {
public:
    explicit LinkLock(ModBusTCP_Link link) : link_(link)
    {
        // Any status other than epicsMutexLockOK stops the program with an assertion instead of
        // going on without the lock.
        const epicsMutexLockStatus status = epicsMutexLock(link->semMbt);
        if (status != epicsMutexLockOK)
            epicsAssert(__FILE__, __LINE__, "status == epicsMutexLockOK", epicsAssertAuthor);
    }
    ~LinkLock() { epicsMutexUnlock(link_->semMbt); }
    LinkLock(const LinkLock &) = delete;
    LinkLock &operator=(const LinkLock &) = delete;

private:
    ModBusTCP_Link link_;
};

// Parses a dotted IPv4 address as inet_addr does; the all-ones failure value counts as bad.
bool parseAddress(const char *text, in_addr_t *out)
{
    // A null or empty text is refused before inet_addr sees it.
    if (!text || !*text)
        return false;
    const in_addr_t a = inet_addr(text);
    if (a == INADDR_NONE)
        return false;
    *out = a;
    return true;
}

// One request and its accepted reply PDU, with the link mutex held. On failure the error
// word is in lastErr, and for anything but an exception reply the link is closed.
int transact(ModBusTCP_Link link, const std::vector<uint8_t> &req, std::vector<uint8_t> &res,
             unsigned toutsec)
{
    // Each of the write and the two reads below gets its own whole-second timeout, so one exchange
    // can take up to three times toutsec.
    const struct timeval tout = {static_cast<time_t>(toutsec), 0};
    // The transaction id is 16 bits and wraps after 65535; MBT_Connect resets LtID to 0 so
    // numbering starts again on each connection.
    const uint16_t tid = link->LtID++;
    link->NofPackets++;
    // An oversized request counts as a link failure: the connection is closed, not just the
    // request refused.
    if (req.size() > MBT_MAX_PDU_SIZE) {
        MBT_Disconnect(link, MBTC_ERR_SEND_TOO_BIG);
        return -1;
    }
    std::vector<uint8_t> adu;
    try {
        adu = mbtFrame(tid, link->UNIT, req);
    } catch (const std::bad_alloc &) {
        MBT_Disconnect(link, MBTC_ERR_MALLOC_ADU);
        return -1;
    }
    if (writeWithTimeout(link->sFd, adu.data(), static_cast<int>(adu.size()), &tout) != 0) {
        MBT_Disconnect(link, MBTC_ERR_WRITE_SOCKET);
        return -1;
    }

    // The fixed-size MBAP header is read first because its length field gives the size of the PDU
    // that follows.
    uint8_t hdrBytes[MBAP_HDR_SIZE];
    if (readWithTimeout(link->sFd, hdrBytes, MBAP_HDR_SIZE, &tout) != 0) {
        MBT_Disconnect(link, MBTC_ERR_READ_MBAP);
        return -1;
    }
    const MBAP_HDR hdr = mbtDecodeHeader(hdrBytes);
    if (MBT_DRV_DEBUG)
        printf("Resp MBAP: TID %d, PID %d, Len %d, UNIT %d\n", hdr.tID, hdr.pID, hdr.len, hdr.UNIT);
    // mbtCheckHeader compares the reply with the sent transaction id and unit; a nonzero result is
    // used as the disconnect error word.
    if (const unsigned err = mbtCheckHeader(hdr, tid, link->UNIT)) {
        MBT_Disconnect(link, err);
        return -1;
    }

    try {
        // The header length counts the unit byte as well as the PDU, so the PDU to read is one
        // byte shorter.
        res.assign(hdr.len - 1u, 0);
    } catch (const std::bad_alloc &) {
        MBT_Disconnect(link, MBTC_ERR_MALLOC_RESPDU);
        return -1;
    }
    if (readWithTimeout(link->sFd, res.data(), static_cast<int>(res.size()), &tout) != 0) {
        MBT_Disconnect(link, MBTC_ERR_READ_RESPDU);
        return -1;
    }
    bool exception = false;
    const unsigned err = mbtCheckReply(req, res.data(), res.size(), &exception);
    // An exception reply leaves the link connected: only lastErr and remoteErrCnt change, and the
    // caller decides what to do about repeated exceptions.
    if (exception) {
        if (MBT_DRV_DEBUG)
            printf("Remote err code %d\n", res[1]);
        link->lastErr = err;
        link->remoteErrCnt++;
        return -1;
    }
    // Any other reply error (wrong function code, size or similar, as mbtCheckReply decides)
    // closes the link with that error word.
    if (err) {
        MBT_Disconnect(link, err);
        return -1;
    }
    if (MBT_DRV_DEBUG)
        printf("Res PDU SIZE F%d: %d\n", req[0], static_cast<int>(res.size()));
    return 0;
}

// Steps shared by every request: a null link, then the link state, under the mutex.
template <typename Build, typename Take>
int request(ModBusTCP_Link link, unsigned toutsec, Build build, Take take)
{
    // transact and MBT_Disconnect take semMbt again while this lock is held; EPICS mutexes are
    // recursive, so this nesting does not deadlock.
    LinkLock lock(link);
    // The state is checked before building the request, so a disconnected link fails at once with
    // MBTC_ERR_NO_CONNECTION and nothing is sent.
    if (link->linkStat != MBT_LINK_CONNECTED) {
        link->lastErr = MBTC_ERR_NO_CONNECTION;
        return -1;
    }
    // If building the request cannot allocate, the link is closed with MBTC_ERR_MALLOC_REQPDU as
    // for any other local failure.
    std::vector<uint8_t> req;
    try {
        req = build();
    } catch (const std::bad_alloc &) {
        MBT_Disconnect(link, MBTC_ERR_MALLOC_REQPDU);
        return -1;
    }
    std::vector<uint8_t> res;
    if (transact(link, req, res, toutsec) != 0)
        return -1;
    // take runs only after transact has accepted the reply, so callers' output buffers stay
    // unchanged on every failure.
    take(res);
    return 0;
}

int readBits(ModBusTCP_Link link, uint8_t fcode, unsigned short offset, unsigned short count,
             unsigned char *data, unsigned toutsec)
{
    // A null link fails without touching any state; a zero count succeeds without a request, even
    // on a disconnected link.
    if (!link)
        return -1;
    if (count == 0)
        return 0;
    return request(link, toutsec, [&] { return mbtReqRead(fcode, offset, count); },
                   [&](const std::vector<uint8_t> &res) {
                       // In a bit-read reply byte 1 is the byte count and the packed bits start at
                       // byte 2; that many bytes are copied into data.
                       std::memcpy(data, &res[2], res[1]);
                       if (MBT_DRV_DEBUG)
                           printf("First data PDU F%d: %d\n", fcode, res[2]);
                   });
}

int readWords(ModBusTCP_Link link, uint8_t fcode, unsigned short offset, unsigned short count,
              unsigned short *data, unsigned toutsec)
{
    if (!link)
        return -1;
    if (count == 0)
        return 0;
    return request(link, toutsec, [&] { return mbtReqRead(fcode, offset, count); },
                   [&](const std::vector<uint8_t> &res) {
                       // mbtReplyWords fills exactly count entries of data from the reply, so data
                       // must hold count words.
                       mbtReplyWords(res.data(), count, data);
                       if (MBT_DRV_DEBUG)
                           printf("First data PDU F%d: %d\n", fcode, data[0]);
                   });
}

void takeNothing(const std::vector<uint8_t> &) {}

} // namespace

extern "C" {

ModBusTCP_Link MBT_Init(char *deviceName, char *deviceIP, unsigned short port, unsigned char UNIT)
{
    if (MBT_DRV_DEBUG) {
        printf("\n\nMBAP_HDR %d\n", MBAP_HDR_SIZE);
        printf("MBT_F1_REQ %d, MBT_F2_REQ %d, MBT_F3_REQ %d, MBT_F4_REQ %d, MBT_F5_REQ %d\n",
               MBT_F1_REQ_SIZE, MBT_F2_REQ_SIZE, MBT_F3_REQ_SIZE, MBT_F4_REQ_SIZE, MBT_F5_REQ_SIZE);
        printf("MBT_F6_REQ %d, MBT_F8_REQ %d, MBT_F15_REQ %d, MBT_F16_REQ %d, MBT_F23_REQ %d\n\n",
               MBT_F6_REQ_SIZE, MBT_F8_REQ_SIZE, MBT_F15_REQ_SIZE, MBT_F16_REQ_SIZE,
               MBT_F23_REQ_SIZE);
    }
    // Each argument is checked before anything is allocated, so a rejected call returns null with
    // nothing to release.
    if (!deviceName || !*deviceName) {
        puts("Something wrong with your deviceName. Check your parameter!");
        return nullptr;
    }
    in_addr_t ip;
    if (!parseAddress(deviceIP, &ip)) {
        puts("Something wrong with your deviceIP. Check your parameter!");
        return nullptr;
    }
    // Unit numbers 248 to 254 are refused; 0 to 247 and 255 are accepted.
    if (UNIT >= 248 && UNIT <= 254) {
        puts("Something wrong with your UNIT. Check your parameter!");
        return nullptr;
    }
    // calloc zeroes every counter and lastErr, so a new link starts with no connections, packets
    // or errors counted.
    ModBusTCP_Link link = static_cast<ModBusTCP_Link>(calloc(1, sizeof(ModBusTCP_CB)));
    if (!link) {
        puts("Fail to malloc memory for ModBusTCP control block!");
        return nullptr;
    }
    link->name = static_cast<char *>(malloc(strlen(deviceName) + 1));
    if (!link->name) {
        puts("Fail to malloc memory to save the device name!");
        free(link);
        return nullptr;
    }
    strcpy(link->name, deviceName);
    link->semMbt = epicsMutexMustCreate();
    link->addr.sin_family = AF_INET;
    // Port 0 selects 502, the standard Modbus/TCP port.
    link->addr.sin_port = htons(port ? port : 502);
    link->addr.sin_addr.s_addr = ip;
    link->sFd = -1;
    link->linkStat = MBT_LINK_NOT_CONNECTED;
    link->UNIT = UNIT;
    return link;
}

int MBT_Connect(ModBusTCP_Link link, unsigned toutsec)
{
    if (!link) {
        puts("Nothing to connect!");
        return -1;
    }
    // The lock is held through the whole connect, so other requests on this link wait instead of
    // seeing a half-built socket.
    LinkLock lock(link);
    // Calling again on an already connected link is a no-op success.
    if (link->linkStat == MBT_LINK_CONNECTED || link->linkStat == MBT_LINK_CONNECTING)
        return 0;
    link->linkStat = MBT_LINK_CONNECTING;
    link->sFd = socket(AF_INET, SOCK_STREAM, 0);
    if (link->sFd < 0) {
        link->sFd = -1;
        link->linkStat = MBT_LINK_NOT_CONNECTED;
        link->lastErr = MBTC_ERR_SOCKET;
        return -1;
    }
    const int on = 1;
    unsigned optErr = 0;
    // TCP_NODELAY is tried first and SO_KEEPALIVE only if it succeeded; either failure closes the
    // socket and sets its own error word.
    if (setsockopt(link->sFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0)
        optErr = MBTC_ERR_TCP_NDLY;
    else if (setsockopt(link->sFd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0)
        optErr = MBTC_ERR_KEEP_ALIVE;
    if (optErr) {
        close(link->sFd);
        link->sFd = -1;
        link->linkStat = MBT_LINK_NOT_CONNECTED;
        link->lastErr = optErr;
        if (MBT_DRV_DEBUG)
            puts("Fail to set socket to TCP_NODELAY!");
        return -1;
    }
    const struct timeval tout = {static_cast<time_t>(toutsec), 0};
    if (connectWithTimeout(link->sFd, reinterpret_cast<const struct sockaddr *>(&link->addr),
                           sizeof link->addr, &tout) != 0) {
        // errno is saved at once because snprintf may change it, and restored just before perror
        // so the printed reason is the connect failure.
        const int err = errno;
        if (MBT_DRV_DEBUG) {
            char prefix[128];
            snprintf(prefix, sizeof prefix, "Try to connect to ModBusTCP device %s\n", link->name);
            errno = err;
            perror(prefix);
        }
        // Only a timeout leaves the link NOT_CONNECTED; every other connect failure, such as a
        // refused connection, is marked REFUSED.
        if (err == ETIMEDOUT) {
            link->linkStat = MBT_LINK_NOT_CONNECTED;
            link->lastErr = MBTC_ERR_CONN_TIMEOUT;
        } else {
            link->linkStat = MBT_LINK_REFUSED;
            link->lastErr = MBTC_ERR_CONN_REFUSED;
        }
        close(link->sFd);
        link->sFd = -1;
        return -1;
    }
    // Per-connection counters restart here while NthOfConn keeps counting, so it reads 2 after one
    // reconnect.
    link->LtID = 0;
    link->linkStat = MBT_LINK_CONNECTED;
    link->NthOfConn++;
    link->lastErr = 0;
    link->remoteErrCnt = 0;
    link->NofPackets = 0;
    return 0;
}

int MBT_Disconnect(ModBusTCP_Link link, unsigned errCode)
{
    if (!link)
        return 0;
    LinkLock lock(link);
    // Only a connected link is closed; on any other state the call does nothing and still returns
    // 0.
    if (link->linkStat == MBT_LINK_CONNECTED) {
        link->linkStat = MBT_LINK_NOT_CONNECTED;
        // An errCode of 0 closes the link but keeps the earlier lastErr.
        if (errCode)
            link->lastErr = errCode;
        close(link->sFd);
        link->sFd = -1;
        if (MBT_DRV_DEBUG)
            printf("Disconnect %s because of 0x%08x\n", link->name, errCode);
    }
    return 0;
}

int MBT_Release(ModBusTCP_Link link)
{
    if (!link) {
        puts("Nothing to release!");
        return -1;
    }
    {
        LinkLock lock(link);
        if (link->linkStat == MBT_LINK_CONNECTED) {
            close(link->sFd);
            link->sFd = -1;
            link->linkStat = MBT_LINK_NOT_CONNECTED;
        }
    }
    // The mutex is destroyed after the lock scope has ended; the link pointer must not be used by
    // any thread after this call.
    epicsMutexDestroy(link->semMbt);
    free(link->name);
    free(link);
    return 0;
}

// A null link gives a null name rather than an error.
const char *MBT_GetName(ModBusTCP_Link link) { return link ? link->name : nullptr; }

// Each generated getter copies one field without taking semMbt, returning -1 only for a null link.
#define MBT_ACCESSOR(fn, type, field) \
    int fn(ModBusTCP_Link link, type *p) \
    { \
        if (!link) \
            return -1; \
        *p = link->field; \
        return 0; \
    }
MBT_ACCESSOR(MBT_GetLinkStat, int, linkStat)
MBT_ACCESSOR(MBT_GetNthOfConn, unsigned, NthOfConn)
MBT_ACCESSOR(MBT_GetLastErr, unsigned, lastErr)
MBT_ACCESSOR(MBT_GetRemoteErrCnt, unsigned, remoteErrCnt)
MBT_ACCESSOR(MBT_GetNofPackets, unsigned, NofPackets)
MBT_ACCESSOR(MBT_GetUNIT, unsigned char, UNIT)
MBT_ACCESSOR(MBT_GetAddr, struct sockaddr_in, addr)
#undef MBT_ACCESSOR

int MBT_Function1(ModBusTCP_Link link, unsigned short bROoffset, unsigned short RBitCount,
                  unsigned char *pRByteData, unsigned toutsec)
{
    return readBits(link, 1, bROoffset, RBitCount, pRByteData, toutsec);
}

int MBT_Function2(ModBusTCP_Link link, unsigned short bRIoffset, unsigned short RBitCount,
                  unsigned char *pRByteData, unsigned toutsec)
{
    return readBits(link, 2, bRIoffset, RBitCount, pRByteData, toutsec);
}

int MBT_Function3(ModBusTCP_Link link, unsigned short wRIORoffset, unsigned short RWordCount,
                  unsigned short *pRWordData, unsigned toutsec)
{
    return readWords(link, 3, wRIORoffset, RWordCount, pRWordData, toutsec);
}

int MBT_Function4(ModBusTCP_Link link, unsigned short wRIRoffset, unsigned short RWordCount,
                  unsigned short *pRWordData, unsigned toutsec)
{
    return readWords(link, 4, wRIRoffset, RWordCount, pRWordData, toutsec);
}

int MBT_Function5(ModBusTCP_Link link, unsigned short bWOoffset, BOOL state, unsigned toutsec)
{
    if (!link)
        return -1;
    // A zero state sends the coil off and any other value sends it on; the reply carries nothing
    // to copy back.
    return request(link, toutsec, [&] { return mbtReqWriteCoil(bWOoffset, state != 0); }, takeNothing);
}

int MBT_Function6(ModBusTCP_Link link, unsigned short wWORoffset, unsigned short Wworddata,
                  unsigned toutsec)
{
    if (!link)
        return -1;
    return request(link, toutsec, [&] { return mbtReqWriteRegister(wWORoffset, Wworddata); },
                   takeNothing);
}

int MBT_Function8(ModBusTCP_Link link, unsigned short subFunction, unsigned short WDworddata,
                  unsigned short *pRDworddata, unsigned toutsec)
{
    if (!link)
        return -1;
    // The diagnostics reply echoes the subfunction in bytes 1 and 2, so its data word starts at
    // byte 3.
    return request(link, toutsec, [&] { return mbtReqDiagnostics(subFunction, WDworddata); },
                   [&](const std::vector<uint8_t> &res) {
                       *pRDworddata = mbtGet16(&res[3]);
                       if (MBT_DRV_DEBUG)
                           printf("Response Data of Diagnostics PDU F8: %d\n", *pRDworddata);
                   });
}

int MBT_Function15(ModBusTCP_Link link, unsigned short bWOoffset, unsigned short WBitCount,
                   unsigned char *pWByteData, unsigned toutsec)
{
    if (!link)
        return -1;
    // Zero counts return success without sending, as in the read functions.
    if (WBitCount == 0)
        return 0;
    return request(link, toutsec,
                   [&] { return mbtReqWriteCoils(bWOoffset, WBitCount, pWByteData); }, takeNothing);
}

int MBT_Function16(ModBusTCP_Link link, unsigned short wWORoffset, unsigned short WWordCount,
                   unsigned short *pWWordData, unsigned toutsec)
{
    if (!link)
        return -1;
    if (WWordCount == 0)
        return 0;
    return request(link, toutsec,
                   [&] { return mbtReqWriteRegisters(wWORoffset, WWordCount, pWWordData); },
                   takeNothing);
}

int MBT_Function23(ModBusTCP_Link link, unsigned short wRIRoffset, unsigned short RWordCount,
                   unsigned short *pRWordData, unsigned short wWORoffset,
                   unsigned short WWordCount, unsigned short *pWWordData, unsigned toutsec)
{
    if (!link)
        return -1;
    // The request is skipped only when both counts are zero; a read count of zero with a write
    // still sends a combined request.
    if (RWordCount == 0 && WWordCount == 0)
        return 0;
    return request(link, toutsec,
                   [&] {
                       return mbtReqReadWriteRegisters(wRIRoffset, RWordCount, wWORoffset,
                                                       WWordCount, pWWordData);
                   },
                   [&](const std::vector<uint8_t> &res) {
                       mbtReplyWords(res.data(), RWordCount, pRWordData);
                       if (MBT_DRV_DEBUG && RWordCount)
                           printf("First data PDU F23: %d\n", pRWordData[0]);
                   });
}

// Returns -1 only for an error word whose row or exception code is outside its table, and leaves
// errString unchanged then.
int MBT_ErrCodeToString(unsigned errCode, char *errString, int len)
{
    const char *text;
    // Error words 0x0900 to 0x09FF are exception replies and use the low byte; all others use the
    // high byte as the row.
    if (errCode >= 0x0900 && errCode <= 0x09FF) {
        const unsigned code = errCode & 0xFF;
        if (code >= sizeof EXCPT_PDU_Msg / sizeof EXCPT_PDU_Msg[0])
            return -1;
        text = EXCPT_PDU_Msg[code];
    } else {
        // Only the high byte decides the text, so 0x1E00 (row 30) is past the 30 rows and returns
        // -1.
        const unsigned row = (errCode >> 8) & 0xFF;
        if (row >= sizeof MBTC_Error_Msg / sizeof MBTC_Error_Msg[0])
            return -1;
        text = MBTC_Error_Msg[row];
    }
    // A valid code with no buffer, or with a non-positive len, still returns 0.
    if (!errString || len <= 0)
        return 0;
    // At most len-1 characters are copied and the last byte is always set, so len 1 yields an
    // empty string.
    strncpy(errString, text, static_cast<size_t>(len - 1));
    errString[len - 1] = '\0';
    return 0;
}

// Connects to one device at port 502 with unit 255, then reads, writes and reads again register
// 0x1120 with a 2-second timeout, printing the values read; request results are not checked, and
// the link is released at the end.
int MBT_Test(char *IPAddr)
{
    char name[] = "BH1";
    ModBusTCP_Link link = MBT_Init(name, IPAddr, 502, 255);
    if (!link)
        return 0;
    MBT_Connect(link, 3);
    unsigned short value = 0;
    MBT_Function3(link, 0x1120, 1, &value, 2);
    printf("Watchdog timeout is %dms!\n", value);
    printf("\nDisable Watchdog...");
    MBT_Function6(link, 0x1120, 0, 2);
    printf("\n");
    value = 0;
    MBT_Function4(link, 0x1120, 1, &value, 2);
    printf("Watchdog timeout is %dms!\n", value);
    printf("\nReset to default...");
    MBT_Function6(link, 0x1120, 1000, 2);
    MBT_Release(link);
    return 0;
}

static long MBT_Clnt_EPICS_Report(int level)
{
    printf("\nModBusTCP Client Driver Version 1.1.0\n");
    return 0;
}

static long MBT_Clnt_EPICS_Init(void) { return 0; }

// The first field gives the number of driver functions that follow, report and init.
static drvet drvModBusTCPClnt = {2, (DRVSUPFUN)MBT_Clnt_EPICS_Report, (DRVSUPFUN)MBT_Clnt_EPICS_Init};
epicsExportAddress(drvet, drvModBusTCPClnt);

} // extern "C"
