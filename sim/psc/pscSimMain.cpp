// pscSim: simulated Ethernet power-supply controllers, one per loopback address.
//   pscSim [-p port] [-v] 127.0.0.2 [127.0.0.3 ...]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "pscSim.h"

namespace {
// Set only by the signal handler; volatile sig_atomic_t is the type a handler may write.
volatile std::sig_atomic_t done = 0;
void onSignal(int) { done = 1; }
} // namespace

int main(int argc, char **argv)
{
    uint16_t port = 2000;
    bool verbose = false;
    std::vector<std::string> addrs;
    for (int i = 1; i < argc; ++i) {
        // A -p with no argument after it fails this test and reaches the usage branch.
        if (!std::strcmp(argv[i], "-p") && i + 1 < argc) {
            port = static_cast<uint16_t>(std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "-v")) {
            verbose = true;
        } else if (argv[i][0] == '-') {
            std::fprintf(stderr, "usage: %s [-p port] [-v] address...\n", argv[0]);
            return 2;
        } else {
            addrs.emplace_back(argv[i]);
        }
    }
    if (addrs.empty()) {
        std::fprintf(stderr, "usage: %s [-p port] [-v] address...\n", argv[0]);
        return 2;
    }
    std::vector<std::unique_ptr<pscsim::Controller>> controllers;
    for (const auto &a : addrs) {
        auto c = std::make_unique<pscsim::Controller>(a, port);
        c->verbose = verbose;
        c->with([&](pscsim::Model &m) {
            // The device name is "PS" plus the text after the last dot, so an address ending in .3
            // gives PS3. Without a dot the whole address is used. The lambda returns 0 only
            // because with returns whatever f returns.
            m.device = "PS" + a.substr(a.rfind('.') + 1);
            return 0;
        });
        std::string error;
        if (!c->start(&error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        std::printf("pscSim: controller %s:%u ready\n", a.c_str(), port);
        controllers.push_back(std::move(c));
    }
    // Flushing makes the ready lines visible to a reader on a pipe before the program blocks.
    std::fflush(stdout);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // pause returns after any handled signal, and the loop exits only once done is set.
    while (!done)
        pause();
    return 0;
}
