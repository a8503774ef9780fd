// The simulated PLC: EtherNet/IP module, identity object and controller.
#include "plcSim.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plcsim {

namespace {

// Simulates a PLC's EtherNet/IP side over TCP: a listener thread accepts connections and gives
// each one a thread running serve, which reads whole encapsulation messages, logs them and passes
// them to handle. handle answers encapsulation commands itself, hands SendRRData payloads to
// module (identity attributes and Unconnected Send), and module forwards the embedded request to
// controller, which reads and writes tags or unpacks Multiple Service packets. Queued faults are
// matched per request by takeFault and either change the reply inside handle/module or change how
// serve sends it. The fault list, request log and connection list share Impl::lock, tag access
// takes the tag table's own lock, and stop wakes every blocked thread through one pipe.
const uint16_t cmdListServices = 0x0004, cmdRegisterSession = 0x0065,
               cmdUnRegisterSession = 0x0066, cmdSendRRData = 0x006F;

// Little-endian readers; callers must have checked that 2 or 4 bytes are available at p.
uint16_t u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void add16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void add32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Builds a Message Router reply: the request's service with the reply bit set, a reserved zero,
// the general status, the count of extended status words, those words, then data. Example:
// mrReply(0x4D, 0xFF, {0x2105}) gives CD 00 FF 01 05 21.
Bytes mrReply(uint8_t service, uint8_t status, const std::vector<uint16_t> &ext = {},
              const Bytes &data = {})
{
    Bytes r{static_cast<uint8_t>(service | 0x80), 0, status,
            static_cast<uint8_t>(ext.size())};
    for (uint16_t w : ext)
        add16(r, w);
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// Builds the 24-byte encapsulation header (command, body length, session, status, the request's
// 8-byte sender context copied back, options 0) followed by the body; context must point at 8
// readable bytes.
Bytes encapsulation(uint16_t command, uint32_t session, uint32_t status, const uint8_t *context,
                    const Bytes &data)
{
    Bytes r;
    add16(r, command);
    add16(r, static_cast<uint16_t>(data.size()));
    add32(r, session);
    add32(r, status);
    r.insert(r.end(), context, context + 8);
    add32(r, 0);
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// A symbolic path as a tag name and the index of its last element.
struct Target {
    std::string name;
    size_t start = 0;
};

// Parses logical segments of a symbolic path. Example: 91 04 'Axis' 28 01 91 03 'Pos' 00 gives
// "Axis[1].Pos" with start 0, because the index is followed by another name; 91 05 'Level' 00 28
// 03 gives "Level" with start 3. Any unknown or short segment, a zero-length name, or a path with
// no name fails.
bool symbolic(const uint8_t *p, size_t size, Target *t)
{
    const uint8_t *end = p + size;
    std::string name;
    bool haveIndex = false;
    size_t index = 0;
    while (p < end) {
        if (haveIndex) { // an element that was not the last belongs to the name
            name += "[" + std::to_string(index) + "]";
            haveIndex = false;
        }
        size_t left = static_cast<size_t>(end - p);
        // A name segment is padded to an even length, so a 5-character name takes 2 + 5 + 1 bytes.
        if (p[0] == 0x91 && left >= 2 && 2u + p[1] + (p[1] & 1) <= left && p[1] > 0) {
            if (!name.empty())
                name += '.';
            name.append(reinterpret_cast<const char *>(p + 2), p[1]);
            p += 2 + p[1] + (p[1] & 1);
        } else if (p[0] == 0x28 && left >= 2) {
            index = p[1], haveIndex = true, p += 2;
        } else if (p[0] == 0x29 && left >= 4) {
            index = u16(p + 2), haveIndex = true, p += 4;
        } else if (p[0] == 0x2A && left >= 6) {
            index = u32(p + 2), haveIndex = true, p += 6;
        } else {
            return false;
        }
    }
    // Element indexes alone, with no name, are rejected.
    if (name.empty())
        return false;
    t->name = name;
    t->start = haveIndex ? index : 0;
    return true;
}

} // namespace

struct PlcSim::Impl {
    PlcSim *owner = nullptr;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::thread listener;
    // Guards faults, log, accepted and conns; each connection thread and the listener take it.
    std::mutex lock; // faults, log, connections
    std::list<Fault> faults;
    std::vector<Bytes> log;
    size_t accepted = 0;
    // Read by the listener thread on every accept, set from the console thread.
    std::atomic<bool> refuse{false};
    std::atomic<bool> stopping{false};
    // Shared by all connections, so each RegisterSession on any connection gets a new number.
    std::atomic<uint32_t> nextSession{0x1001};
    struct Conn {
        int fd;
        std::thread thread;
        // Set by the connection thread when serve returns; reap only joins threads whose flag is
        // set, so it never blocks on a live connection.
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Connections whose peer went away: joined and closed before the next is taken.
    void reap()
    {
        for (auto it = conns.begin(); it != conns.end();) {
            if (*it->done) {
                it->thread.join();
                ::close(it->fd);
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::list<Conn> conns;

    // Returns a copy of the first queued fault, in insertion order, that matches the command (0
    // matches any) and service (-1 matches any) and still has uses left. A positive times is
    // decremented before the copy, -1 never runs out, and spent faults with times 0 stay in the
    // list but are skipped.
    bool takeFault(uint16_t command, int service, Fault *out)
    {
        std::lock_guard<std::mutex> g(lock);
        for (auto &f : faults) {
            if (f.times == 0)
                continue;
            if (f.command && f.command != command)
                continue;
            if (f.service >= 0 && f.service != service)
                continue;
            if (f.times > 0)
                --f.times;
            *out = f;
            return true;
        }
        return false;
    }

    // Encodes one identity attribute from owner->identity; attribute 7 is a one-byte length
    // followed by the name characters. Any other attribute number sets status 0x14 and returns no
    // data.
    Bytes identityAttribute(uint8_t attr, uint8_t *status)
    {
        const Identity &id = owner->identity;
        Bytes d;
        *status = 0;
        switch (attr) {
        case 1: add16(d, id.vendor); break;
        case 2: add16(d, id.deviceType); break;
        case 3: add16(d, id.productCode); break;
        case 4: d = {id.major, id.minor}; break;
        case 5: add16(d, id.status); break;
        case 6: add32(d, id.serial); break;
        case 7:
            d.push_back(static_cast<uint8_t>(id.name.size()));
            d.insert(d.end(), id.name.begin(), id.name.end());
            break;
        default: *status = 0x14; break;
        }
        return d;
    }

    // Request data is a 16-bit element count; the reply is the type code, the structure handle for
    // STRUCT tags, then count elements taken from the path's start index. Example: a DINT tag of
    // 10 elements read at index 3 with count 2 returns data bytes 12 to 19. A zero count or one
    // that runs past the tag's end fails with extended status 0x2105.
    Bytes readTag(const Bytes &path, const uint8_t *data, size_t size)
    {
        Target t;
        if (!symbolic(path.data(), path.size(), &t))
            return mrReply(0x4C, 0x04);
        if (size < 2)
            return mrReply(0x4C, 0x13);
        size_t count = u16(data);
        // Holds the tag table lock across find and the copy, so the console cannot change the tag
        // halfway through a read.
        std::lock_guard<std::mutex> g(owner->tags.lock);
        Tag *tag = owner->tags.find(t.name);
        if (!tag)
            return mrReply(0x4C, 0x04);
        if (count == 0 || t.start + count > tag->count)
            return mrReply(0x4C, 0xFF, {0x2105});
        Bytes d;
        add16(d, tag->type);
        if (tag->type == STRUCT)
            add16(d, tag->handle);
        d.insert(d.end(), tag->data.begin() + static_cast<long>(t.start * tag->elementSize),
                 tag->data.begin() + static_cast<long>((t.start + count) * tag->elementSize));
        return mrReply(0x4C, 0, {}, d);
    }

    // Request data is type, a structure handle for STRUCT only, element count, then the values,
    // which must fill exactly count * elementSize bytes. Type or handle mismatches fail with
    // extended status 0x2107, ranges like readTag, too few bytes with 0x13 and too many with 0x15;
    // only a fully valid request touches the tag.
    Bytes writeTag(const Bytes &path, const uint8_t *data, size_t size)
    {
        Target t;
        if (!symbolic(path.data(), path.size(), &t))
            return mrReply(0x4D, 0x04);
        if (size < 4)
            return mrReply(0x4D, 0x13);
        uint16_t type = u16(data);
        size_t at = 2;
        uint16_t handle = 0;
        if (type == STRUCT) {
            if (size < 6)
                return mrReply(0x4D, 0x13);
            handle = u16(data + 2);
            at = 4;
        }
        size_t count = u16(data + at);
        at += 2;
        std::lock_guard<std::mutex> g(owner->tags.lock);
        Tag *tag = owner->tags.find(t.name);
        if (!tag)
            return mrReply(0x4D, 0x04);
        if (type != tag->type || (type == STRUCT && handle != tag->handle))
            return mrReply(0x4D, 0xFF, {0x2107});
        if (count == 0 || t.start + count > tag->count)
            return mrReply(0x4D, 0xFF, {0x2105});
        size_t bytes = count * tag->elementSize;
        // at is at most size here: the size checks above guarantee 4 or 6 bytes before the values,
        // so the subtraction cannot wrap.
        if (size - at < bytes)
            return mrReply(0x4D, 0x13);
        if (size - at > bytes)
            return mrReply(0x4D, 0x15);
        std::memcpy(tag->data.data() + t.start * tag->elementSize, data + at, bytes);
        return mrReply(0x4D, 0);
    }

    // A Message Router request: service, path words, path, data. Returns false when it is
    // too short to say what it is.
    static bool splitRequest(const uint8_t *p, size_t size, uint8_t *service, Bytes *path,
                             const uint8_t **data, size_t *dataSize)
    {
        // p[1] counts 16-bit path words. Example: size 10 with p[1] = 3 gives a 6-byte path at
        // offset 2 and 2 data bytes.
        if (size < 2 || 2u + 2u * p[1] > size)
            return false;
        *service = p[0];
        path->assign(p + 2, p + 2 + 2 * p[1]);
        *data = p + 2 + 2 * p[1];
        *dataSize = size - 2 - 2 * p[1];
        return true;
    }

    // nested is set for requests taken out of a Multiple Service packet, so a packet inside a
    // packet is refused rather than unpacked again.
    Bytes controller(const uint8_t *p, size_t size, bool nested = false)
    {
        uint8_t service;
        Bytes path;
        const uint8_t *data;
        size_t dataSize;
        if (!splitRequest(p, size, &service, &path, &data, &dataSize))
            return mrReply(size ? p[0] : 0, 0x13);
        switch (service) {
        case 0x4C: return readTag(path, data, dataSize);
        case 0x4D: return writeTag(path, data, dataSize);
        case 0x0A:
            if (!nested && path == Bytes{0x20, 0x02, 0x24, 0x01})
                return multiple(data, dataSize);
            return mrReply(service, 0x05);
        }
        return mrReply(service, 0x08);
    }

    // Data is a count n, n offsets measured from the start of this data, then the requests. Each
    // request runs from its offset to the next one, the last to the end; an offset into the offset
    // table or a decreasing pair rejects the whole packet. Reply offsets restart at 2 + 2n: for
    // two replies of 6 and 10 bytes they are 6 and 12.
    Bytes multiple(const uint8_t *p, size_t size)
    {
        if (size < 2)
            return mrReply(0x0A, 0x13);
        size_t n = u16(p);
        if (2 + 2 * n > size)
            return mrReply(0x0A, 0x13);
        std::vector<Bytes> replies;
        bool failed = false;
        for (size_t i = 0; i < n; ++i) {
            size_t start = u16(p + 2 + 2 * i);
            size_t end = i + 1 < n ? u16(p + 2 + 2 * (i + 1)) : size;
            if (start < 2 + 2 * n || end > size || end < start)
                return mrReply(0x0A, 0x13);
            replies.push_back(controller(p + start, end - start, true));
            // Byte 2 of every Message Router reply is its general status; any nonzero one makes
            // the packet status 0x1E, while each reply still carries its own result.
            failed |= replies.back()[2] != 0;
        }
        Bytes d;
        add16(d, static_cast<uint16_t>(n));
        size_t offset = 2 + 2 * n;
        for (const Bytes &r : replies) {
            add16(d, static_cast<uint16_t>(offset));
            offset += r.size();
        }
        for (const Bytes &r : replies)
            d.insert(d.end(), r.begin(), r.end());
        return mrReply(0x0A, failed ? 0x1E : 0, {}, d);
    }

    // The route must be exactly one port segment naming port 1 and this simulator's slot. Example:
    // a 9-byte message gives at = 4 + 9 + 1 = 14, and with one route word the data must be exactly
    // 18 bytes.
    Bytes unconnectedSend(const uint8_t *p, size_t size)
    {
        // priority/tick, ticks, message size, message, pad, route words, reserved, route
        if (size < 4)
            return mrReply(0x52, 0x13);
        size_t m = u16(p + 2);
        size_t at = 4 + m + (m & 1);
        if (at + 2 > size)
            return mrReply(0x52, 0x13);
        size_t routeWords = p[at];
        if (at + 2 + 2 * routeWords != size || routeWords < 1)
            return mrReply(0x52, 0x13);
        const uint8_t *route = p + at + 2;
        if (route[0] != 0x01 || route[1] != owner->slot || routeWords != 1)
            return mrReply(0x52, 0x01, {0x0204});
        // The error reply carries the embedded request's service (p[4]), not 0x52, as the
        // controller's own replies do.
        if (owner->maxRequest && m > owner->maxRequest)
            return mrReply(p[4], 0x15);
        // The embedded message's reply is returned as is, without any Unconnected Send wrapper.
        return controller(p + 4, m);
    }

    // Serves requests to the module itself: Get Attribute Single on the identity object (class 1,
    // instance 1, 8-bit attribute in path byte 5) and Unconnected Send to the backplane port. A
    // status fault replaces any of these with its error.
    Bytes module(const uint8_t *p, size_t size, const Fault *fault)
    {
        uint8_t service;
        Bytes path;
        const uint8_t *data;
        size_t dataSize;
        if (!splitRequest(p, size, &service, &path, &data, &dataSize))
            return mrReply(size ? p[0] : 0, 0x13);
        if (fault && fault->kind == Fault::status) {
            uint8_t s = service;
            // Data of an Unconnected Send is priority, ticks and a 2-byte size before the embedded
            // request, so its service sits at data[4]; the fault reply then looks like one from
            // the controller.
            if (service == 0x52 && dataSize >= 5)
                s = data[4];
            return mrReply(s, fault->cipStatus, fault->extStatus);
        }
        if (service == 0x0E) {
            if (path.size() != 6 || path[0] != 0x20 || path[1] != 0x01 || path[2] != 0x24 ||
                path[3] != 0x01 || path[4] != 0x30)
                return mrReply(service, 0x05);
            uint8_t status;
            Bytes d = identityAttribute(path[5], &status);
            return mrReply(service, status, {}, status ? Bytes{} : d);
        }
        if (service == 0x52) {
            if (path != Bytes{0x20, 0x06, 0x24, 0x01})
                return mrReply(service, 0x05);
            return unconnectedSend(data, dataSize);
        }
        return mrReply(service, 0x08);
    }

    // The CIP service a SendRRData asks for, looking inside an Unconnected Send.
    static int serviceOf(const Bytes &request)
    {
        if (request.size() < 24 + 16 + 2 || u16(request.data()) != cmdSendRRData)
            return -1;
        const uint8_t *cip = request.data() + 40;
        size_t size = request.size() - 40;
        if (cip[0] == 0x52 && size >= 2 + 2u * cip[1] + 5)
            return cip[2 + 2 * cip[1] + 4];
        return cip[0];
    }

    // Expects at least 24 bytes with the body length already checked by the caller. An empty reply
    // means send nothing; closeAfter asks the caller to end the connection. An encapStatus fault
    // answers any command with just a header carrying the fault's status.
    Bytes handle(const Bytes &req, uint32_t *session, bool *closeAfter, const Fault *fault)
    {
        *closeAfter = false;
        const uint8_t *h = req.data();
        uint16_t command = u16(h);
        const uint8_t *context = h + 12;
        const uint8_t *body = h + 24;
        size_t length = req.size() - 24;
        if (fault && fault->kind == Fault::encapStatus)
            return encapsulation(command, *session, fault->encap, context, {});
        switch (command) {
        case cmdListServices: {
            // One service item: type 0x0100, 20 bytes of version, flags and a 16-byte zero-padded
            // name.
            Bytes d;
            add16(d, 1);
            add16(d, 0x0100);
            add16(d, 20);
            add16(d, 1);
            add16(d, 0x0120);
            const char name[16] = "Communications";
            d.insert(d.end(), name, name + 16);
            return encapsulation(command, 0, 0, context, d);
        }
        case cmdRegisterSession: {
            // The body must be exactly protocol version and option flags; a wrong version gets
            // status 105 with the request body echoed back and no session.
            if (length != 4)
                return encapsulation(command, 0, 0x65, context, {});
            if (u16(body) != 1)
                return encapsulation(command, 0, 105, context, Bytes(body, body + 4));
            *session = nextSession++;
            return encapsulation(command, *session, 0, context, Bytes(body, body + 4));
        }
        // UnRegisterSession has no reply; serve ends the connection before sending anything.
        case cmdUnRegisterSession: *closeAfter = true; return {};
        case cmdSendRRData: {
            // Only the session registered on this connection is accepted; a session number from
            // another connection is refused too.
            if (*session == 0 || u32(h + 4) != *session)
                return encapsulation(command, u32(h + 4), 100, context, {});
            // The common packet format must hold two items: a null address item of length 0 and an
            // unconnected data item (0xB2) whose length is the rest of the body.
            if (length < 16 || u16(body + 6) != 2 || u16(body + 8) != 0 || u16(body + 10) != 0 ||
                u16(body + 12) != 0xB2 || u16(body + 14) != length - 16)
                return encapsulation(command, *session, 3, context, {});
            Bytes cip = module(body + 16, length - 16, fault);
            // The reply repeats the same layout with interface handle and timeout zero and the
            // data item sized to the CIP reply.
            Bytes d;
            add32(d, 0);
            add16(d, 0);
            add16(d, 2);
            add16(d, 0);
            add16(d, 0);
            add16(d, 0xB2);
            add16(d, static_cast<uint16_t>(cip.size()));
            d.insert(d.end(), cip.begin(), cip.end());
            return encapsulation(command, *session, 0, context, d);
        }
        }
        // Unknown commands get encapsulation status 1 with no body.
        return encapsulation(command, *session, 1, context, {});
    }

    // Loops because send may write only part of the buffer; on error or a closed peer it gives up
    // quietly and serve finds out on its next read.
    void sendAll(int fd, const uint8_t *p, size_t n)
    {
        while (n > 0) {
            ssize_t s = ::send(fd, p, n, MSG_NOSIGNAL);
            if (s <= 0)
                return;
            p += s;
            n -= static_cast<size_t>(s);
        }
    }

    // Reads exactly n bytes unless the peer goes away or the simulator stops.
    bool readExactly(int fd, uint8_t *p, size_t n)
    {
        while (n > 0) {
            // wake[0] is written once by stop and never read, so once stop runs every poll here
            // and in listen sees it readable and returns false at once.
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (fds[1].revents)
                return false;
            ssize_t got = ::recv(fd, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }

    // Handles one connection until the peer closes, sends a short or bad read, sends
    // UnRegisterSession, a close fault fires, or the simulator stops. The session starts at 0, so
    // SendRRData fails until RegisterSession succeeds on this connection.
    void serve(int fd)
    {
        uint32_t session = 0;
        for (;;) {
            Bytes req(24);
            if (!readExactly(fd, req.data(), 24))
                break;
            // The body length comes from the header, so a message can be at most 24 + 65535 bytes.
            size_t length = u16(req.data() + 2);
            req.resize(24 + length);
            if (length && !readExactly(fd, req.data() + 24, length))
                break;
            {
                std::lock_guard<std::mutex> g(lock);
                // Every message is logged before any fault is applied, including ones that end up
                // dropped or closing the connection.
                log.push_back(req);
            }
            Fault f;
            bool faulted = takeFault(u16(req.data()), serviceOf(req), &f);
            bool closeAfter = false;
            // The reply is built even for drop, close and raw faults, so a RegisterSession still
            // assigns a session when its reply is lost.
            Bytes reply = handle(req, &session, &closeAfter, faulted ? &f : nullptr);
            if (closeAfter)
                break;
            if (faulted) {
                switch (f.kind) {
                case Fault::drop: continue;
                case Fault::close: goto done;
                // Delay sleeps, then leaves the switch to send the whole reply below; status and
                // encapStatus faults were already applied in handle and also send normally.
                case Fault::delay:
                    std::this_thread::sleep_for(std::chrono::milliseconds(f.millisec));
                    break;
                case Fault::truncate:
                    sendAll(fd, reply.data(), std::min(f.bytes, reply.size()));
                    continue;
                case Fault::split: {
                    size_t at = 0;
                    for (size_t piece : f.segments) {
                        // Pieces are cut to what is left, so segments longer than the reply simply
                        // end early; whatever the segments did not cover goes out last.
                        piece = std::min(piece, reply.size() - at);
                        sendAll(fd, reply.data() + at, piece);
                        at += piece;
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                    sendAll(fd, reply.data() + at, reply.size() - at);
                    continue;
                }
                case Fault::raw: sendAll(fd, f.rawReply.data(), f.rawReply.size()); continue;
                default: break;
                }
            }
            sendAll(fd, reply.data(), reply.size());
        }
    // Only shuts the socket down; the descriptor stays open until reap or stop closes it after
    // joining this thread.
    done:
        ::shutdown(fd, SHUT_RDWR);
    }

    // Accepts connections until the wake pipe signals. A refused connection is closed at once and
    // not counted in accepted.
    void listen()
    {
        for (;;) {
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents)
                return;
            // A failed accept is retried on the next poll rather than ending the listener.
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            if (refuse) {
                ::close(fd);
                continue;
            }
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // The lock is held while the entry is added and its thread assigned, so stop never
            // swaps out an entry without its thread.
            std::lock_guard<std::mutex> g(lock);
            reap();
            ++accepted;
            auto done = std::make_shared<std::atomic<bool>>(false);
            conns.push_back({fd, std::thread(), done});
            // done is shared with the thread, which sets it last, after serve returns.
            conns.back().thread = std::thread([this, fd, done] {
                serve(fd);
                *done = true;
            });
        }
    }
};

PlcSim::PlcSim() : impl(std::make_unique<Impl>())
{
    impl->owner = this;
}

PlcSim::~PlcSim()
{
    stop();
}

bool PlcSim::start(const std::string &addr, uint16_t port, bool searchFree, std::string *error)
{
    auto fail = [&](const std::string &why) {
        if (error)
            *error = "plcSim: " + why;
        return false;
    };
    in_addr a{};
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1)
        return fail("'" + addr + "' is not a dotted IPv4 address");
    for (int attempt = 0; attempt < 256; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return fail(std::string("cannot create socket: ") + strerror(errno));
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr = a;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
            ::listen(fd, 16) == 0) {
            socklen_t len = sizeof sa;
            getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
            addr_ = text;
            port_ = ntohs(sa.sin_port);
            impl->listenFd = fd;
            if (pipe2(impl->wake, O_CLOEXEC) != 0) {
                ::close(fd);
                return fail("cannot create wake-up pipe");
            }
            impl->stopping = false;
            impl->listener = std::thread([this] { impl->listen(); });
            return true;
        }
        int err = errno;
        ::close(fd);
        if (!searchFree || err != EADDRINUSE)
            return fail("cannot listen on " + std::string(inet_ntoa(a)) + ":" +
                        std::to_string(port) + ": " + strerror(err));
        a.s_addr = htonl(ntohl(a.s_addr) + 1);
    }
    return fail("no free address after " + addr);
}

// Returns at once when not listening, so the destructor's call after an explicit stop does
// nothing. The listener is joined first so no connection can be added after conns is swapped out;
// shutdown then unblocks any connection thread stuck in recv or send before its join.
void PlcSim::stop()
{
    if (impl->listenFd < 0)
        return;
    impl->stopping = true;
    // The pipe byte is never consumed; its presence is what every poll waits for.
    if (::write(impl->wake[1], "x", 1) < 0) {
    }
    if (impl->listener.joinable())
        impl->listener.join();
    std::list<Impl::Conn> conns;
    {
        std::lock_guard<std::mutex> g(impl->lock);
        conns.swap(impl->conns);
    }
    for (auto &c : conns) {
        ::shutdown(c.fd, SHUT_RDWR);
        if (c.thread.joinable())
            c.thread.join();
        ::close(c.fd);
    }
    ::close(impl->listenFd);
    ::close(impl->wake[0]);
    ::close(impl->wake[1]);
    // Marks the simulator as stopped; start can be called again, creating a new pipe and listener.
    impl->listenFd = -1;
}

void PlcSim::addFault(const Fault &fault)
{
    std::lock_guard<std::mutex> g(impl->lock);
    impl->faults.push_back(fault);
}

void PlcSim::clearFaults()
{
    std::lock_guard<std::mutex> g(impl->lock);
    impl->faults.clear();
}

void PlcSim::refuseConnections(bool refuse)
{
    impl->refuse = refuse;
}

// Returns a copy of the log, so later traffic does not change the returned vector.
std::vector<Bytes> PlcSim::requests()
{
    std::lock_guard<std::mutex> g(impl->lock);
    return impl->log;
}

// Counts connections accepted since construction; refused ones are not included.
size_t PlcSim::connections()
{
    std::lock_guard<std::mutex> g(impl->lock);
    return impl->accepted;
}

// Rejects anything that is not exactly one message (24-byte header plus its stated length) by
// asking for a close with no reply. Queued faults are never applied on this path.
Bytes PlcSim::handle(const Bytes &request, uint32_t *session, bool *closeAfter)
{
    if (request.size() < 24 || request.size() != 24u + u16(request.data() + 2)) {
        *closeAfter = true;
        return {};
    }
    return impl->handle(request, session, closeAfter, nullptr);
}

} // namespace plcsim
