// A test IOC with the Channel Access server on ports of its own, and a client made of the
// codec and plain sockets that sees every byte the server sends.
#ifndef INC_caServerTestUtil_H
#define INC_caServerTestUtil_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "caProto.h"

// Starts the run-time's test IOC with caServerTest.db (in this directory) and the server on
// a port pair chosen from the process id, then waits until searches are answered.
void casStartIoc(const char *db = "caServerTest.db");
void casStopIoc();
unsigned short casSearchPort();

struct CasMsg {
    caHdrLargeArray hdr{};
    std::vector<std::uint8_t> payload;
    bool extended = false;
};

class CasTestClient {
public:
    CasTestClient() = default;
    ~CasTestClient();
    CasTestClient(const CasTestClient &) = delete;
    CasTestClient &operator=(const CasTestClient &) = delete;

    // Finds the server by a search for name over UDP, connects, sends VERSION and names.
    // False when no reply or no connection.
    bool connect(const char *name = "cas:soft", unsigned minor = CA_MINOR_PROTOCOL_REVISION);
    // Connects to the server's TCP port without the greeting.
    bool connectRaw();
    void close();

    void sendBytes(const void *data, std::size_t len);
    template <class F> void sendMsg(F build)
    {
        std::vector<std::uint8_t> buf(1 << 20);
        std::size_t n = build(buf.data(), buf.size());
        sendBytes(buf.data(), n);
    }

    // The next message; false on timeout or when the server closed the circuit.
    bool next(CasMsg &m, double timeout = 2.0);
    // The next message with this command, skipping others (kept in skipped()).
    bool waitFor(unsigned cmmd, CasMsg &m, double timeout = 2.0);
    // True once the server has closed the circuit (within timeout).
    bool closedByServer(double timeout = 2.0);

    // Creates a channel: returns true and the SID, rights, native type and count.
    bool createChannel(const char *name, std::uint32_t cid, std::uint32_t *sid,
                       unsigned *rights = nullptr, unsigned *type = nullptr,
                       std::uint32_t *count = nullptr);

    // READ_NOTIFY round trip; the reply (or ERROR) in m.
    bool readNotify(std::uint32_t sid, unsigned type, std::uint32_t count, CasMsg &m,
                    std::uint32_t ioid = 77);

    std::vector<CasMsg> &skipped() { return skipped_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    unsigned short tcpPort_ = 0;
    caStreamDecoder *dec_ = nullptr;
    std::vector<std::uint8_t> in_;
    std::size_t inPos_ = 0;
    std::vector<CasMsg> skipped_;
};

// A UDP search for names (one datagram); returns the CIDs answered and the TCP port.
std::vector<std::uint32_t> casSearch(const std::vector<std::string> &names,
                                     unsigned short *tcpPort = nullptr, double timeout = 1.0,
                                     unsigned replyFlag = DONTREPLY);

// Decodes a DBR payload into its host structure (caDbrSize bytes, double aligned).
std::vector<double> casHost(const CasMsg &m);

// The test IOC's helpers, for units that cannot include the database headers.
void casAsyncComplete(const char *record, double value);
// Finishes it keeping the value written, when it has started; false when it has not.
bool casAsyncFinish(const char *record, double *value = nullptr);
std::string casCaptureStdout(const std::function<void()> &fn);
long casPutDouble(const char *pv, double value);   // dbPutField

// Everything logged through errlog while fn ran.
std::string casCaptureErrlog(const std::function<void()> &fn);

#endif
