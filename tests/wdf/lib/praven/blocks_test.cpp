// Block transfers: a client and a server handle of one net against each other through the whole
// stack, and each of them against a peer that misbehaves: lost and repeated segments, bad block
// sizes, CRC errors, aborts and silence.
#include <future>

#include "scripted_peer.h"

namespace praven_test {
namespace {

constexpr uint32_t kMux = CAL_MUX(0x1F50, 0x01);
constexpr uint8_t kMux1 = 0x50, kMux2 = 0x1F, kMux3 = 0x01;
using Reply = ScriptedPeer::Reply;

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + (i >> 8) + 5);
    return v;
}

// A block segment: sequence byte and up to 7 data bytes of `data` from `from`.
std::vector<uint8_t> segment(uint8_t sequence, const std::vector<uint8_t> &data, size_t from) {
    std::vector<uint8_t> f(8, 0);
    f[0] = sequence;
    for (size_t i = 0; i < 7 && from + i < data.size(); ++i) f[1 + i] = data[from + i];
    return f;
}

uint16_t crc_of(const std::vector<uint8_t> &data) {
    return canCalCalcCRC(data.data(), static_cast<uint32_t>(data.size()), 0);
}

std::vector<uint8_t> bytes_of(const CanFrame &f) { return std::vector<uint8_t>(f.data, f.data + 8); }

class Blocks : public Stack {
protected:
    CalHandle *client(uint32_t flags = 0, int32_t rx_timeout = kTimeout) {
        return open(kClientTx, kServerTx, CAL_FLAG_BLOCK | flags, rx_timeout);
    }
};

// ---- Client against server -----------------------------------------------------------------

struct BlockTrip {
    const char *name;
    bool download;
    int size;
    uint32_t client_flags, server_flags;
    bool crc_on_bus;  // both sides asked for the CRC: the end frame carries it
};

class BlockTrips : public Blocks, public ::testing::WithParamInterface<BlockTrip> {};

TEST_P(BlockTrips, ReachTheOtherSideWhole) {
    const BlockTrip &c = GetParam();
    CalHandle *cl = open(kClientTx, kServerTx, CAL_FLAG_BLOCK | c.client_flags);
    CalHandle *server = open(kServerTx, kClientTx, CAL_FLAG_BLOCK | c.server_flags);
    const std::vector<uint8_t> data = pattern(static_cast<size_t>(c.size));
    std::vector<uint8_t> received(static_cast<size_t>(c.size) + 8, 0xEE);
    int32_t received_length = -1, kind = -1, size = -1;
    uint32_t mux = 0;
    bus_frames();
    auto served = std::async(std::launch::async, [&] {
        uint8_t expedited[4];
        int32_t r = canCalServerWaitEx(server, &mux, &kind, &size, expedited);
        if (r != CAL_SUCCESS) return r;
        if (kind == CAL_KIND_BLOCK_DOWNLOAD) {
            received_length = static_cast<int32_t>(received.size());
            return canCalServerBlockUpload(server, received.data(), &received_length);
        }
        return canCalServerBlockDownload(server, data.data(), c.size);
    });
    int32_t r;
    if (c.download) {
        r = canCalClientBlockDownload(cl, kMux, data.data(), c.size);
    } else {
        received_length = static_cast<int32_t>(received.size());
        r = canCalClientBlockUpload(cl, kMux, received.data(), &received_length);
    }
    ASSERT_EQ(r, CAL_SUCCESS);
    ASSERT_EQ(served.get(), CAL_SUCCESS);
    EXPECT_EQ(mux, kMux);
    EXPECT_EQ(kind, c.download ? CAL_KIND_BLOCK_DOWNLOAD : CAL_KIND_BLOCK_UPLOAD);
    if (c.download) {
        EXPECT_EQ(size, (c.client_flags & CAL_FLAG_NO_SIZE) ? 0 : c.size) << "the announced size";
    }
    EXPECT_EQ(received_length, c.size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), received.begin()));
    EXPECT_EQ(received[static_cast<size_t>(c.size)], 0xEE);
    int32_t count = -1;
    EXPECT_EQ(canCalGetByteCount(cl, &count), CAL_SUCCESS);
    EXPECT_EQ(count, 0) << "block transfers leave the byte count alone";

    // The sender's segments and end frame.
    const uint32_t sender = c.download ? static_cast<uint32_t>(kClientTx) : static_cast<uint32_t>(kServerTx);
    std::vector<CanFrameX> frames;
    for (const auto &f : wait_bus_frames(0))
        if (f.id == sender) frames.push_back(f);
    const size_t segments = (static_cast<size_t>(c.size) + 6) / 7;
    ASSERT_EQ(frames.size(), 1 + segments + 1) << "initiate, segments, end";
    for (size_t i = 0; i < segments; ++i) {
        const uint8_t sequence = static_cast<uint8_t>(i % 127 + 1) | (i + 1 == segments ? 0x80 : 0);
        EXPECT_EQ(frames[1 + i].data[0], sequence) << i;
        EXPECT_EQ(frames[1 + i].len, 8);
    }
    const CanFrameX &end = frames.back();
    const int last = c.size % 7 == 0 ? 7 : c.size % 7;
    EXPECT_EQ(end.data[0], 0xC1 | ((7 - last) << 2));
    const uint16_t sum = crc_of(data);
    EXPECT_EQ(end.data[1] | (end.data[2] << 8), c.crc_on_bus ? sum : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockTrips,
    ::testing::Values(BlockTrip{"Download1", true, 1, 0, 0, false}, BlockTrip{"Download7", true, 7, 0, 0, false},
                      BlockTrip{"Download10Crc", true, 10, CAL_FLAG_CRC, CAL_FLAG_CRC, true},
                      BlockTrip{"Download889OneFullBlock", true, 889, CAL_FLAG_CRC, CAL_FLAG_CRC, true},
                      BlockTrip{"Download890TwoBlocks", true, 890, 0, 0, false},
                      BlockTrip{"Download2000NoSize", true, 2000, CAL_FLAG_NO_SIZE, 0, false},
                      BlockTrip{"DownloadCrcOnTheClientOnly", true, 30, CAL_FLAG_CRC, 0, false},
                      BlockTrip{"DownloadCrcOnTheServerOnly", true, 30, 0, CAL_FLAG_CRC, false},
                      BlockTrip{"Upload1", false, 1, 0, 0, false},
                      BlockTrip{"Upload14Crc", false, 14, CAL_FLAG_CRC, CAL_FLAG_CRC, true},
                      BlockTrip{"Upload889OneFullBlock", false, 889, 0, 0, false},
                      BlockTrip{"Upload2000Crc", false, 2000, CAL_FLAG_CRC, CAL_FLAG_CRC, true},
                      BlockTrip{"Upload100NoSize", false, 100, 0, CAL_FLAG_NO_SIZE, false},
                      BlockTrip{"UploadCrcOnTheClientOnly", false, 30, CAL_FLAG_CRC, 0, false},
                      BlockTrip{"UploadCrcOnTheServerOnly", false, 30, 0, CAL_FLAG_CRC, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Client download against a misbehaving server -------------------------------------------

TEST_F(Blocks, TenBytesGoOutAsTwoSegmentsAndAnEndFrame) {
    CalHandle *cl = client(CAL_FLAG_CRC);
    CAN_HANDLE peer = raw({kClientTx}, kShortTimeout);
    const std::vector<uint8_t> data = pattern(10);
    ScriptedPeer server(peer, kServerTx,
                        std::vector<Reply>{{1, {{0xA4, kMux1, kMux2, kMux3, 127, 0, 0, 0}}},
                                           {2, {{0xA2, 2, 127, 0, 0, 0, 0, 0}}},
                                           {1, {{0xA1, 0, 0, 0, 0, 0, 0, 0}}}});
    ASSERT_EQ(canCalClientBlockDownload(cl, kMux, data.data(), 10), CAL_SUCCESS);
    const auto &heard = server.finish();
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(bytes_of(heard[0]), (std::vector<uint8_t>{0xC6, kMux1, kMux2, kMux3, 10, 0, 0, 0}));
    EXPECT_EQ(bytes_of(heard[1]), segment(0x01, data, 0));
    EXPECT_EQ(bytes_of(heard[2]), segment(0x82, data, 7)) << "the last segment's empty bytes are zero";
    const uint16_t sum = crc_of(data);
    EXPECT_EQ(bytes_of(heard[3]),
              (std::vector<uint8_t>{0xD1, static_cast<uint8_t>(sum), static_cast<uint8_t>(sum >> 8), 0, 0, 0, 0, 0}));
}

TEST_F(Blocks, SegmentsNotAcknowledgedAreSentAgainAndTheCrcCountsEachByteOnce) {
    CalHandle *cl = client(CAL_FLAG_CRC);
    CAN_HANDLE peer = raw({kClientTx}, kShortTimeout);
    const std::vector<uint8_t> data = pattern(20);
    ScriptedPeer server(peer, kServerTx,
                        std::vector<Reply>{{1, {{0xA4, kMux1, kMux2, kMux3, 127, 0, 0, 0}}},
                                           {3, {{0xA2, 1, 127, 0, 0, 0, 0, 0}}},   // 1 of 3
                                           {2, {{0xA2, 2, 127, 0, 0, 0, 0, 0}}},
                                           {1, {{0xA1, 0, 0, 0, 0, 0, 0, 0}}}});
    ASSERT_EQ(canCalClientBlockDownload(cl, kMux, data.data(), 20), CAL_SUCCESS);
    const auto &heard = server.finish();
    ASSERT_EQ(heard.size(), 7u);
    EXPECT_EQ(bytes_of(heard[1]), segment(0x01, data, 0));
    EXPECT_EQ(bytes_of(heard[2]), segment(0x02, data, 7));
    EXPECT_EQ(bytes_of(heard[3]), segment(0x83, data, 14));
    EXPECT_EQ(bytes_of(heard[4]), segment(0x01, data, 7)) << "numbered from 1 again";
    EXPECT_EQ(bytes_of(heard[5]), segment(0x82, data, 14));
    const uint16_t sum = crc_of(data);
    EXPECT_EQ(heard[6].data[0], 0xC5);
    EXPECT_EQ(heard[6].data[1] | (heard[6].data[2] << 8), sum);
}

TEST_F(Blocks, TheNextBlockSizeComesFromTheAcknowledgement) {
    CalHandle *cl = client();
    CAN_HANDLE peer = raw({kClientTx}, kShortTimeout);
    const std::vector<uint8_t> data = pattern(35);  // 5 segments
    ScriptedPeer server(peer, kServerTx,
                        std::vector<Reply>{{1, {{0xA0, kMux1, kMux2, kMux3, 2, 0, 0, 0}}},
                                           {2, {{0xA2, 2, 3, 0, 0, 0, 0, 0}}},
                                           {3, {{0xA2, 3, 3, 0, 0, 0, 0, 0}}},
                                           {1, {{0xA1, 0, 0, 0, 0, 0, 0, 0}}}});
    ASSERT_EQ(canCalClientBlockDownload(cl, kMux, data.data(), 35), CAL_SUCCESS);
    const auto &heard = server.finish();
    ASSERT_EQ(heard.size(), 7u);
    EXPECT_EQ(heard[2].data[0], 0x02);
    EXPECT_EQ(heard[3].data[0], 0x01);
    EXPECT_EQ(heard[5].data[0], 0x83);
    EXPECT_EQ(heard[6].data[0], 0xC1) << "the last segment is full";
}

struct DownloadFault {
    const char *name;
    std::vector<Reply> script;
    int32_t result;
    uint32_t abort_code;  // 0: the client sends no abort
};

class BlockDownloadFaults : public Blocks, public ::testing::WithParamInterface<DownloadFault> {};

TEST_P(BlockDownloadFaults, EndTheTransfer) {
    const DownloadFault &c = GetParam();
    CalHandle *cl = client(CAL_FLAG_CRC, kTimeout);
    CAN_HANDLE peer = raw({kClientTx}, kShortTimeout);
    const std::vector<uint8_t> data = pattern(20);
    ScriptedPeer server(peer, kServerTx, c.result == CAL_RX_TIMEOUT ? ending_in_silence(cl, c.script) : c.script);
    EXPECT_EQ(canCalClientBlockDownload(cl, kMux, data.data(), 20), c.result);
    const auto &heard = c.abort_code ? server.finish_when(ScriptedPeer::abort_heard) : server.finish();
    ASSERT_FALSE(heard.empty());
    if (c.abort_code) {
        EXPECT_EQ(bytes_of(heard.back()), abort_frame(kMux, c.abort_code));
    } else {
        EXPECT_NE(heard.back().data[0], 0x80);
    }
}

const std::vector<uint8_t> kAccept = {0xA4, kMux1, kMux2, kMux3, 127, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Table, BlockDownloadFaults,
    ::testing::Values(
        DownloadFault{"BlockSize0", {{1, {{0xA0, kMux1, kMux2, kMux3, 0, 0, 0, 0}}}}, CAL_SDO_BAD_ANSWER,
                      CAL_ABORT_BLOCK_SIZE},
        DownloadFault{"BlockSize128", {{1, {{0xA0, kMux1, kMux2, kMux3, 128, 0, 0, 0}}}}, CAL_SDO_BAD_ANSWER,
                      CAL_ABORT_BLOCK_SIZE},
        DownloadFault{"NextBlockSize0", {{1, {kAccept}}, {3, {{0xA2, 1, 0, 0, 0, 0, 0, 0}}}}, CAL_SDO_BAD_ANSWER,
                      CAL_ABORT_BLOCK_SIZE},
        DownloadFault{"WrongInitiateAnswer", {{1, {{0x60, kMux1, kMux2, kMux3, 0, 0, 0, 0}}}}, CAL_SDO_BAD_ANSWER,
                      CAL_ABORT_COMMAND},
        DownloadFault{"ShortInitiateAnswer", {{1, {{0xA4, kMux1, kMux2, kMux3, 127}}}}, CAL_SDO_BAD_ANSWER,
                      CAL_ABORT_COMMAND},
        DownloadFault{"InitiateAborted", {{1, {abort_frame(kMux, 0x06010000)}}}, CAL_SDO_PEER_ABORT, 0},
        DownloadFault{"SilenceAtTheStart", {}, CAL_RX_TIMEOUT, CAL_ABORT_TIMEOUT},
        DownloadFault{"SilenceAfterTheSubBlock", {{1, {kAccept}}}, CAL_RX_TIMEOUT, CAL_ABORT_TIMEOUT},
        DownloadFault{"AbortInsteadOfTheAcknowledgement", {{1, {kAccept}}, {3, {abort_frame(kMux, 0x05040003)}}},
                      CAL_SDO_PEER_ABORT, 0},
        DownloadFault{"WrongAcknowledgement", {{1, {kAccept}}, {3, {{0xA1, 3, 127, 0, 0, 0, 0, 0}}}},
                      CAL_SDO_BAD_ANSWER, CAL_ABORT_COMMAND},
        DownloadFault{"MoreAcknowledgedThanSent", {{1, {kAccept}}, {3, {{0xA2, 4, 127, 0, 0, 0, 0, 0}}}},
                      CAL_SDO_BAD_ANSWER, CAL_ABORT_SEQUENCE},
        DownloadFault{"WrongEndAnswer",
                      {{1, {kAccept}}, {3, {{0xA2, 3, 127, 0, 0, 0, 0, 0}}}, {1, {{0xA2, 0, 0, 0, 0, 0, 0, 0}}}},
                      CAL_SDO_BAD_ANSWER, CAL_ABORT_COMMAND},
        DownloadFault{"EndAborted",
                      {{1, {kAccept}}, {3, {{0xA2, 3, 127, 0, 0, 0, 0, 0}}}, {1, {abort_frame(kMux, 0x05040004)}}},
                      CAL_SDO_PEER_ABORT, 0},
        DownloadFault{"SilenceAfterTheEnd", {{1, {kAccept}}, {3, {{0xA2, 3, 127, 0, 0, 0, 0, 0}}}}, CAL_RX_TIMEOUT,
                      CAL_ABORT_TIMEOUT}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Client upload against a misbehaving server ---------------------------------------------

struct UploadFault {
    const char *name;
    uint32_t flags;
    uint32_t mux;
    int buffer;
    std::vector<Reply> script;
    int32_t result;
    int32_t length;       // afterwards; -1: left as given
    std::vector<std::vector<uint8_t>> tail;  // the last frames the client sent, in order
};

class BlockUploadFaults : public Blocks, public ::testing::WithParamInterface<UploadFault> {};

TEST_P(BlockUploadFaults, EndTheTransfer) {
    const UploadFault &c = GetParam();
    CalHandle *cl = client(c.flags, kTimeout);
    CAN_HANDLE peer = raw({kClientTx}, kShortTimeout);
    ScriptedPeer server(peer, kServerTx, c.result == CAL_RX_TIMEOUT ? ending_in_silence(cl, c.script) : c.script);
    std::vector<uint8_t> buffer(static_cast<size_t>(c.buffer));
    int32_t length = c.buffer;
    EXPECT_EQ(canCalClientBlockUpload(cl, c.mux, buffer.data(), &length), c.result);
    EXPECT_EQ(length, c.length == -1 ? c.buffer : c.length);
    // The last frame the library sent may still be on its way.
    const auto &heard = c.tail.empty() ? server.finish() : server.finish_when([&](const std::vector<CanFrame> &h) {
        return !h.empty() && bytes_of(h.back()) == c.tail.back();
    });
    ASSERT_GE(heard.size(), c.tail.size());
    for (size_t i = 0; i < c.tail.size(); ++i)
        EXPECT_EQ(bytes_of(heard[heard.size() - c.tail.size() + i]), c.tail[i]) << i;
}

const std::vector<uint8_t> kData20 = pattern(20);
const std::vector<uint8_t> kOffer20 = {0xC6, kMux1, kMux2, kMux3, 20, 0, 0, 0};
const std::vector<uint8_t> kStart = {0xA3, 0, 0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kRequest = {0xA4, kMux1, kMux2, kMux3, 127, 0, 0, 0};
const std::vector<std::vector<uint8_t>> kThreeSegments = {segment(1, kData20, 0), segment(2, kData20, 7),
                                                          segment(0x83, kData20, 14)};
std::vector<uint8_t> end_frame(uint16_t crc) {
    return {0xC5, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), 0, 0, 0, 0, 0};
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockUploadFaults,
    ::testing::Values(
        UploadFault{"WholeWithCrc", CAL_FLAG_CRC, kMux, 32,
                    {{1, {kOffer20}}, {1, kThreeSegments}, {1, {end_frame(crc_of(kData20))}}}, CAL_SUCCESS, 20,
                    {kStart, {0xA2, 3, 127, 0, 0, 0, 0, 0}, {0xA1, 0, 0, 0, 0, 0, 0, 0}}},
        UploadFault{"CrcMismatch", CAL_FLAG_CRC, kMux, 32,
                    {{1, {kOffer20}}, {1, kThreeSegments}, {1, {end_frame(static_cast<uint16_t>(crc_of(kData20) ^ 1))}}},
                    CAL_SDO_CRC, 20, {abort_frame(kMux, CAL_ABORT_CRC)}},
        UploadFault{"NoCrcComparedWhenTheServerOffersNone", CAL_FLAG_CRC, kMux, 32,
                    {{1, {{0xC2, kMux1, kMux2, kMux3, 20, 0, 0, 0}}}, {1, kThreeSegments}, {1, {end_frame(0xBEEF)}}},
                    CAL_SUCCESS, 20, {{0xA1, 0, 0, 0, 0, 0, 0, 0}}},
        UploadFault{"AnnouncedSizeLargerThanTheBuffer", 0, kMux, 10, {{1, {kOffer20}}}, CAL_SDO_TOO_LARGE, 0,
                    {abort_frame(kMux, CAL_ABORT_NO_MEMORY)}},
        // The transfer stays open for the caller to go on with a larger buffer.
        UploadFault{"AnnouncedSizeReported", 0, kMux | CAL_MUX_REPORT_SIZE, 10, {{1, {kOffer20}}},
                    CAL_SDO_SIZE_NEEDED, 20, {{0xA0, kMux1, kMux2, kMux3, 127, 0, 0, 0}}},
        UploadFault{"MoreDataThanTheBuffer", 0, kMux, 10,
                    {{1, {{0xC0, kMux1, kMux2, kMux3, 0, 0, 0, 0}}}, {1, kThreeSegments}}, CAL_SDO_TOO_LARGE, -1,
                    {abort_frame(kMux, CAL_ABORT_NO_MEMORY)}},
        UploadFault{"LastSegmentLargerThanTheBuffer", 0, kMux, 14,
                    {{1, {{0xC0, kMux1, kMux2, kMux3, 0, 0, 0, 0}}}, {1, kThreeSegments}, {1, {end_frame(0)}}},
                    CAL_SDO_TOO_LARGE, -1, {abort_frame(kMux, CAL_ABORT_NO_MEMORY)}},
        UploadFault{"WrongInitiateAnswer", 0, kMux, 32, {{1, {{0xA0, kMux1, kMux2, kMux3, 0, 0, 0, 0}}}},
                    CAL_SDO_BAD_ANSWER, -1, {abort_frame(kMux, CAL_ABORT_COMMAND)}},
        UploadFault{"InitiateAborted", 0, kMux, 32, {{1, {abort_frame(kMux, 0x06020000)}}}, CAL_SDO_PEER_ABORT, -1,
                    {{0xA0, kMux1, kMux2, kMux3, 127, 0, 0, 0}}},
        UploadFault{"AbortInsteadOfASegment", 0, kMux, 32, {{1, {kOffer20}}, {1, {abort_frame(kMux, 0x08000000)}}},
                    CAL_SDO_PEER_ABORT, -1, {kStart}},
        UploadFault{"SomethingElseInsteadOfTheEnd", 0, kMux, 32,
                    {{1, {kOffer20}}, {1, kThreeSegments}, {1, {{0xA1, 0, 0, 0, 0, 0, 0, 0}}}}, CAL_SDO_END_EXPECTED,
                    -1, {abort_frame(kMux, CAL_ABORT_COMMAND)}},
        UploadFault{"SilenceAfterTheStart", 0, kMux, 32, {{1, {kOffer20}}}, CAL_RX_TIMEOUT, -1,
                    {kStart, abort_frame(kMux, CAL_ABORT_TIMEOUT)}},
        UploadFault{"SilenceBeforeTheEnd", 0, kMux, 32, {{1, {kOffer20}}, {1, kThreeSegments}}, CAL_RX_TIMEOUT, -1,
                    {{0xA2, 3, 127, 0, 0, 0, 0, 0}, abort_frame(kMux, CAL_ABORT_TIMEOUT)}},
        // A lost segment: the in-order one is acknowledged with a block of that size; a sub-block
        // that then starts wrong is acknowledged with none and a block of 1; a third wrong start
        // ends the transfer.
        UploadFault{"SequenceErrorsWithoutProgress", 0, kMux, 32,
                    {{1, {kOffer20}},
                     {1, {segment(1, kData20, 0), segment(3, kData20, 14)}},
                     {1, {segment(2, kData20, 7)}},
                     {1, {segment(5, kData20, 7)}}},
                    CAL_SDO_PEER_ABORT, -1,
                    {{0xA2, 1, 1, 0, 0, 0, 0, 0}, {0xA2, 0, 1, 0, 0, 0, 0, 0}, abort_frame(kMux, CAL_ABORT_SEQUENCE)}},
        UploadFault{"ASequenceErrorRecovered", CAL_FLAG_CRC, kMux, 32,
                    {{1, {kOffer20}},
                     {1, {segment(1, kData20, 0), segment(3, kData20, 14)}},
                     {1, {segment(1, kData20, 7)}},
                     {1, {segment(0x81, kData20, 14)}},
                     {1, {end_frame(crc_of(kData20))}}},
                    CAL_SUCCESS, 20,
                    {{0xA2, 1, 1, 0, 0, 0, 0, 0},
                     {0xA2, 1, 2, 0, 0, 0, 0, 0},
                     {0xA2, 1, 4, 0, 0, 0, 0, 0},
                     {0xA1, 0, 0, 0, 0, 0, 0, 0}}}),
    [](const auto &info) { return std::string(info.param.name); });

// A sub-block that stalls is acknowledged as far as it came in order, with a block no larger than
// that; should the rest of it still come after the acknowledgement, numbered as before, it is
// passed over, and the new sub-block's segments are taken. Whole sub-blocks let the block grow.
TEST_F(Blocks, TheRestOfASubBlockAcknowledgedEarlyIsPassedOver) {
    CalHandle *cl = client(CAL_FLAG_CRC);
    CAN_HANDLE peer = raw({kClientTx}, kShortTimeout);
    const std::vector<uint8_t> data = pattern(42);  // six full segments
    const uint16_t sum = crc_of(data);
    ScriptedPeer server(peer, kServerTx,
                        std::vector<Reply>{{1, {{0xC6, kMux1, kMux2, kMux3, 42, 0, 0, 0}}},
                                           {1, {segment(1, data, 0), segment(2, data, 7)}},  // then it stalls
                                           {1,
                                            {segment(3, data, 14), segment(4, data, 21),    // late, numbered as before
                                             segment(1, data, 14), segment(2, data, 21)}},  // the new sub-block
                                           {1, {segment(1, data, 28), segment(0x82, data, 35)}},
                                           {1, {{0xC1, static_cast<uint8_t>(sum), static_cast<uint8_t>(sum >> 8), 0, 0,
                                                 0, 0, 0}}}});
    std::vector<uint8_t> buffer(64, 0xEE);
    int32_t length = static_cast<int32_t>(buffer.size());
    ASSERT_EQ(canCalClientBlockUpload(cl, kMux, buffer.data(), &length), CAL_SUCCESS);
    EXPECT_EQ(length, 42);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
    const auto &heard = server.finish_when([](const std::vector<CanFrame> &h) {
        return !h.empty() && h.back().data[0] == 0xA1;
    });
    ASSERT_EQ(heard.size(), 6u) << frames_text(heard);
    EXPECT_EQ(bytes_of(heard[2]), (std::vector<uint8_t>{0xA2, 2, 2, 0, 0, 0, 0, 0})) << "stalled after two";
    EXPECT_EQ(bytes_of(heard[3]), (std::vector<uint8_t>{0xA2, 2, 4, 0, 0, 0, 0, 0})) << "whole: a larger one next";
    EXPECT_EQ(bytes_of(heard[4]), (std::vector<uint8_t>{0xA2, 2, 8, 0, 0, 0, 0, 0}));
}

TEST_F(Blocks, AnUploadFallsBackWhenTheServerDoesNoBlocks) {
    CalHandle *cl = client();
    CAN_HANDLE peer = raw({kClientTx}, kShortTimeout);
    {
        ScriptedPeer server(peer, kServerTx, {{0x43, kMux1, kMux2, kMux3, 1, 2, 3, 4}});
        uint8_t buffer[8]{};
        int32_t length = sizeof buffer;
        ASSERT_EQ(canCalClientBlockUpload(cl, kMux, buffer, &length), CAL_SUCCESS);
        EXPECT_EQ(length, 4);
        EXPECT_EQ(buffer[3], 4);
        const auto &heard = server.finish();
        ASSERT_EQ(heard.size(), 1u) << "no further request";
        EXPECT_EQ(heard[0].data[0], 0xA0);
    }
    {
        ScriptedPeer server(peer, kServerTx,
                            {{0x41, kMux1, kMux2, kMux3, 9, 0, 0, 0}, {0x00, 1, 2, 3, 4, 5, 6, 7}, {0x1B, 8, 9}});
        uint8_t buffer[16]{};
        int32_t length = sizeof buffer;
        ASSERT_EQ(canCalClientBlockUpload(cl, kMux, buffer, &length), CAL_SUCCESS);
        EXPECT_EQ(length, 9);
        EXPECT_EQ(buffer[8], 9);
        const auto &heard = server.finish();
        ASSERT_EQ(heard.size(), 3u);
        EXPECT_EQ(heard[1].data[0], 0x60) << "segmented upload on the same request";
    }
}

TEST_F(Blocks, AnAbortAmongTheSegmentsLeavesItsCode) {
    CalHandle *cl = client();
    CAN_HANDLE peer = raw({kClientTx}, kShortTimeout);
    ScriptedPeer server(peer, kServerTx,
                        std::vector<Reply>{{1, {kOffer20}},
                                           {1, {segment(1, kData20, 0), abort_frame(kMux, 0x08000022)}}});
    uint8_t buffer[32];
    int32_t length = sizeof buffer;
    EXPECT_EQ(canCalClientBlockUpload(cl, kMux, buffer, &length), CAL_SDO_PEER_ABORT);
    uint32_t code = 0;
    ASSERT_EQ(canCalGetAbortCode(cl, &code), CAL_SUCCESS);
    EXPECT_EQ(code, 0x08000022u);
    const auto &heard = server.finish();
    EXPECT_EQ(bytes_of(heard.back()), kStart) << "an abort is not answered";
}

// ---- Server side ----------------------------------------------------------------------------

TEST_F(Blocks, ServerBlockCallsNeedARequestOfTheirKind) {
    CalHandle *server = open(kServerTx, kClientTx, CAL_FLAG_BLOCK, kShortTimeout);
    CAN_HANDLE peer = raw({kServerTx}, kShortTimeout);
    CanFrame request = ScriptedPeer::frame(kClientTx, {0x40, kMux1, kMux2, kMux3, 0, 0, 0, 0});
    int32_t n = 1;
    ASSERT_EQ(canWrite(peer, &request, &n, nullptr), TELVO_SUCCESS);
    uint32_t mux = 0;
    int32_t kind = -1;
    ASSERT_EQ(canCalServerWait(server, &mux, &kind), CAL_SUCCESS);
    uint8_t buffer[8];
    int32_t length = sizeof buffer;
    EXPECT_EQ(canCalServerBlockUpload(server, buffer, &length), CAL_SDO_UNEXPECTED);
    EXPECT_EQ(canCalServerBlockDownload(server, buffer, 8), CAL_SDO_UNEXPECTED);
    CanFrame nothing{};
    n = 1;
    EXPECT_EQ(canTake(peer, &nothing, &n), TELVO_SUCCESS);
    EXPECT_EQ(n, 0) << "no abort for a request the application mistook";
}

TEST_F(Blocks, ServerBlockDownloadAgainstAClientThatStartsWrong) {
    CalHandle *server = open(kServerTx, kClientTx, CAL_FLAG_BLOCK | CAL_FLAG_CRC);
    CAN_HANDLE peer = raw({kServerTx}, kShortTimeout);
    ScriptedPeer cl(peer, kClientTx, {{0xA2, 0, 0, 0, 0, 0, 0, 0}}, kRequest);
    uint32_t mux = 0;
    int32_t kind = -1, size = -1;
    uint8_t data[4];
    ASSERT_EQ(canCalServerWaitEx(server, &mux, &kind, &size, data), CAL_SUCCESS);
    ASSERT_EQ(kind, CAL_KIND_BLOCK_UPLOAD);
    const std::vector<uint8_t> payload = pattern(30);
    EXPECT_EQ(canCalServerBlockDownload(server, payload.data(), 30), CAL_SDO_BAD_ANSWER);
    const auto &heard = cl.finish();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(bytes_of(heard[0]), (std::vector<uint8_t>{0xC6, kMux1, kMux2, kMux3, 30, 0, 0, 0}))
        << "size and CRC offered";
    EXPECT_EQ(bytes_of(heard[1]), abort_frame(kMux, CAL_ABORT_COMMAND));
}

// A client that gave up right after its block upload request: its abort waits behind the request
// when the server answers, and it ends the server's transfer instead of being discarded (which
// left the server taking the client's next request for the start of this transfer).
TEST_F(Blocks, AnAbortWaitingBehindABlockUploadRequestEndsTheServersTransfer) {
    CalHandle *server = open(kServerTx, kClientTx, CAL_FLAG_BLOCK);
    CAN_HANDLE peer = raw({kServerTx}, kShortTimeout);
    CanFrame frames[2] = {ScriptedPeer::frame(kClientTx, kRequest),
                          ScriptedPeer::frame(kClientTx, abort_frame(kMux, CAL_ABORT_TIMEOUT))};
    int32_t n = 2;
    ASSERT_EQ(canWrite(peer, frames, &n, nullptr), TELVO_SUCCESS);
    uint32_t mux = 0;
    int32_t kind = -1, size = -1;
    uint8_t data[4];
    ASSERT_EQ(canCalServerWaitEx(server, &mux, &kind, &size, data), CAL_SUCCESS);
    ASSERT_EQ(kind, CAL_KIND_BLOCK_UPLOAD);
    ASSERT_TRUE(eventually([&] {
        int32_t waiting = 0;
        return canIoctl(server->net, CANCMD_GET_RX_COUNT, &waiting) == TELVO_SUCCESS && waiting == 1;
    })) << "the abort waits behind the request";

    const std::vector<uint8_t> payload = pattern(30);
    EXPECT_EQ(canCalServerBlockDownload(server, payload.data(), 30), CAL_SDO_PEER_ABORT);
    uint32_t code = 0;
    ASSERT_EQ(canCalGetAbortCode(server, &code), CAL_SUCCESS);
    EXPECT_EQ(code, CAL_ABORT_TIMEOUT);
    CanFrame heard[4]{};
    n = 4;
    ASSERT_EQ(canRead(peer, heard, &n, nullptr), TELVO_SUCCESS);
    EXPECT_EQ(bytes_of(heard[0]), (std::vector<uint8_t>{0xC2, kMux1, kMux2, kMux3, 30, 0, 0, 0})) << "the answer";
    n = 4;
    EXPECT_EQ(canRead(peer, heard, &n, nullptr), TELVO_RX_TIMEOUT) << "nothing after it: an abort is not answered";
}

TEST_F(Blocks, ServerBlockUploadAnswersWithBlocksOf127AndTheCrcItWasOffered) {
    const struct {
        uint32_t flags;
        uint8_t request, answer;
    } cases[] = {{CAL_FLAG_CRC, 0xC6, 0xA4}, {CAL_FLAG_CRC, 0xC2, 0xA0}, {0, 0xC6, 0xA0}};
    CAN_HANDLE peer = raw({kServerTx}, kShortTimeout);
    for (const auto &c : cases) {
        CalHandle *server = open(kServerTx, kClientTx, CAL_FLAG_BLOCK | c.flags);
        const std::vector<uint8_t> data = pattern(5);
        ScriptedPeer cl(peer, kClientTx,
                        std::vector<Reply>{{1, {segment(0x81, data, 0)}}, {1, {{0xC9, 0x12, 0x34, 0, 0, 0, 0, 0}}}},
                        {c.request, kMux1, kMux2, kMux3, 5, 0, 0, 0});
        uint32_t mux = 0;
        int32_t kind = -1, size = -1;
        uint8_t expedited[4];
        ASSERT_EQ(canCalServerWaitEx(server, &mux, &kind, &size, expedited), CAL_SUCCESS);
        uint8_t buffer[8];
        int32_t length = sizeof buffer;
        const int32_t r = canCalServerBlockUpload(server, buffer, &length);
        const auto &heard = cl.finish();
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(bytes_of(heard[0]), (std::vector<uint8_t>{c.answer, kMux1, kMux2, kMux3, 127, 0, 0, 0}));
        // The end frame carries 0x3412, not the CRC: compared only with the CRC in use.
        EXPECT_EQ(r, c.answer == 0xA4 ? CAL_SDO_CRC : CAL_SUCCESS) << std::hex << +c.request;
        EXPECT_EQ(length, 5);
        forget(server);
        EXPECT_EQ(canCalClose(server), CAL_SUCCESS);
    }
}

TEST_F(Blocks, BlockCallsNeedTheBlockFlagAndSaneArguments) {
    CalHandle *plain = open(kClientTx, kServerTx);
    CalHandle *block = client();
    uint8_t buffer[8]{};
    int32_t length = sizeof buffer;
    EXPECT_EQ(canCalClientBlockDownload(plain, kMux, buffer, 8), CAL_NOT_AVAILABLE);
    EXPECT_EQ(canCalClientBlockUpload(plain, kMux, buffer, &length), CAL_NOT_AVAILABLE);
    EXPECT_EQ(canCalClientBlockDownload(nullptr, kMux, buffer, 8), CAL_INVALID_HANDLE);
    EXPECT_EQ(canCalClientBlockUpload(nullptr, kMux, buffer, &length), CAL_INVALID_HANDLE);
    EXPECT_EQ(canCalServerBlockUpload(nullptr, buffer, &length), CAL_INVALID_HANDLE);
    EXPECT_EQ(canCalServerBlockDownload(nullptr, buffer, 8), CAL_INVALID_HANDLE);
    EXPECT_EQ(canCalClientBlockDownload(block, kMux, buffer, 0), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalClientBlockDownload(block, kMux, nullptr, 8), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalClientBlockUpload(block, kMux, buffer, nullptr), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalServerBlockDownload(block, buffer, -1), CAL_INVALID_PARAMETER);
}

}  // namespace
}  // namespace praven_test
