// A scripted Channel Access server for the client's tests, made of the codec and plain
// sockets on 127.0.0.1: it answers searches for the names it is given and, on its circuit,
// does what a hook says, or a plain default (channels of DOUBLE, echoes, a value on reads).
#ifndef INC_caFakeServer_H
#define INC_caFakeServer_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "caProto.h"

struct FakeMsg {
    caHdrLargeArray hdr{};
    std::vector<std::uint8_t> payload;
};

class FakeServer {
public:
    // udpPort: where it answers searches. minor: the revision it announces.
    FakeServer(unsigned short udpPort, std::set<std::string> names, unsigned minor = 13);
    ~FakeServer();

    // Return true when the message was answered; false leaves it to the default.
    std::function<bool(FakeServer &, const FakeMsg &)> hook;
    // What CREATE_CHAN replies advertise.
    unsigned nativeType = 6;
    std::uint32_t nativeCount = 1;
    bool answerSearches = true;
    bool answerEchoes = true;

    unsigned short tcpPort() const { return tcpPort_; }
    unsigned minor() const { return minor_; }
    // Sends bytes on the present circuit.
    void send(const void *data, std::size_t len);
    template <class F> void sendMsg(std::size_t room, F build)
    {
        std::vector<std::uint8_t> buf(room);
        std::size_t n = build(buf.data(), buf.size());
        send(buf.data(), n);
    }
    void closeCircuit();
    // A beacon to the repeater port.
    void beacon(unsigned short repeaterPort, std::uint32_t id);

    // Messages received on circuits, and searches seen, so far.
    std::vector<FakeMsg> received();
    std::size_t searchesSeen(const std::string &name);
    // Waits until a message with this command has arrived (count of them > n).
    bool waitFor(unsigned cmd, std::size_t n = 0, double timeout = 3.0);
    std::size_t count(unsigned cmd);
    bool connected();

private:
    void run();
    void onMessage(const FakeMsg &m);

    unsigned minor_;
    std::set<std::string> names_;
    int udp_ = -1, listen_ = -1, circ_ = -1;
    unsigned short tcpPort_ = 0;
    caStreamDecoder *dec_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<FakeMsg> received_;
    std::vector<std::string> searches_;
};

#endif
