// A BK9000-family bus coupler for tests: a Modbus/TCP server (functions 3, 4, 6, 8, 16, 23)
// on its own address with the coupler's register map: the process input and output images,
// the identity, the image-size registers, the status word and the watchdog. Tests set input
// words and read output words; fault modes refuse connections, stall, drop the connection,
// answer with exceptions or spoil the reply's framing.
#ifndef INC_bkSim_H
#define INC_bkSim_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bksim {

enum : uint16_t {
    kInputImage = 0x0000,
    kOutputImage = 0x0800,
    kIdentity = 0x1000,
    kStatus = 0x100C,
    kComplexOutBits = 0x1010,
    kComplexInBits = 0x1011,
    kDigitalOutBits = 0x1012,
    kDigitalInBits = 0x1013,
    kWatchdogCurTime = 0x1020,
    kWatchdogTimeout = 0x1120,
    kWatchdogReset = 0x1121,
    kWatchdogType = 0x1122,
    kImageWords = 1024,
};

enum class Fault {
    none,
    refuse,      // no listener: connects are refused
    stall,       // accept and read requests, answer nothing
    drop,        // close the connection instead of answering
    exception,   // answer every request with exception `exceptionCode`
    wrongTid,    // spoil the reply header: another transaction identifier
    wrongPid,    // protocol identifier 1
    wrongUnit,   // another unit identifier
    shortLen,    // header length 1
    shortPdu,    // header announces more bytes than are sent, then close
    badCount,    // read replies with a wrong byte count
    badEcho,     // write replies that differ from the request
    wrongFcode,  // reply function code of another function
};

// One request as the coupler saw it.
struct Request {
    uint8_t function;
    uint16_t start;       // read start (3, 4, 23), write start (6, 16), sub-function (8)
    uint16_t readCount;
    uint16_t writeStart;  // 23 only
    uint16_t writeCount;
};

class CouplerSim {
public:
    CouplerSim();
    ~CouplerSim();
    CouplerSim(const CouplerSim &) = delete;
    CouplerSim &operator=(const CouplerSim &) = delete;

    // Listens on address:port; false with a reason when it cannot.
    bool start(const std::string &address, uint16_t port = 502, std::string *error = nullptr);
    void stop();
    const std::string &address() const { return address_; }

    // Image sizes the coupler reports, in bits (complex parts are 16 bits a word).
    void setSizes(uint16_t complexOutBits, uint16_t complexInBits, uint16_t digitalOutBits,
                  uint16_t digitalInBits);
    void setIdentity(const std::string &id);  // up to 14 characters
    void setInput(unsigned word, uint16_t value);
    uint16_t input(unsigned word);
    void setOutput(unsigned word, uint16_t value);
    uint16_t output(unsigned word);
    uint16_t reg(uint16_t address);  // any register as a read would give it
    void setFault(Fault f, uint8_t exceptionCode = 4);
    // Watchdog: elapsed once its time has passed without a telegram that restarts it; then
    // the outputs are cleared, as the coupler does.
    bool watchdogElapsed();
    void setWatchdog(uint16_t timeoutMs);
    uint16_t watchdogTimeout();

    std::vector<Request> requests();
    void clearRequests();
    unsigned connections() const { return connections_; }
    // Closes every open connection now (the listener stays).
    void dropConnections();

private:
    bool openListener(std::string *error);
    void acceptLoop();
    void serve(int fd);
    bool answer(int fd, const uint8_t *hdr, const std::vector<uint8_t> &pdu);
    std::vector<uint8_t> execute(const std::vector<uint8_t> &pdu, bool *exception);
    uint16_t readReg(uint16_t address);
    bool writeReg(uint16_t address, uint16_t value);
    void touchWatchdog(bool write);
    void checkWatchdog();

    std::string address_;
    uint16_t port_ = 502;
    int listenFd_ = -1;  // owned by the accept thread once it runs
    std::condition_variable listenChanged_;
    bool listening_ = false;
    int wakeFd_[2] = {-1, -1};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> workers_;
    std::vector<int> open_;
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned> connections_{0};

    uint16_t in_[kImageWords] = {};
    uint16_t out_[kImageWords] = {};
    char id_[14] = {};
    uint16_t sizes_[4] = {};
    uint16_t status_ = 0;
    uint16_t wdTimeout_ = 1000;
    uint16_t wdType_ = 0;
    uint16_t wdResetStage_ = 0;
    std::chrono::steady_clock::time_point wdLast_;
    Fault fault_ = Fault::none;
    uint8_t exceptionCode_ = 4;
    std::vector<Request> log_;
};

} // namespace bksim

#endif
