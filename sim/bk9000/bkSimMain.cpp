// The coupler simulator as a program, for tests that run a whole IOC:
//   bkSim ADDRESS [-p PORT] [-c CONTROLPORT] [-s COB CIB DOB DIB] [-i IDENTITY]
// serves Modbus/TCP on ADDRESS:PORT (502) and a line-oriented control port on
// ADDRESS:CONTROLPORT (5020) for the test: "in W V", "out W", "fault NAME [CODE]", "watchdog",
// each answered with one line. Runs until killed.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "bkSim.h"

namespace {

// Carries out one control line and returns its one-line answer; a verb it does not know, or one
// whose arguments fail to parse, falls through to the unknown-command answer.
std::string command(bksim::CouplerSim &sim, const std::string &line)
{
    // The fault names the control port accepts; any other name is answered with an error and
    // leaves the current fault as it was.
    static const std::map<std::string, bksim::Fault> faults = {
        {"none", bksim::Fault::none},           {"refuse", bksim::Fault::refuse},
        {"stall", bksim::Fault::stall},         {"drop", bksim::Fault::drop},
        {"exception", bksim::Fault::exception}, {"wrongTid", bksim::Fault::wrongTid},
    };
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    unsigned a = 0, b = 0;
    if (verb == "in" && in >> a >> b) {
        sim.setInput(a, static_cast<uint16_t>(b));
        return "ok";
    }
    if (verb == "out" && in >> a)
        return std::to_string(sim.output(a));
    // The address is read in hexadecimal, so "reg 100C" answers the status word as a Modbus read
    // of that register would give it.
    if (verb == "reg" && in >> std::hex >> a)
        return std::to_string(sim.reg(static_cast<uint16_t>(a)));
    if (verb == "watchdog")
        return sim.watchdogElapsed() ? "elapsed" : "ok";
    if (verb == "connections")
        return std::to_string(sim.connections());
    if (verb == "fault") {
        std::string name;
        in >> name;
        // With no code after the name, the default 4 stands.
        unsigned code = 4;
        in >> code;
        auto f = faults.find(name);
        if (f == faults.end())
            return "error: unknown fault " + name;
        sim.setFault(f->second, static_cast<uint8_t>(code));
        return "ok";
    }
    return "error: unknown command";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s ADDRESS [-p PORT] [-c CONTROLPORT] [-s COB CIB DOB DIB] [-i ID]\n",
                argv[0]);
        return 2;
    }
    const std::string address = argv[1];
    uint16_t port = 502, controlPort = 5020;
    bksim::CouplerSim sim;
    // Options after the address are read in order; an unknown option, or one without all its
    // values, ends the program with status 2 before anything listens.
    for (int i = 2; i < argc; i++) {
        const std::string opt = argv[i];
        if (opt == "-p" && i + 1 < argc)
            port = static_cast<uint16_t>(atoi(argv[++i]));
        else if (opt == "-c" && i + 1 < argc)
            controlPort = static_cast<uint16_t>(atoi(argv[++i]));
        else if (opt == "-i" && i + 1 < argc)
            sim.setIdentity(argv[++i]);
        else if (opt == "-s" && i + 4 < argc) {
            // The four image sizes in bits, in the order complex out, complex in, digital out,
            // digital in.
            uint16_t v[4];
            for (auto &x : v)
                x = static_cast<uint16_t>(atoi(argv[++i]));
            sim.setSizes(v[0], v[1], v[2], v[3]);
        } else {
            fprintf(stderr, "bkSim: unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    std::string error;
    // The Modbus server starts first, so a failure there exits with status 1 before the control
    // port is opened.
    if (!sim.start(address, port, &error)) {
        fprintf(stderr, "bkSim: %s\n", error.c_str());
        return 1;
    }
    // SO_REUSEADDR lets a restarted simulator bind the control port again while the old socket
    // lingers.
    const int ctl = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(ctl, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(controlPort);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (bind(ctl, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(ctl, 4) != 0) {
        fprintf(stderr, "bkSim: cannot listen on control port %u: %s\n", controlPort, strerror(errno));
        return 1;
    }
    // Flushed so a test that waits on standard output sees the ready line at once.
    printf("bkSim ready on %s:%u\n", address.c_str(), port);
    fflush(stdout);
    // Control clients are served one at a time: the next accept waits until the current client
    // closes.
    for (;;) {
        const int fd = accept(ctl, nullptr, nullptr);
        if (fd < 0)
            continue;
        FILE *f = fdopen(fd, "r+");
        char line[256];
        // Each line, newline included, becomes one command, and its answer is flushed before the
        // next line is read.
        while (f && fgets(line, sizeof line, f)) {
            fprintf(f, "%s\n", command(sim, line).c_str());
            fflush(f);
        }
        if (f)
            fclose(f);
        else
            close(fd);
    }
}
