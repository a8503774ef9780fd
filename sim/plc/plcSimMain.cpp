// plcSim: a simulated ControlLogix PLC on one address, steered from standard input.
//
//   plcSim [-a ADDR] [-p PORT] [-s SLOT] [-n NAME] TAGFILE
//
// Console commands: set TAG VALUES | get TAG | fault KIND [key=value ...] | clear |
// refuse 0|1 | quit. KIND is drop, close, delay, truncate, split, status, encap or raw; keys are
// command, service, times, ms, bytes, segments (a,b,...), status, ext (a,b,...), encap, raw
// (hex bytes, joined by commas).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "plcSim.h"

using namespace plcsim;

namespace {

// Prints the command line syntax to standard error.
void usage()
{
    fprintf(stderr, "usage: plcSim [-a ADDR] [-p PORT] [-s SLOT] [-n NAME] TAGFILE\n");
}

// Splits comma-separated numbers; each is read with base 0, so "0x10,8" gives 16 and 8, and text
// that is not a number gives 0.
std::vector<size_t> numbers(const std::string &text)
{
    std::vector<size_t> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(std::strtoul(item.c_str(), nullptr, 0));
    return out;
}

// Reads the fault kind, then key=value words until the line ends; "encap" selects the
// encapsulation status fault. Values use base 0 and an unparsable one becomes 0. ext appends
// words, so repeating it accumulates. On error f may already be partly filled, and the caller
// discards it.
bool parseFault(std::istringstream &in, Fault *f, std::string *error)
{
    std::string kind;
    in >> kind;
    static const std::pair<const char *, Fault::Kind> kinds[] = {
        {"drop", Fault::drop},     {"close", Fault::close},   {"delay", Fault::delay},
        {"truncate", Fault::truncate}, {"split", Fault::split}, {"status", Fault::status},
        {"encap", Fault::encapStatus}, {"raw", Fault::raw}};
    bool known = false;
    for (auto &k : kinds)
        if (kind == k.first)
            f->kind = k.second, known = true;
    if (!known) {
        *error = "unknown fault '" + kind + "'";
        return false;
    }
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos) {
            *error = "expected key=value, got '" + word + "'";
            return false;
        }
        std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        long v = std::strtol(value.c_str(), nullptr, 0);
        if (key == "command") f->command = static_cast<uint16_t>(v);
        else if (key == "service") f->service = static_cast<int>(v);
        else if (key == "times") f->times = static_cast<int>(v);
        else if (key == "ms") f->millisec = static_cast<int>(v);
        else if (key == "bytes") f->bytes = static_cast<size_t>(v);
        else if (key == "segments") f->segments = numbers(value);
        else if (key == "status") f->cipStatus = static_cast<uint8_t>(v);
        else if (key == "ext") {
            for (size_t w : numbers(value))
                f->extStatus.push_back(static_cast<uint16_t>(w));
        } else if (key == "encap") f->encap = static_cast<uint32_t>(v);
        else if (key == "raw") {
            // Commas become spaces before hexBytes parses them, so raw=0A,0B,0C gives three bytes.
            std::string hex = value;
            for (char &c : hex)
                if (c == ',')
                    c = ' ';
            f->rawReply = hexBytes(hex);
        } else {
            *error = "unknown key '" + key + "'";
            return false;
        }
    }
    return true;
}

// Prints the tag's name, type code, element count and raw data bytes in hex.
void show(const Tag &tag)
{
    printf("%s type 0x%04X count %zu:", tag.name.c_str(), tag.type, tag.count);
    for (uint8_t b : tag.data)
        printf(" %02X", b);
    printf("\n");
}

} // namespace

// Options may come in any order; a missing option value prints usage and exits with status 2.
// Without a tag file no tags are loaded and every tag request fails as an unknown tag.
int main(int argc, char **argv)
{
    std::string addr = "127.0.0.1", file;
    unsigned port = 44818;
    PlcSim sim;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                exit(2);
            }
            return argv[++i];
        };
        if (a == "-a") addr = next();
        else if (a == "-p") port = static_cast<unsigned>(std::strtoul(next().c_str(), nullptr, 0));
        else if (a == "-s") sim.slot = std::atoi(next().c_str());
        else if (a == "-n") sim.identity.name = next();
        else if (a[0] == '-') { usage(); return 2; }
        else file = a;
    }
    std::string error;
    if (!file.empty() && !sim.tags.load(file, &error)) {
        fprintf(stderr, "plcSim: %s\n", error.c_str());
        return 1;
    }
    // SIGINT and SIGTERM are blocked before start creates any threads, so the listener and
    // connection threads inherit the mask and only the final sigwait receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (!sim.start(addr, static_cast<uint16_t>(port), false, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    printf("plcSim: listening on %s:%u, controller in slot %d\n", sim.address().c_str(),
           sim.port(), sim.slot);
    fflush(stdout);

    std::string line;
    // Reads one command a line; blank lines and lines starting with "#" are ignored. Output is
    // flushed after each command so a driving process sees replies at once.
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        if (!(in >> cmd) || cmd[0] == '#')
            continue;
        // Returning lets the simulator's destructor stop it and join every thread.
        if (cmd == "quit")
            return 0;
        if (cmd == "set") {
            std::string name, rest;
            in >> name;
            // The rest of the line, leading space included, is the value text passed to the tag
            // table.
            std::getline(in, rest);
            if (!sim.tags.set(name, rest, &error))
                printf("plcSim: set %s: %s\n", name.c_str(), error.c_str());
        } else if (cmd == "get") {
            std::string name;
            in >> name;
            Tag tag;
            if (sim.tags.get(name, &tag))
                show(tag);
            else
                printf("plcSim: no tag '%s'\n", name.c_str());
        } else if (cmd == "fault") {
            Fault f;
            if (parseFault(in, &f, &error))
                sim.addFault(f);
            else
                printf("plcSim: fault: %s\n", error.c_str());
        } else if (cmd == "clear") {
            sim.clearFaults();
        } else if (cmd == "refuse") {
            // A missing or unreadable value leaves on at 0, which accepts connections again.
            int on = 0;
            in >> on;
            sim.refuseConnections(on != 0);
        } else {
            printf("plcSim: unknown command '%s'\n", cmd.c_str());
        }
        fflush(stdout);
    }
    // Without a console, run until told to stop.
    int sig;
    // Once standard input ends, the process keeps serving until SIGINT or SIGTERM arrives.
    sigwait(&signals, &sig);
    return 0;
}
