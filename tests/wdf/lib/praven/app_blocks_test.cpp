// Block transfers of libpraven.so on net 0 against a CiA 301 node that the test plays on net 1 of
// the same bus, with what a real bus and a real peer do now and then: acknowledgements before the
// end of a sub-block, segments lost on the way, an abort in the middle of a sub-block.
#include <future>
#include <utility>

#include "block_peer.h"

namespace praven_app {
namespace {

constexpr uint32_t kRequestId = 0x601;  // client to server
constexpr uint32_t kAnswerId = 0x581;   // server to client
constexpr uint32_t kMux = CAL_MUX(0x1F50, 0x01);
constexpr uint32_t kFlags = CAL_FLAG_SDO | CAL_FLAG_BLOCK | CAL_FLAG_CRC;
constexpr uint32_t kFastBaud = 0;   // 1 Mbit/s
constexpr uint32_t kSlowBaud = 13;  // 10 kbit/s

Bytes pattern(size_t n) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + (i >> 8) + 5);
    return v;
}

// One segment in `every` is lost, never the data's last one (a sub-block lost whole is lost for
// good in CiA 301: both sides wait for the other).
std::function<bool(size_t, uint8_t)> one_in(size_t every) {
    return [every](size_t n, uint8_t sequence) { return n % every == 0 && !(sequence & 0x80); };
}

class Blocks : public Nodes {
protected:
    CalHandle *client() { return open(static_cast<int32_t>(kRequestId), static_cast<int32_t>(kAnswerId), kFlags); }
    CalHandle *server() { return open(static_cast<int32_t>(kAnswerId), static_cast<int32_t>(kRequestId), kFlags); }

    // The library's client downloads `data` while the peer receives it as told; the data arrives
    // whole. What the peer did and saw.
    static BlockPeer::Outcome download_whole(const Bytes &data, CalHandle *client, const BlockPeer::ReceiveOptions &o) {
        BlockPeer peer(kRequestId, kAnswerId);
        auto sent = std::async(std::launch::async, [&] {
            return canCalClientBlockDownload(client, kMux, data.data(), static_cast<int32_t>(data.size()));
        });
        BlockPeer::Outcome out = peer.receive_download(o);
        EXPECT_EQ(sent.get(), CAL_SUCCESS);
        EXPECT_EQ(out.error, "");
        EXPECT_TRUE(out.data == data) << "the data arrived whole and in order";
        return out;
    }

    // The library's client uploads `data` while the peer sends it as told; the data arrives whole.
    static BlockPeer::Outcome upload_whole(const Bytes &data, CalHandle *client, const BlockPeer::SendOptions &o) {
        BlockPeer peer(kRequestId, kAnswerId);
        Bytes received(data.size() + 16, 0xEE);
        auto taken = std::async(std::launch::async, [&] {
            int32_t length = static_cast<int32_t>(received.size());
            const int32_t r = canCalClientBlockUpload(client, kMux, received.data(), &length);
            received.resize(r == CAL_SUCCESS ? static_cast<size_t>(length) : 0);
            return r;
        });
        BlockPeer::Outcome out = peer.serve_upload(data, o);
        EXPECT_EQ(taken.get(), CAL_SUCCESS);
        EXPECT_EQ(out.error, "");
        EXPECT_TRUE(received == data) << "the data arrived whole and in order";
        return out;
    }
};

// ---- The library sends -----------------------------------------------------------------------

// A receiver may acknowledge a sub-block before its end, naming the last segment it took in
// order: the library sends the rest again from there while segments of the old sub-block may
// still wait in its transmit queue.
class EarlyAcknowledgement : public Blocks, public ::testing::WithParamInterface<int> {};

TEST_P(EarlyAcknowledgement, TheRestIsSentAgainAndArrivesWhole) {
    BlockPeer::ReceiveOptions o;
    o.early_at = GetParam();
    download_whole(pattern(4000), client(), o);
}

INSTANTIATE_TEST_SUITE_P(AfterSegment, EarlyAcknowledgement, ::testing::Values(10, 50, 100));

TEST_F(Blocks, A200kBDownloadCompletesWithOneSegmentIn300Lost) {
    at_rate(kFastBaud);
    BlockPeer::ReceiveOptions o;
    o.lost = one_in(300);
    download_whole(pattern(200 * 1024), client(), o);
}

// The client that gave up in the middle of a sub-block hears little more of it: the segments
// the server still had queued are taken back. At 10 kbit/s a sub-block of 127 segments takes
// 1.6 s on the wire.
TEST_F(Blocks, AnAbortInTheMiddleOfASubBlockStopsTheServersSegments) {
    at_rate(kSlowBaud);
    CalHandle *srv = server();
    Peer client(kAnswerId, kRequestId);
    const Bytes data = pattern(2000);
    auto served = std::async(std::launch::async, [srv, &data] {
        uint32_t mux = 0;
        int32_t kind = -1, size = -1;
        uint8_t expedited[4] = {};
        const int32_t waited = canCalServerWaitEx(srv, &mux, &kind, &size, expedited);
        if (waited != CAL_SUCCESS || kind != CAL_KIND_BLOCK_UPLOAD) return CAL_ERROR;
        return canCalServerBlockDownload(srv, data.data(), static_cast<int32_t>(data.size()));
    });
    client.send(with_mux(0xA4, kMux, 127));
    const Bytes answer = client.hear();
    ASSERT_EQ(answer.size(), 8u);
    EXPECT_EQ(answer[0], 0xC6);
    client.send({Bytes{0xA3, 0, 0, 0, 0, 0, 0, 0}, abort_of(kMux, 0x08000000)});
    EXPECT_EQ(served.get(), CAL_SDO_PEER_ABORT);
    size_t segments = 0;
    while (!client.hear().empty()) ++segments;  // until the peer's read times out
    EXPECT_LT(segments, 127u) << "the rest of the sub-block was taken back";
}

// ---- The library receives --------------------------------------------------------------------

TEST_F(Blocks, A200kBUploadCompletesWithOneSegmentIn300Lost) {
    at_rate(kFastBaud);
    BlockPeer::SendOptions o;
    o.lost = one_in(300);
    upload_whole(pattern(200 * 1024), client(), o);
}

// The last segment of a sub-block lost: nothing tells the receiver that it will not come but the
// silence after it. It acknowledges what it has after a short wait, well within the receive
// timeout, and the sender repeats the rest.
TEST_F(Blocks, ALostLastSegmentOfASubBlockIsAcknowledgedAfterAShortSilence) {
    BlockPeer::SendOptions o;
    o.lost = [](size_t n, uint8_t) { return n == 127; };
    const BlockPeer::Outcome out = upload_whole(pattern(3000), client(), o);
    ASSERT_FALSE(out.acks.empty());
    EXPECT_EQ(out.acks[0][1], 126) << "the segments before the lost one";
}

// After a lost segment the receiver asks for smaller sub-blocks, and for larger ones again, up to
// 127, once sub-blocks come whole.
// A segment whose sequence number came damaged, higher or lower, is a segment lost: the segments
// before it are acknowledged at once, the rest of the sub-block is passed over as it comes, and
// the sender repeats it from there. A segment received twice is taken once and cuts nothing; a
// sub-block whose first segment came damaged is acknowledged with none.
struct Disturbance {
    const char *name;
    size_t segment;                              // the n-th segment sent (from 1)
    std::function<std::vector<Bytes>(Bytes)> arrives;  // what arrives of it
    Bytes first_ack;
};

Bytes numbered(Bytes segment, uint8_t sequence) {
    segment[0] = sequence;
    return segment;
}

class DisturbedSegments : public Blocks, public ::testing::WithParamInterface<Disturbance> {};

TEST_P(DisturbedSegments, AreTakenForLostOnesAndTheTransferCompletes) {
    const Disturbance &d = GetParam();
    BlockPeer::SendOptions o;
    o.arrives = [&d](size_t n, const Bytes &segment) {
        return n == d.segment ? d.arrives(segment) : std::vector<Bytes>{segment};
    };
    const BlockPeer::Outcome out = upload_whole(pattern(3000), client(), o);
    ASSERT_FALSE(out.acks.empty());
    EXPECT_EQ(out.acks[0], d.first_ack);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DisturbedSegments,
    ::testing::Values(
        Disturbance{"NumberDamagedUpwards", 50, [](Bytes s) { return std::vector<Bytes>{numbered(s, 127)}; },
                    {0xA2, 49, 49, 0, 0, 0, 0, 0}},
        Disturbance{"NumberDamagedDownwards", 50, [](Bytes s) { return std::vector<Bytes>{numbered(s, 3)}; },
                    {0xA2, 49, 49, 0, 0, 0, 0, 0}},
        Disturbance{"FirstOfTheSubBlockDamaged", 1, [](Bytes s) { return std::vector<Bytes>{numbered(s, 9)}; },
                    {0xA2, 0, 1, 0, 0, 0, 0, 0}},
        Disturbance{"ReceivedTwice", 50, [](Bytes s) { return std::vector<Bytes>{s, s}; },
                    {0xA2, 127, 127, 0, 0, 0, 0, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

// A sender that pauses 40 ms after every segment (longer than a sub-block that keeps pace with
// the bus ever stalls) is slow but steady: its sub-block is taken whole, not cut short at every
// pause and sent again piece by piece. 43 segments take 1.7 s at that pace; a few pauses that a
// busy machine stretches far beyond the pace may still cost an acknowledgement each.
TEST_F(Blocks, ASlowButSteadySenderIsNotCutShort) {
    BlockPeer::SendOptions o;
    o.pause_ms = 40;
    const BlockPeer::Outcome out = upload_whole(pattern(300), client(), o);
    EXPECT_LT(out.acks.size(), 5u) << "one for the whole sub-block";
    EXPECT_LT(out.segments, 43u + 5u) << "none sent again";
}

TEST_F(Blocks, TheBlockSizeGrowsAgainAfterALoss) {
    BlockPeer::SendOptions o;
    o.lost = [](size_t n, uint8_t) { return n == 3; };
    const BlockPeer::Outcome out = upload_whole(pattern(6000), client(), o);
    ASSERT_GE(out.acks.size(), 3u);
    EXPECT_EQ(out.acks[0][1], 2) << "the segments before the lost one";
    EXPECT_LT(out.acks[0][2], 127) << "a smaller sub-block next";
    EXPECT_EQ(out.acks.back()[2], 127) << "back to the full size";
}

}  // namespace
}  // namespace praven_app
