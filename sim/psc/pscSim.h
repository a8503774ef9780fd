// Simulated Ethernet power-supply controllers: a model that answers request datagrams
// (no I/O), and a UDP server that puts one model on an address of its own.
#ifndef INC_pscSim_H
#define INC_pscSim_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pscsim {

// One controller. Times are seconds on any monotonic clock the caller chooses.
struct Model {
    // Status the tests and the operator can change.
    bool on = false;
    bool reversed = false;
    bool held = false;       // setpoints are refused while held (status byte 1 bit 3)
    bool fault = false;      // cleared by a reset
    uint8_t interlocks = 0;  // status byte 3 bits 0..6, set = tripped; cleared by a reset
    bool infoPending = false;
    std::string info = "ready";
    std::string device = "SIMPS";
    std::string firmware = "FW 1.0";
    std::string calDate = "CAL2026";
    uint8_t version = 3;

    // Output.
    float setpoint = 0.0f;
    double rampFrom = 0.0;
    double rampStart = 0.0;
    double rampSeconds = 0.0;

    // What arrived: requests per code, the last setpoint request's ramp ticks.
    std::map<int, unsigned> requests;
    uint16_t lastTicks = 0;
    // Every setpoint request in order: value and ramp ticks.
    std::vector<std::pair<float, uint16_t>> setpoints;

    // The current at time now, ramping linearly from rampFrom to setpoint.
    double current(double now) const;
    // The reply to one request datagram; empty when the request gets no answer.
    std::vector<uint8_t> reply(const uint8_t *req, size_t n, double now);

    uint8_t status1() const;
    uint8_t status2() const;
    uint8_t status3() const;
    uint8_t status4() const;
};

// Seconds per ramp tick of a setpoint request.
constexpr double kTickSeconds = 1.0 / 157.7;

// A controller at addr:port on its own thread. Thread-safe access to its model.
class Controller {
public:
    Controller(std::string addr, uint16_t port = 2000);
    ~Controller();
    Controller(const Controller &) = delete;
    Controller &operator=(const Controller &) = delete;

    // Binds and starts answering; false with a reason when the address cannot be bound.
    bool start(std::string *error = nullptr);
    void stop();
    // While silent, requests are counted but not answered.
    void setSilent(bool silent) { silent_ = silent; }
    bool verbose = false;

    template <class F>
    auto with(F f)
    {
        std::lock_guard guard(lock_);
        return f(model_);
    }
    double now() const;
    const std::string &address() const { return addr_; }

private:
    void run();
    std::string addr_;
    uint16_t port_;
    int sock_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::mutex lock_;
    Model model_;
    std::thread thread_;
};

} // namespace pscsim

#endif
