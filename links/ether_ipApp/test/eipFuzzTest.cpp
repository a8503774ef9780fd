// Random and mutated replies through every decoder: errors, never a crash or an over-read.
// Each input lives in a buffer of exactly its size, so the sanitizer build catches a read
// past it.
#include <memory>
#include <random>

#include "eipTestUtil.h"

namespace {

// Mutated replies start from these seeds, taken in turn as seed i modulo their count, so each seed
// is used about equally often.
const char *seeds[] = {
    "CC 00 00 00 C4 00 2A 00 00 00",
    "CC 00 00 00 CA 00 00 00 C0 3F 00 00 80 3F",
    "CC 00 00 00 A0 02 CE 0F 02 00 00 00 68 69",
    "CC 00 00 01 05 21 C3 00 01 00",
    "CD 00 00 00",
    "8A 00 00 00 02 00 06 00 0A 00 CD 00 00 00 CC 00 00 00 C4 00 07 00 00 00",
    "8A 00 1E 00 03 00 08 00 0C 00 12 00 CD 00 00 00 CC 00 04 00 CC 00 00 00 C2 00 FF",
    "8E 00 00 00 0B 31 37 35 36 2D 45 4E 42 54 2F 41",
    "D2 00 01 01 04 02",
};

// One input in a block of exactly its size.
struct Exact {
    // An empty input still gets a one-byte block, so data is never null, while size stays 0, so
    // any read of it by a decoder lands past the end.
    explicit Exact(const Bytes &b) : size(b.size()), data(new CN_USINT[b.size() ? b.size() : 1])
    {
        std::copy(b.begin(), b.end(), data.get());
    }
    size_t size;
    std::unique_ptr<CN_USINT[]> data;
};

// Sends one input through the read, write, multi-request and dump decoders, all on one exact copy.
// Most return values are ignored: only the bounds asserted here and the absence of a crash count.
void decodeReply(const Bytes &input)
{
    Exact e(input);
    const CN_USINT *r = e.data.get();
    size_t n = e.size;
    size_t data_size = 0;
    if (const CN_USINT *d = check_CIP_ReadData_Response(r, n, &data_size)) {
        // An accepted read reply must hold at least the 2-byte type code, and its data must end
        // inside the input.
        ASSERT_GE(data_size, 2u);
        ASSERT_LE(d + data_size, r + n);
        CN_UINT type;
        unpack_UINT(d, &type);
        size_t element = CIP_Type_size(type);
        // An unknown type has size 0 and so gives no elements, which also avoids a division by
        // zero; with data_size 14 and a 4-byte type, (14 - 2) / 4 gives 3 elements.
        size_t elements = element ? (data_size - 2) / element : 0;
        for (size_t i = 0; i < elements; ++i) {
            double v;
            CN_DINT dv;
            CN_UDINT uv;
            get_CIP_double(d, i, &v);
            get_CIP_DINT(d, i, &dv);
            get_CIP_UDINT(d, i, &uv);
        }
        char text[90];
        get_CIP_STRING(d, text, sizeof text);
        dump_raw_CIP_data(d, elements);
    }
    check_CIP_WriteData_Response(r, n);
    is_raw_MRResponse_ok(r, n);
    EIP_dump_raw_MR_Response(r, n);
    EIP_raw_MR_Response_data(r, n, &data_size);
    bool good = check_CIP_MultiRequest_Response(r, n);
    // Indices 0 to 299 are asked for whatever count the reply gives, so an index beyond that count
    // must give null, not a read past the input.
    for (size_t i = 0; i < 300; ++i) {
        size_t sub_size = 0;
        const CN_USINT *sub = get_CIP_MultiRequest_Response(r, n, i, &sub_size);
        if (!sub)
            continue;
        // Every sub-reply handed out must lie wholly inside the input and hold at least 4 bytes.
        ASSERT_GE(sub, r);
        ASSERT_LE(sub + sub_size, r + n);
        ASSERT_GE(sub_size, 4u);
        check_CIP_ReadData_Response(sub, sub_size, &data_size);
        check_CIP_WriteData_Response(sub, sub_size);
    }
    (void)good;
    dump_CIP_MultiRequest_Response_Error(r, n);
    dump_raw_path(n / 2, r);
}

void decodeEncapsulation(const Bytes &body)
{
    // What the receive hands on: a header whose length matches the bytes after it.
    Bytes msg(24, 0);
    pack_UINT(msg.data(), EC_SendRRData);
    pack_UINT(msg.data() + 2, static_cast<CN_UINT>(body.size()));
    msg.insert(msg.end(), body.begin(), body.end());
    Exact e(msg);
    EncapsulationRRData rr;
    const CN_USINT *cip = EIP_unpack_RRData(e.data.get(), &rr);
    if (cip) {
        ASSERT_LE(cip + rr.data_length, e.data.get() + e.size);
        // The CIP part goes into an exact block of its own, so a read past rr.data_length overruns
        // that block instead of landing in the message around it.
        decodeReply(Bytes(cip, cip + rr.data_length));
    }
    dump_EncapsulationHeader(e.data.get());
}

class EipFuzz : public testing::Test {
protected:
    EipOutput quiet{-1};
    // A fixed seed feeds the same inputs on every run, so a failure repeats.
    std::mt19937 rng{20260214};
    Bytes random(size_t max)
    {
        // The length is drawn from 0 to max inclusive, so empty inputs occur; each byte keeps the
        // low 8 bits of one draw.
        Bytes b(std::uniform_int_distribution<size_t>(0, max)(rng));
        for (auto &x : b)
            x = static_cast<CN_USINT>(rng());
        return b;
    }
    Bytes mutate(Bytes b)
    {
        // Each of one to four edits overwrites a byte, shortens the input, appends a byte or sets
        // byte 3 to a value from 0 to 7.
        int edits = std::uniform_int_distribution<int>(1, 4)(rng);
        for (int i = 0; i < edits; ++i) {
            switch (rng() % 4) {
            case 0:
                if (!b.empty())
                    b[rng() % b.size()] = static_cast<CN_USINT>(rng());
                break;
            case 1:
                // rng() % size is below the size, so the input loses at least one byte and may
                // become empty.
                if (!b.empty())
                    b.resize(rng() % b.size());
                break;
            case 2: b.push_back(static_cast<CN_USINT>(rng())); break;
            case 3:
                if (b.size() > 3)
                    b[3] = static_cast<CN_USINT>(rng() % 8); // extended status size
                break;
            }
        }
        return b;
    }
};

} // namespace

TEST_F(EipFuzz, RandomReplies)
{
    for (int i = 0; i < 20000; ++i) {
        Bytes b = random(64);
        // Bit 7 is set and bits 4 and 5 are cleared, while the rest are kept: 0xFF becomes 0xCF
        // and 0x12 becomes 0x82.
        if (b.size() > 0 && (i & 1))
            b[0] = static_cast<CN_USINT>(0x80 | (b[0] & 0x4F)); // look like a reply
        decodeReply(b);
        // An ASSERT inside decodeReply returns only from that function, so the loop checks for a
        // fatal failure itself and stops at the first bad input.
        if (HasFatalFailure())
            return;
    }
}

TEST_F(EipFuzz, MutatedReplies)
{
    for (int i = 0; i < 20000; ++i) {
        decodeReply(mutate(hex(seeds[i % std::size(seeds)])));
        if (HasFatalFailure())
            return;
    }
}

TEST_F(EipFuzz, MutatedEncapsulatedReplies)
{
    const Bytes items = hex("00000000 0000 0200 0000 0000 B200");
    for (int i = 0; i < 20000; ++i) {
        Bytes cip = hex(seeds[i % std::size(seeds)]);
        Bytes body = items;
        // The seed's length follows the item bytes as two bytes, low byte first with a zero high
        // byte, so each seed must stay under 256 bytes.
        body.push_back(static_cast<CN_USINT>(cip.size()));
        body.push_back(0);
        body.insert(body.end(), cip.begin(), cip.end());
        // Two of every three iterations mutate this well-formed body, and the third sends up to 40
        // random bytes instead.
        decodeEncapsulation(i % 3 ? mutate(body) : random(40));
        if (HasFatalFailure())
            return;
    }
}

TEST_F(EipFuzz, RandomTagTexts)
{
    // sizeof counts the terminating zero, which is why the draw below subtracts one, so the zero
    // is never picked.
    const char alphabet[] = "ab.[]09x,- ";
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        size_t n = rng() % 12;
        for (size_t k = 0; k < n; ++k)
            text += alphabet[rng() % (sizeof alphabet - 1)];
        ParsedTag *tag = EIP_parse_tag(text.c_str());
        if (tag) {
            char copy[EIP_MAX_TAG_LENGTH];
            EIP_copy_ParsedTag(copy, tag);
            CN_USINT path[600];
            // The path written must be exactly twice tag_path_size bytes long, so the size and the
            // writer agree.
            ASSERT_EQ(make_tag_path(path, tag) - path, static_cast<long>(2 * tag_path_size(tag)))
                << text;
            // A text the parser took is never cut: its copy parses to the same path.
            ParsedTag *again = EIP_parse_tag(copy);
            ASSERT_NE(again, nullptr) << text << " -> " << copy;
            ASSERT_EQ(tag_path_size(again), tag_path_size(tag)) << text;
            EIP_free_ParsedTag(again);
        }
        EIP_free_ParsedTag(tag);
    }
}
