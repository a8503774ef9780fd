// restoreSim: a restore server on a loopback address for tests and demonstrations.
//   restoreSim [-a address] [-p port] [-r replyFile] [-s offset,offset...] [-d delay]
//              [-q] [-c closeAfterBytes] [-o requestFile] [-n connections]
// Each request taken is appended to the request file (or printed) as it arrived.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "restoreSim.h"

namespace {

// sig_atomic_t is the only type the signal handler may write; the main loop polls it.
volatile std::sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

int usage()
{
    std::fprintf(stderr, "usage: restoreSim [-a address] [-p port] [-r replyFile] "
                         "[-s offset,...] [-d delay] [-q] [-c closeAfterBytes] "
                         "[-o requestFile] [-n connections]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    RestoreSimConfig config;
    std::string requestFile;
    int limit = 0;
    int opt;
    while ((opt = getopt(argc, argv, "a:p:r:s:d:qc:o:n:")) != -1) {
        switch (opt) {
        case 'a': config.address = optarg; break;
        // atoi gives 0 for text that is not a number, which start then treats as any free port.
        case 'p': config.port = static_cast<unsigned short>(std::atoi(optarg)); break;
        case 'r': {
            std::ifstream in(optarg);
            if (!in) {
                std::fprintf(stderr, "restoreSim: cannot read reply file %s\n", optarg);
                return 1;
            }
            std::stringstream ss;
            ss << in.rdbuf();
            config.reply = ss.str();
            break;
        }
        case 's': {
            std::stringstream ss(optarg);
            std::string part;
            while (std::getline(ss, part, ','))
                config.splits.push_back(std::strtoul(part.c_str(), nullptr, 10));
            break;
        }
        case 'd': config.splitDelay = std::atof(optarg); break;
        case 'q': config.silent = true; break;
        case 'c': config.closeAfter = std::atol(optarg); break;
        case 'o': requestFile = optarg; break;
        // 0, the default, means run until SIGINT or SIGTERM.
        case 'n': limit = std::atoi(optarg); break;
        default: return usage();
        }
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    RestoreSim sim(config);
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "restoreSim: serving %s\n", sim.source().c_str());
    // Counts requests already written, so each pass writes only those added since the last.
    size_t written = 0;
    while (!gStop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A copy taken under the simulator's lock, so writing it does not hold up the serving
        // thread.
        auto reqs = sim.requests();
        for (; written < reqs.size(); ++written) {
            if (requestFile.empty()) {
                std::cout << reqs[written] << std::flush;
            } else {
                // The file is opened in append mode for each request, so earlier contents are
                // kept.
                std::ofstream(requestFile, std::ios::app) << reqs[written];
            }
        }
        // Ends once limit requests have been written and at least limit connections accepted; with
        // limit 0 only a signal ends it.
        if (limit > 0 && int(written) >= limit && sim.connections() >= limit)
            break;
    }
    sim.stop();
    return 0;
}
