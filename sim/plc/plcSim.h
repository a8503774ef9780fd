// A ControlLogix-like PLC for tests: an EtherNet/IP module that answers ListServices,
// RegisterSession and SendRRData, its identity object, and a controller in one backplane slot
// whose tags are read and written through Unconnected Send, alone or in Multiple Service
// packets. Replies can be refused, delayed, cut, split or dropped on request.
#ifndef INC_plcSim_H
#define INC_plcSim_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plcsim {

using Bytes = std::vector<uint8_t>;

enum TypeCode : uint16_t {
    BOOL = 0x00C1, SINT = 0x00C2, INT = 0x00C3, DINT = 0x00C4, REAL = 0x00CA, BITS = 0x00D3,
    STRUCT = 0x02A0
};
constexpr uint16_t stringHandle = 4046;
constexpr size_t stringCapacity = 82;

// One addressable piece of data: a scalar, an array, a STRING or an opaque structure.
struct Tag {
    std::string name;     // as addressed: "Level", "Axis[1].Pos", "Cfg.Table"
    uint16_t type = DINT;
    uint16_t handle = 0;  // structures only
    size_t elementSize = 4;
    size_t count = 1;     // elements (32-bit words for BOOL arrays)
    Bytes data;           // count * elementSize bytes, little-endian
};

// Tags by name. The file has one tag a line: NAME TYPE[N] [= values], "#" comments.
// TYPE is BOOL, SINT, INT, DINT, REAL, STRING or STRUCT(handle); BOOL[N] holds N bits packed
// in 32-bit words, and an index into it counts those words. Values are numbers (or one
// quoted text for a STRING, or hex bytes for a STRUCT).
class TagTable {
public:
    bool define(const std::string &line, std::string *error);
    bool load(const std::string &file, std::string *error);
    bool loadText(const std::string &text, std::string *error);
    Tag *find(const std::string &name);
    // Copies of one tag's typed data or a value set from text, for tests and the console.
    bool set(const std::string &name, const std::string &values, std::string *error);
    bool get(const std::string &name, Tag *copy);
    std::mutex lock;
private:
    std::map<std::string, Tag> tags;
};

struct Identity {
    uint16_t vendor = 1;          // Rockwell
    uint16_t deviceType = 12;     // communications adapter
    uint16_t productCode = 166;
    uint8_t major = 3, minor = 1;
    uint16_t status = 0x0030;
    uint32_t serial = 0x00C0FFEE;
    std::string name = "1756-ENBT/A";
};

struct Fault {
    enum Kind {
        drop,     // no reply, the connection stays open
        close,    // close the connection instead of replying
        delay,    // reply after `millisec`
        truncate, // send only the first `bytes` of the reply, then nothing
        split,    // send the reply in pieces of `segments` bytes (the rest last)
        status,   // CIP error: general status `cipStatus` with `extStatus` words
        encapStatus, // encapsulation error status `encap`
        raw,      // send `rawReply` instead of the reply
    } kind = drop;
    uint16_t command = 0;      // encapsulation command it applies to; 0: any
    int service = -1;          // CIP service of the request (inside an Unconnected Send); -1: any
    int times = -1;            // how many replies it spoils; -1: all
    int millisec = 0;
    size_t bytes = 0;
    std::vector<size_t> segments;
    uint8_t cipStatus = 0;
    std::vector<uint16_t> extStatus;
    uint32_t encap = 0;
    Bytes rawReply;
};

class PlcSim {
public:
    PlcSim();
    ~PlcSim();
    PlcSim(const PlcSim &) = delete;
    PlcSim &operator=(const PlcSim &) = delete;

    TagTable tags;
    Identity identity;
    int slot = 0;
    // Unconnected messages larger than this get "Too much data"; 0: no limit.
    size_t maxRequest = 0;

    // Listens on addr:port. With port 44818 busy on addr, tries addr + 1, ... when
    // `searchFree`; the address in use is `address()`.
    bool start(const std::string &addr, uint16_t port = 44818, bool searchFree = false,
               std::string *error = nullptr);
    void stop();
    std::string address() const { return addr_; }
    uint16_t port() const { return port_; }

    void addFault(const Fault &fault);
    void clearFaults();
    void refuseConnections(bool refuse);

    // What arrived: every encapsulation message received, in order.
    std::vector<Bytes> requests();
    size_t connections();

    // The reply to one complete encapsulation message (empty: none). Public for tests that
    // need the simulator's answer without a socket.
    Bytes handle(const Bytes &request, uint32_t *session, bool *closeAfter);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    std::string addr_;
    uint16_t port_ = 0;
};

// Bytes from "0A 0b,0x0C" style text.
Bytes hexBytes(const std::string &text);

} // namespace plcsim

#endif
