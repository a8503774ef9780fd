// The client against the simulated PLC over TCP: session, identity, reads and writes of every
// type, combined requests, and PLCs that refuse, cut, split or keep silent.
#include <chrono>
#include <functional>
#include <thread>
#include <net/if.h>
#include <string>

#include "vexaSkip.h"
#include "eipTestUtil.h"
#include "plcSim.h"

using plcsim::Fault;

namespace {

// Every test case may run in its own process at the same time: each gets an address of its
// own, near a spot picked from its name.
std::string addressFor(const std::string &name)
{
    size_t h = std::hash<std::string>()(name);
    return "127.44." + std::to_string(h % 250 + 1) + "." + std::to_string((h >> 8) % 200 + 1);
}

CN_UINT command(const Bytes &msg)
{
    CN_UINT c;
    // The encapsulation command is read from the first two bytes of a captured request.
    unpack_UINT(msg.data(), &c);
    return c;
}

// Each test gets a simulator loaded from plc.tags on an address of its own, plus a zeroed
// connection. TearDown closes an open socket, frees the connection buffer and stops the simulator,
// and only then restores EIP_verbosity.
class EipSim : public testing::Test {
protected:
    plcsim::PlcSim sim;
    EIPConnection c{};
    // Captured at construction, before SetUp sets the verbosity to 0.
    int savedVerbosity = EIP_verbosity;

    void SetUp() override
    {
        std::string error;
        // A tag file that fails to load stops the test and shows the loader's error.
        ASSERT_TRUE(sim.tags.load(VEXA_TEST_DIR "/plc.tags", &error)) << error;
        const auto *info = testing::UnitTest::GetInstance()->current_test_info();
        // Suite and test name together choose the address, so tests with the same name in
        // different suites still differ.
        ASSERT_TRUE(sim.start(addressFor(std::string(info->test_suite_name()) + info->name()),
                              ETHERIP_PORT, true, &error))
            << error;
        EIP_verbosity = 0;
    }
    void TearDown() override
    {
        // Verbosity stays 0 while the socket is shut and the simulator is stopped.
        EIP_verbosity = 0;
        // A socket of 0 means no connection, as the tests check after EIP_shutdown and after
        // failed start-ups.
        if (c.sock > 0)
            EIP_shutdown(&c);
        EIP_free_connection_buffer(&c);
        sim.stop();
        EIP_verbosity = savedVerbosity;
    }
    // Slot 0 and a timeout of 1000 are used unless a test asks for other values.
    bool startup(int slot = 0, size_t timeout = 1000)
    {
        return EIP_startup(&c, sim.address().c_str(), ETHERIP_PORT, slot, timeout);
    }
    Bytes read(const char *text, size_t elements, bool *ok = nullptr)
    {
        Tag tag(text);
        size_t size = 0;
        // A tag that fails to parse skips the read and counts as a failed read; on success the
        // data are copied out before returning.
        const CN_USINT *data = tag.p ? EIP_read_tag(&c, tag.p, elements, &size, nullptr, nullptr)
                                     : nullptr;
        if (ok)
            *ok = data != nullptr;
        // An empty result comes both from a failure and from an empty reply, so callers that must
        // tell them apart pass ok.
        return data ? Bytes(data, data + size) : Bytes();
    }
    Bytes stored(const char *name)
    {
        plcsim::Tag t;
        // A missing tag is a non-fatal failure, and the data of a default plcsim::Tag come back.
        EXPECT_TRUE(sim.tags.get(name, &t)) << name;
        return t.data;
    }
};

} // namespace

TEST_F(EipSim, SessionAndIdentity)
{
    sim.identity.name = "1756-L61/B LOGIX5561";
    sim.identity.serial = 0x12345678;
    EipOutput out(9);
    ASSERT_TRUE(startup());
    EXPECT_NE(c.sock, 0);
    EXPECT_NE(c.session, 0u);
    EXPECT_EQ(c.transfer_buffer_limit, static_cast<size_t>(EIP_buffer_limit));
    EXPECT_EQ(c.info.vendor, sim.identity.vendor);
    EXPECT_EQ(c.info.device_type, sim.identity.deviceType);
    // The revision packs major into the low byte and minor into the high byte.
    EXPECT_EQ(c.info.revision, sim.identity.major | sim.identity.minor << 8);
    EXPECT_EQ(c.info.serial_number, 0x12345678u);
    EXPECT_STREQ(c.info.name, "1756-L61/B LOGIX5561");
    std::string text = out.text();
    EXPECT_NE(text.find("Identity information of target:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    USINT name          = '1756-L61/B LOGIX5561'\n"), std::string::npos);

    auto reqs = sim.requests();
    // Seven requests: list services, register session, then one SendRRData for each of five
    // attributes.
    ASSERT_EQ(reqs.size(), 7u);
    EXPECT_EQ(command(reqs[0]), EC_ListServices);
    EXPECT_EQ(command(reqs[1]), EC_RegisterSession);
    const int attributes[] = {1, 2, 4, 6, 7};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(command(reqs[2 + i]), EC_SendRRData);
        // The CIP request starts 40 bytes into each captured message; every attribute is a single
        // digit, so appending it to "30 0" forms the last byte.
        EXPECT_EQ(hexText(Bytes(reqs[2 + i].begin() + 40, reqs[2 + i].end())),
                  "0E 03 20 01 24 01 30 0" + std::to_string(attributes[i]));
    }
    EIP_shutdown(&c);
    EXPECT_EQ(c.sock, 0);
    // No reply is awaited: give the simulator a moment to take it.
    for (int i = 0; i < 200 && sim.requests().size() < 8; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // After up to 200 waits of 10 ms, 2 s in all, for an eighth request, the list is read again.
    reqs = sim.requests();
    EXPECT_EQ(command(reqs.back()), EC_UnRegisterSession);
}

TEST_F(EipSim, IdentityNameLengths)
{
    // Names of 0 and 99 characters still identify the target; at 100 the identity is dropped, yet
    // start-up goes on.
    struct Case {
        size_t length;
        bool identified;
    } cases[] = {{0, true}, {99, true}, {100, false}};
    for (const auto &k : cases) {
        sim.identity.name = std::string(k.length, 'N');
        EipOutput out(1);
        ASSERT_TRUE(startup()) << "the start-up succeeds without the identity";
        // The absence of the message is compared with whether the case expects identification.
        EXPECT_EQ(out.text().find("EIP_startup: cannot determine target's identity\n") ==
                      std::string::npos,
                  k.identified)
            << k.length;
        if (k.identified) {
            EXPECT_EQ(std::string(c.info.name), sim.identity.name);
        }
        // Each case closes its connection, and the next startup opens a new one.
        EIP_shutdown(&c);
    }
}

TEST_F(EipSim, IdentityNameLongerThanItsAttributeIsRefused)
{
    // A name attribute that announces 9 characters but carries 3.
    Bytes reply = hex("6F 00 19 00 01 10 00 00 00 00 00 00 46 75 6E 73 74 75 66 66 00 00 00 00 "
                      "00 00 00 00 00 00 02 00 00 00 00 00 B2 00 09 00 "
                      "8E 00 00 00 09 41 42 43 00");
    Fault f;
    f.kind = Fault::raw;
    f.command = EC_SendRRData;
    f.rawReply = reply;
    f.times = 1;
    // The fifth attribute read is the name: let the first four through.
    Fault pass;
    pass.kind = Fault::delay;
    pass.command = EC_SendRRData;
    pass.times = 4;
    sim.addFault(pass);
    sim.addFault(f);
    EipOutput out(2);
    ASSERT_TRUE(startup());
    EXPECT_NE(out.text().find("EIP_startup: cannot determine target's identity\n"),
              std::string::npos);
    // The refused name leaves info.name empty.
    EXPECT_STREQ(c.info.name, "");
}

TEST_F(EipSim, ReadsOfEveryType)
{
    ASSERT_TRUE(startup());
    struct Case {
        const char *tag;
        size_t elements;
        const char *data;
    } cases[] = {
        {"Flag", 1, "C1 00 01"},
        {"Small", 1, "C2 00 FB"},
        {"Count", 1, "C3 00 FE FF"},
        {"Level", 1, "C4 00 2A 00 00 00"},
        {"Temp", 1, "CA 00 00 00 AC 41"},
        {"Table", 3, "CA 00 00 00 00 00 00 00 80 3F 00 00 00 40"},
        {"Table[8]", 2, "CA 00 00 00 00 41 00 00 10 41"},
        {"Bits", 2, "D3 00 05 00 00 00 00 00 00 80"},
        {"Bits[1]", 1, "D3 00 00 00 00 80"},
        {"Name", 1, "A0 02 CE 0F 05 00 00 00 68 65 6C 6C 6F"},
        {"Axis[1].Pos", 1, "CA 00 00 00 20 40"},
        {"Cfg.Limit", 1, "C4 00 07 00 00 00"},
        {"Blob", 1, "A0 02 34 12 01 02 03 04"},
    };
    for (const auto &k : cases) {
        bool ok;
        Bytes data = read(k.tag, k.elements, &ok);
        ASSERT_TRUE(ok) << k.tag;
        std::string text = hexText(data);
        // Only a prefix as long as the expected hex text is compared, so any bytes after it are
        // ignored.
        EXPECT_EQ(text.substr(0, std::strlen(k.data)), k.data) << k.tag;
    }
    Bytes name = read("Name", 1);
    char text[90];
    ASSERT_TRUE(get_CIP_STRING(name.data(), text, sizeof text));
    EXPECT_STREQ(text, "hello");
    Bytes small = read("Small", 1);
    CN_DINT v;
    // Small holds the SINT byte FB, so reading it as a DINT must sign-extend it to -5.
    ASSERT_TRUE(get_CIP_DINT(small.data(), 0, &v));
    EXPECT_EQ(v, -5);
}

TEST_F(EipSim, RequestAndResponseSizes)
{
    ASSERT_TRUE(startup());
    Tag tag("Level");
    size_t data_size = 0, request = 0, response = 0;
    ASSERT_NE(EIP_read_tag(&c, tag.p, 1, &data_size, &request, &response), nullptr);
    // The 10-byte reply is 4 bytes of reply header plus 6 data bytes: a 2-byte type code and a
    // 4-byte DINT.
    EXPECT_EQ(request, 12u);
    EXPECT_EQ(response, 10u);
    EXPECT_EQ(data_size, 6u);
    // Null out-pointers for the sizes are accepted.
    ASSERT_NE(EIP_read_tag(&c, tag.p, 1, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(EipSim, WritesOfEveryType)
{
    ASSERT_TRUE(startup());
    // Writing Bits[1] changes only the second 32-bit word, so the stored tag still begins with the
    // first word's 05 00 00 00.
    struct Case {
        const char *tag;
        CN_UINT type;
        size_t elements;
        const char *data, *stored_as, *stored;
    } cases[] = {
        {"Flag", T_CIP_BOOL, 1, "00", "Flag", "00"},
        {"Small", T_CIP_SINT, 1, "80", "Small", "80"},
        {"Count", T_CIP_INT, 1, "34 12", "Count", "34 12"},
        {"Level", T_CIP_DINT, 1, "FF FF FF FF", "Level", "FF FF FF FF"},
        {"Temp", T_CIP_REAL, 1, "00 00 C0 3F", "Temp", "00 00 C0 3F"},
        {"Bits[1]", T_CIP_BITS, 1, "01 00 00 00", "Bits", "05 00 00 00 01 00 00 00"},
        {"Axis[1].Pos", T_CIP_REAL, 1, "00 00 80 BF", "Axis[1].Pos", "00 00 80 BF"},
    };
    for (const auto &k : cases) {
        Tag tag(k.tag);
        Bytes data = hex(k.data);
        size_t request = 0, response = 0;
        ASSERT_TRUE(EIP_write_tag(&c, tag.p, k.type, k.elements, data.data(), &request, &response))
            << k.tag;
        // The request sent must be as long as CIP_WriteData_size predicts, and every write reply
        // is 4 bytes long.
        EXPECT_EQ(request, CIP_WriteData_size(tag.p, k.type, k.elements)) << k.tag;
        EXPECT_EQ(response, 4u) << k.tag;
        EXPECT_EQ(hexText(stored(k.stored_as)), k.stored) << k.tag;
    }
    Tag table("Table[9]");
    Bytes two = hex("00 00 80 3F 00 00 80 3F");
    EipOutput out(1);
    // Two elements from index 9 run past the end of Table, where index 10 is already past it, so
    // the write fails.
    EXPECT_FALSE(EIP_write_tag(&c, table.p, T_CIP_REAL, 2, two.data(), nullptr, nullptr));
    // The single message names the tag as it was written.
    EXPECT_EQ(out.text(), "EIP_write_tag: Failed tag 'Table[9]'\n");
}

TEST_F(EipSim, RefusedRequestsLeaveThePlcAlone)
{
    ASSERT_TRUE(startup());
    struct Case {
        const char *tag;
        CN_UINT type;
        const char *data;
    } cases[] = {
        {"Level", T_CIP_REAL, "00 00 80 3F"}, // wrong type
        {"Nope", T_CIP_DINT, "01 00 00 00"},  // no such tag
        {"Table[10]", T_CIP_REAL, "00 00 80 3F"}, // past the end
    };
    for (const auto &k : cases) {
        EipOutput out(1);
        Tag tag(k.tag);
        Bytes data = hex(k.data);
        EXPECT_FALSE(EIP_write_tag(&c, tag.p, k.type, 1, data.data(), nullptr, nullptr)) << k.tag;
        EXPECT_EQ(out.text(), std::string("EIP_write_tag: Failed tag '") + k.tag + "'\n");
    }
    // None of the refused writes changed Level, which still holds the value the reads see.
    EXPECT_EQ(hexText(stored("Level")), "2A 00 00 00");
    EipOutput out(1);
    bool ok = true;
    read("Nope", 1, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(out.text(), "EIP_read_tag: Failed tag 'Nope'\n");
    // This asks for one element more than Table holds.
    read("Table", 11, &ok);
    EXPECT_FALSE(ok);
}

TEST_F(EipSim, WrongSlotIsExplained)
{
    // The simulated controller sits in slot 2, while the client addresses slot 0.
    sim.slot = 2;
    ASSERT_TRUE(startup(0));
    EipOutput out(10);
    bool ok = true;
    read("Level", 1, &ok);
    EXPECT_FALSE(ok);
    std::string text = out.text();
    // At verbosity 10 the failure prints the extended status and its explanation before the
    // failure line.
    EXPECT_NE(text.find("    ext. status           = 0x0204\n"
                        "    (Unconnected send timed out, no module in slot?)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("EIP_read_tag: Failed tag 'Level'\n"), std::string::npos);
}

namespace {

// One Unconnected Send of a Multiple Service packet of read requests; the reply's CIP part.
bool multiRead(EIPConnection *c, const std::vector<std::string> &tags, size_t *request_size,
               Bytes *reply)
{
    // Every tag is parsed first, because the combined size sums the size of each read request.
    std::vector<ParsedTag *> parsed;
    size_t sum = 0;
    for (const auto &t : tags) {
        parsed.push_back(EIP_parse_tag(t.c_str()));
        sum += CIP_ReadData_size(parsed.back());
    }
    size_t m = CIP_MultiRequest_size(tags.size(), sum);
    *request_size = m;
    bool ok = false;
    // Reserves the SendRRData message around an Unconnected Send of m bytes; on null nothing is
    // sent and false is returned.
    CN_USINT *p = EIP_make_SendRRData(c, CM_Unconnected_Send_size(m));
    if (p) {
        CN_USINT *multi = make_CM_Unconnected_Send(p, m, c->slot);
        prepare_CIP_MultiRequest(multi, tags.size());
        ok = true;
        // Building stops at the first item that cannot be placed or filled.
        for (size_t i = 0; i < parsed.size() && ok; ++i) {
            CN_USINT *item = CIP_MultiRequest_item(multi, i, CIP_ReadData_size(parsed[i]));
            ok = item && make_CIP_ReadData(item, parsed[i], 1);
        }
        EncapsulationRRData rr;
        const CN_USINT *cip = nullptr;
        // In short-circuit order, nothing is sent after a failed build, and cip is set only when
        // the reply unpacks.
        ok = ok && EIP_send_connection_buffer(c) && EIP_read_connection_buffer(c) &&
             (cip = EIP_unpack_RRData(c->buffer, &rr));
        if (ok)
            reply->assign(cip, cip + rr.data_length);
    }
    // Parsed tags are freed on every path, failures included.
    for (ParsedTag *t : parsed)
        EIP_free_ParsedTag(t);
    return ok;
}

} // namespace

TEST_F(EipSim, CombinedRequestFillingTheBufferLimitExactly)
{
    // 33 reads of 12 bytes and one of 28 make 2 x 34 + 424 + 8 = 500 bytes.
    std::vector<std::string> tags;
    for (int i = 0; i < 33; ++i) {
        char name[8];
        // "T%04d" gives names such as T0007: five characters plus the terminator, which fit in the
        // 8-byte buffer.
        snprintf(name, sizeof name, "T%04d", i);
        tags.push_back(name);
        ASSERT_TRUE(sim.tags.define(std::string(name) + " DINT = " + std::to_string(i * 3), nullptr));
    }
    // Its 22 characters make its read request the 28-byte one.
    tags.push_back("A_name_of_22_character");
    ASSERT_TRUE(sim.tags.define(tags.back() + " DINT = -9", nullptr));
    ASSERT_TRUE(startup());
    size_t m = 0;
    Bytes reply;
    ASSERT_TRUE(multiRead(&c, tags, &m, &reply));
    EXPECT_EQ(m, static_cast<size_t>(EIP_buffer_limit));
    ASSERT_TRUE(check_CIP_MultiRequest_Response(reply.data(), reply.size()));
    // Each of the 34 sub-replies is 10 bytes: 4 of reply header, 2 of type code and 4 of DINT.
    EXPECT_EQ(reply.size(), CIP_MultiResponse_size(34, 34 * 10));
    for (size_t i = 0; i < tags.size(); ++i) {
        size_t size;
        const CN_USINT *sub = get_CIP_MultiRequest_Response(reply.data(), reply.size(), i, &size);
        ASSERT_NE(sub, nullptr) << i;
        size_t data_size;
        const CN_USINT *data = check_CIP_ReadData_Response(sub, size, &data_size);
        ASSERT_NE(data, nullptr) << i;
        CN_DINT v;
        ASSERT_TRUE(get_CIP_DINT(data, 0, &v));
        // T0000 to T0032 hold 3 × i, and the long name holds -9.
        EXPECT_EQ(v, i < 33 ? static_cast<CN_DINT>(i * 3) : -9) << tags[i];
    }
}

TEST_F(EipSim, CombinedRequestWithOneBadTagFailsAsAWhole)
{
    ASSERT_TRUE(startup());
    size_t m;
    Bytes reply;
    // The exchange itself succeeds; only the combined reply reports the failure.
    ASSERT_TRUE(multiRead(&c, {"Level", "Nope", "Temp"}, &m, &reply));
    EXPECT_FALSE(check_CIP_MultiRequest_Response(reply.data(), reply.size()));
    EipOutput out(0);
    // Each sub-reply's service and status are listed, so the bad tag can be found by its index.
    dump_CIP_MultiRequest_Response_Error(reply.data(), reply.size());
    EXPECT_EQ(out.text(),
              "CIP_MultiRequest reply: general status 0x1E (One of the MultiRequests failed)\n"
              "   3 subreplies:\n"
              "   0) service 0xCC (CIP_ReadData-Reply), status 0x00 (Ok)\n"
              "   1) service 0xCC (CIP_ReadData-Reply), status 0x04 (Unknown tag or Path error)\n"
              "   2) service 0xCC (CIP_ReadData-Reply), status 0x00 (Ok)\n");
}

TEST_F(EipSim, ReplySplitIntoThreeSegments)
{
    ASSERT_TRUE(startup());
    Fault f;
    f.kind = Fault::split;
    // The segment list {10, 20} delivers the reply in three pieces, which the client must join.
    f.segments = {10, 20};
    f.times = 1;
    sim.addFault(f);
    bool ok;
    Bytes data = read("Table", 5, &ok);
    ASSERT_TRUE(ok);
    // Five REALs plus the 2-byte type code give 2 + 5 × 4 = 22 bytes.
    EXPECT_EQ(data.size(), 22u);
}

TEST_F(EipSim, FailedExchanges)
{
    // Each case's lambda sets the fault kind and its parameter, using the comma operator to set
    // two fields in one statement.
    struct Case {
        const char *what;
        std::function<void(Fault &)> fault;
        const char *message;
    } cases[] = {
        {"silent", [](Fault &f) { f.kind = Fault::drop; }, "EIP_read_tag: No response\n"},
        {"late", [](Fault &f) { f.kind = Fault::delay, f.millisec = 400; }, "EIP_read_tag: No response\n"},
        {"cut", [](Fault &f) { f.kind = Fault::truncate, f.bytes = 30; }, "EIP_read_tag: No response\n"},
        {"closed", [](Fault &f) { f.kind = Fault::close; }, "EIP_read_tag: No response\n"},
        {"CIP error", [](Fault &f) { f.kind = Fault::status, f.cipStatus = 0x05; },
         "EIP_read_tag: Failed tag 'Level'\n"},
        {"encapsulation error", [](Fault &f) { f.kind = Fault::encapStatus, f.encap = 100; },
         "EIP_read_tag: Failed tag 'Level'\n"},
    };
    for (const auto &k : cases) {
        // The timeout of 200 is shorter than the 400 ms delay of the late case, so that reply
        // counts as missing.
        ASSERT_TRUE(startup(0, 200)) << k.what;
        Fault f;
        f.command = EC_SendRRData;
        f.times = 1;
        k.fault(f);
        sim.addFault(f);
        EipOutput out(1);
        bool ok = true;
        read("Level", 1, &ok);
        EXPECT_FALSE(ok) << k.what;
        EXPECT_EQ(out.text(), k.message) << k.what;
        // A failed exchange leaves sock set, so each case shuts the connection down before the
        // next startup.
        EXPECT_NE(c.sock, 0) << "a failed exchange leaves the connection open: " << k.what;
        EIP_shutdown(&c);
    }
}

TEST_F(EipSim, ReplyAnnouncing600BytesIsRefused)
{
    ASSERT_TRUE(startup());
    Fault f;
    f.kind = Fault::raw;
    f.rawReply = hex("6F 00 58 02 01 10 00 00 00 00 00 00 46 75 6E 73 74 75 66 66 00 00 00 00");
    f.times = 1;
    sim.addFault(f);
    EipOutput out(2);
    bool ok = true;
    read("Level", 1, &ok);
    EXPECT_FALSE(ok);
    // 624 is the 24-byte encapsulation header plus the 600 bytes announced.
    EXPECT_EQ(out.text(), "EIP_reserve_buffer refuses to allocate 624 bytes\n"
                          "EIP cannot allocate 624 bytes for receive buffer\n"
                          "EIP_read_tag: No response\n");
}

TEST_F(EipSim, ReplyLargerThanTheTransferBufferFails)
{
    ASSERT_TRUE(startup());
    EipOutput out(2);
    bool ok = true;
    read("Big", 140, &ok); // 4 + 2 + 560 bytes of CIP reply, 606 in all
    // The 606 bytes exceed what the receive buffer may grow to, so the allocation is refused and
    // the read reports no response.
    EXPECT_FALSE(ok);
    EXPECT_EQ(out.text(), "EIP_reserve_buffer refuses to allocate 606 bytes\n"
                          "EIP cannot allocate 606 bytes for receive buffer\n"
                          "EIP_read_tag: No response\n");
    // A new connection is opened before the read that fits.
    EIP_shutdown(&c);
    ASSERT_TRUE(startup());
    read("Big", 138, &ok); // 24 + 16 + 4 + 2 + 552 = 598 bytes fit
    EXPECT_TRUE(ok);
}

TEST_F(EipSim, PlcThatRefusesConnections)
{
    sim.refuseConnections(true);
    EipOutput out(1);
    EXPECT_FALSE(startup(0, 300));
    EXPECT_EQ(out.text(), "EIP_startup: target " + sim.address() + " does not respond\n");
    // The failed start-up leaves sock at 0.
    EXPECT_EQ(c.sock, 0);
}

TEST_F(EipSim, PlcThatNeverAnswers)
{
    Fault f;
    f.kind = Fault::drop;
    f.command = EC_ListServices;
    sim.addFault(f);
    EipOutput out(2);
    EXPECT_FALSE(startup(0, 200));
    // The client's own message about the list services exchange comes first, then the start-up
    // failure.
    EXPECT_EQ(out.text(), "EIP list_services: No response\n"
                          "EIP_startup: target " + sim.address() + " does not respond\n");
}

TEST_F(EipSim, RegisterSessionRefused)
{
    Fault f;
    f.kind = Fault::encapStatus;
    f.command = EC_RegisterSession;
    f.encap = 105;
    sim.addFault(f);
    EipOutput out(2);
    EXPECT_FALSE(startup());
    EXPECT_EQ(out.text(), "EIP register_session received error\n"
                          "EIP_startup: target " + sim.address() + " does not respond\n");
}

TEST_F(EipSim, NothingListening)
{
    std::string address = sim.address();
    sim.stop();
    EipOutput out(2);
    EXPECT_FALSE(EIP_startup(&c, address.c_str(), ETHERIP_PORT, 0, 300));
    std::string text = out.text();
    // The message is only searched for, since other messages may come before it.
    EXPECT_NE(text.find("EIP_startup: target " + address + " does not respond\n"),
              std::string::npos)
        << text;
}

TEST_F(EipSim, UnknownHostOpensNoSocket)
{
    // Resolving a name may ask a name server: only where loopback is the only interface.
    struct if_nameindex *ifs = if_nameindex();
    int interfaces = 0;
    // if_nameindex ends with an entry whose index is 0, so loopback alone gives a count of 1.
    for (auto *i = ifs; i && i->if_index; ++i)
        ++interfaces;
    if_freenameindex(ifs);
    if (interfaces != 1)
        VEXA_SKIP("needs a private network namespace (unshare -n) with loopback only");
    EipOutput out(2);
    // A .invalid name never resolves, so the start-up fails before any socket is opened.
    EXPECT_FALSE(EIP_startup(&c, "no-such-plc.invalid", ETHERIP_PORT, 0, 300));
    EXPECT_EQ(out.text(), "EIP cannot find IP for 'no-such-plc.invalid'\n");
    EXPECT_EQ(c.sock, 0);
    // No connection reached the simulator.
    EXPECT_EQ(sim.connections(), 0u);
}

TEST_F(EipSim, ListServicesReplies)
{
    struct Case {
        const char *what;
        std::function<void(Fault &)> fault;
        const char *message;
    } cases[] = {
        {"no CIP encapsulation",
         [](Fault &f) {
             f.kind = Fault::raw;
             f.rawReply = hex("04 00 1A 00 00 00 00 00 00 00 00 00 46 75 6E 73 74 75 66 66 00 00 00 00 "
                              "01 00 00 01 14 00 01 00 00 01 43 6F 6D 6D 00 00 00 00 00 00 00 00 00 00 00 00");
         },
         "\nEIP list_services: NO SUPPORT for CIP PDU encapsulation.!\n"},
        {"error status", [](Fault &f) { f.kind = Fault::encapStatus, f.encap = 1; },
         "EIP list_services: Invalid response\n"},
        {"count beyond the reply",
         [](Fault &f) {
             f.kind = Fault::raw;
             f.rawReply = hex("04 00 02 00 00 00 00 00 00 00 00 00 46 75 6E 73 74 75 66 66 00 00 00 00 05 00");
         },
         "EIP list_services: Invalid response\n"},
    };
    for (const auto &k : cases) {
        // Each case starts with no fault left over from the one before.
        sim.clearFaults();
        Fault f;
        f.command = EC_ListServices;
        f.times = 1;
        k.fault(f);
        sim.addFault(f);
        EipOutput out(2);
        EXPECT_FALSE(startup()) << k.what;
        std::string text = out.text();
        // rfind from position 0 checks that the text begins with the expected message.
        EXPECT_EQ(text.rfind(k.message, 0), 0u) << k.what << ":\n" << text;
        EXPECT_NE(text.find("EIP_startup: target " + sim.address() + " does not respond\n"),
                  std::string::npos)
            << k.what;
    }
}
