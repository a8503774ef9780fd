// Channel Access codec throughput: building subscription updates, decoding a circuit's byte
// stream, and converting arrays between host and wire form.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "caProto.h"
#include "db_access.h"

namespace {

void BM_EncodeEventReplyTimeDouble(benchmark::State &state)
{
    struct dbr_time_double v{};
    v.value = 1.25;
    std::vector<std::uint8_t> buf(64);
    for (auto _ : state) {
        // Changing the value on every pass keeps each iteration's encoded input from being
        // identical to the last.
        v.value += 1.0;
        benchmark::DoNotOptimize(caMsgEventReply(buf.data(), buf.size(), DBR_TIME_DOUBLE, 1, ECA_NORMAL, 7, &v));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeEventReplyTimeDouble);

// A stream of small subscription updates, fed in chunks of the given size.
void BM_DecodeUpdateStream(benchmark::State &state)
{
    // The chunk size comes from the registered arguments (40, 1460 or 65536 bytes) and sets how
    // much of the stream each decode loop is offered at a time.
    const size_t chunk = size_t(state.range(0));
    // The buffer allows 40 bytes for each of the 1000 messages; n adds up the lengths the encoder
    // returns, and the resize below trims the stream to exactly those bytes.
    std::vector<std::uint8_t> stream(40 * 1000);
    struct dbr_time_double v{};
    size_t n = 0;
    for (int i = 0; i < 1000; i++) {
        v.value = i;
        // Each message is written directly after the previous one, and i is passed as the last
        // argument so that the 1000 messages differ.
        n += caMsgEventReply(stream.data() + n, stream.size() - n, DBR_TIME_DOUBLE, 1, ECA_NORMAL, ca_uint32_t(i), &v);
    }
    stream.resize(n);
    // One decoder serves every iteration. When a call returns no complete message the loop moves
    // on to the next chunk, so a message split across a chunk boundary depends on whatever d holds
    // between calls.
    caStreamDecoder *d = caStreamDecoderCreate(caProtoFromServer, 0);
    for (auto _ : state) {
        size_t messages = 0;
        for (size_t pos = 0; pos < stream.size();) {
            // The last chunk may be shorter than the others: it gets whatever remains of the
            // stream, that is, its size minus pos.
            const size_t len = std::min(chunk, stream.size() - pos);
            size_t off = 0;
            while (off < len) {
                size_t used = 0;
                caMessage m;
                const int st = caStreamDecode(d, stream.data() + pos + off, len - off, &used, &m);
                // off advances by the bytes consumed even when no message came out, so those bytes
                // are not offered again.
                off += used;
                // Any status other than a complete message ends the work on this chunk.
                if (st != caProtoMessage)
                    break;
                messages++;
            }
            pos += len;
        }
        benchmark::DoNotOptimize(messages);
    }
    caStreamDecoderDestroy(d);
    // Items are the 1000 messages in each pass, and bytes are the encoded stream's length.
    state.SetItemsProcessed(state.iterations() * 1000);
    state.SetBytesProcessed(state.iterations() * int64_t(stream.size()));
}
BENCHMARK(BM_DecodeUpdateStream)->Arg(40)->Arg(1460)->Arg(65536);

void BM_DbrDoubleArrayToWire(benchmark::State &state)
{
    const size_t count = size_t(state.range(0));
    std::vector<double> values(count, 3.5);
    // Eight wire bytes for each double; the array sizes are 1, 1024 and 131072 elements.
    std::vector<std::uint8_t> wire(count * 8);
    for (auto _ : state)
        benchmark::DoNotOptimize(caDbrToWire(DBR_DOUBLE, ca_uint32_t(count), values.data(), wire.data(), wire.size()));
    state.SetBytesProcessed(state.iterations() * int64_t(wire.size()));
}
BENCHMARK(BM_DbrDoubleArrayToWire)->Arg(1)->Arg(1024)->Arg(1 << 17);

void BM_DbrCtrlDoubleFromWire(benchmark::State &state)
{
    struct dbr_ctrl_double v{};
    std::strcpy(v.units, "A");
    std::vector<std::uint8_t> wire(sizeof v);
    // The wire image is built once, before timing starts, so the loop measures only the conversion
    // from wire form back into v.
    caDbrToWire(DBR_CTRL_DOUBLE, 1, &v, wire.data(), wire.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(caDbrFromWire(DBR_CTRL_DOUBLE, 1, wire.data(), wire.size(), &v, sizeof v));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DbrCtrlDoubleFromWire);

} // namespace

BENCHMARK_MAIN();
