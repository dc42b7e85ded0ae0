// Expedited and segmented transfers: a client and a server handle of one net against each other
// through the whole stack, and each of them against a peer that misbehaves.
#include <future>
#include <numeric>

#include "scripted_peer.h"

namespace praven_test {
namespace {

constexpr uint32_t kMux = CAL_MUX(0x2080, 0x90);

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// Data callbacks that feed from and collect into vectors.
struct Source {
    std::vector<uint8_t> data;
    size_t at = 0;
    int32_t refuse_at = -1;  // the call that refuses, counted from 0
    int calls = 0;
};
int32_t provide_from(uint8_t *to, uint32_t count, void *user) {
    auto *s = static_cast<Source *>(user);
    if (s->calls++ == s->refuse_at) return 1;
    std::memcpy(to, s->data.data() + s->at, count);
    s->at += count;
    return 0;
}
struct Sink {
    std::vector<uint8_t> data;
    int32_t refuse_at = -1;
    int calls = 0;
};
int32_t consume_into(const uint8_t *from, uint32_t count, void *user) {
    auto *s = static_cast<Sink *>(user);
    if (s->calls++ == s->refuse_at) return 1;
    s->data.insert(s->data.end(), from, from + count);
    return 0;
}

class Transfers : public Stack {
protected:
    // The frames on the bus with the identifier.
    static std::vector<CanFrameX> with_id(const std::vector<CanFrameX> &frames, uint32_t id) {
        std::vector<CanFrameX> out;
        for (const auto &f : frames)
            if (f.id == id) out.push_back(f);
        return out;
    }
};

// ---- Client against server -----------------------------------------------------------------

struct RoundTrip {
    const char *name;
    bool download;  // the client writes; else it reads
    int size;
    uint32_t flags;
    bool callbacks;
    uint8_t initiate;      // the first command byte of the side that sends the data
    uint8_t last_segment;  // its last segment's command byte (0: expedited)
};

class RoundTrips : public Transfers, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTrips, ReachTheOtherSideWhole) {
    const RoundTrip &c = GetParam();
    CalHandle *client = open(kClientTx, kServerTx, CAL_FLAG_SDO | c.flags);
    CalHandle *server = open(kServerTx, kClientTx, CAL_FLAG_SDO | c.flags);
    const std::vector<uint8_t> data = pattern(static_cast<size_t>(c.size));
    Source source{data};
    Sink sink;
    if (c.callbacks) {
        CalHandle *sender = c.download ? client : server;
        CalHandle *receiver = c.download ? server : client;
        ASSERT_EQ(canCalInstallProviderHandler(sender, provide_from, &source), CAL_SUCCESS);
        ASSERT_EQ(canCalInstallConsumerHandler(receiver, consume_into, &sink), CAL_SUCCESS);
    }
    std::vector<uint8_t> received(static_cast<size_t>(c.size) + 16, 0xEE);
    int32_t received_length = -1;
    uint32_t mux = 0;
    int32_t kind = -1;
    bus_frames();
    auto served = std::async(std::launch::async, [&] {
        int32_t r = canCalServerWait(server, &mux, &kind);
        if (r != CAL_SUCCESS) return r;
        if (kind == CAL_KIND_DOWNLOAD) {
            received_length = static_cast<int32_t>(received.size());
            return canCalServerUpload(server, c.callbacks ? nullptr : received.data(), &received_length);
        }
        return canCalServerDownload(server, c.callbacks ? nullptr : data.data(), c.size);
    });
    int32_t client_result;
    if (c.download) {
        client_result = canCalClientDownload(client, kMux, c.callbacks ? nullptr : data.data(), c.size);
    } else {
        received_length = static_cast<int32_t>(received.size());
        client_result = canCalClientUpload(client, kMux, c.callbacks ? nullptr : received.data(), &received_length);
    }
    ASSERT_EQ(client_result, CAL_SUCCESS);
    ASSERT_EQ(served.get(), CAL_SUCCESS);
    EXPECT_EQ(mux, kMux);
    EXPECT_EQ(kind, c.download ? CAL_KIND_DOWNLOAD : CAL_KIND_UPLOAD);
    // An expedited transfer without a size carries 4 bytes, the unused ones zero.
    const bool four = (c.initiate & 0x03) == 0x02;
    std::vector<uint8_t> expected = data;
    if (four) expected.resize(4, 0);
    EXPECT_EQ(received_length, static_cast<int32_t>(expected.size()));
    if (c.callbacks) {
        EXPECT_EQ(sink.data, expected);
    } else {
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), received.begin()));
        EXPECT_EQ(received[expected.size()], 0xEE) << "nothing beyond the data";
    }
    int32_t count = -1;
    ASSERT_EQ(canCalGetByteCount(client, &count), CAL_SUCCESS);
    EXPECT_EQ(count, c.last_segment ? c.size : 0) << "segmented client transfers count their bytes";

    auto sent = with_id(wait_bus_frames(0), c.download ? kClientTx : kServerTx);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().data[0], c.initiate);
    EXPECT_EQ(sent.front().data[1], 0x80);
    EXPECT_EQ(sent.front().data[2], 0x20);
    EXPECT_EQ(sent.front().data[3], 0x90);
    if ((c.initiate & 0x03) == 0x01) {
        EXPECT_EQ(le32(sent.front().data + 4), static_cast<uint32_t>(c.size));
    }
    if (c.last_segment) {
        EXPECT_EQ(sent.back().data[0], c.last_segment);
        const int n = 7 - ((c.last_segment >> 1) & 7);
        for (int i = n + 1; i < 8; ++i) EXPECT_EQ(sent.back().data[i], 0) << "empty bytes are zero";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RoundTrips,
    ::testing::Values(
        RoundTrip{"Download1", true, 1, 0, false, 0x2F, 0}, RoundTrip{"Download4", true, 4, 0, false, 0x23, 0},
        RoundTrip{"Download3NoSizeArrivesAsFour", true, 3, CAL_FLAG_NO_SIZE, false, 0x22, 0},
        RoundTrip{"Download5", true, 5, 0, false, 0x21, 0x05},
        RoundTrip{"Download7NoSize", true, 7, CAL_FLAG_NO_SIZE, false, 0x20, 0x01},
        RoundTrip{"Download8", true, 8, 0, false, 0x21, 0x1D}, RoundTrip{"Download14", true, 14, 0, false, 0x21, 0x11},
        RoundTrip{"Download2Callbacks", true, 2, 0, true, 0x2B, 0},
        RoundTrip{"Download100Callbacks", true, 100, 0, true, 0x21, 0x0B},
        RoundTrip{"Upload1", false, 1, 0, false, 0x4F, 0}, RoundTrip{"Upload4", false, 4, 0, false, 0x43, 0},
        RoundTrip{"Upload2NoSizeArrivesAsFour", false, 2, CAL_FLAG_NO_SIZE, false, 0x42, 0},
        RoundTrip{"Upload5", false, 5, 0, false, 0x41, 0x05},
        RoundTrip{"Upload7NoSize", false, 7, CAL_FLAG_NO_SIZE, false, 0x40, 0x01},
        RoundTrip{"Upload15", false, 15, 0, false, 0x41, 0x0D},
        RoundTrip{"Upload3Callbacks", false, 3, 0, true, 0x47, 0},
        RoundTrip{"Upload100ShortSegmentRequests", false, 100, CAL_FLAG_SHORT_SEGMENT_REQUEST, false, 0x41, 0x0B},
        RoundTrip{"Upload100Callbacks", false, 100, 0, true, 0x41, 0x0B}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Transfers, SegmentRequestsWithTheShortFlagCarryOneByte) {
    CalHandle *client = open(kClientTx, kServerTx, CAL_FLAG_SDO | CAL_FLAG_SHORT_SEGMENT_REQUEST);
    CAN_HANDLE peer = raw({kClientTx}, kShortTimeout);
    ScriptedPeer server(peer, kServerTx, {{0x41, 0x80, 0x20, 0x90, 3, 0, 0, 0}, {0x09, 1, 2, 3, 0, 0, 0, 0}});
    uint8_t buffer[8];
    int32_t length = sizeof buffer;
    ASSERT_EQ(canCalClientUpload(client, kMux, buffer, &length), CAL_SUCCESS);
    EXPECT_EQ(length, 3);
    const auto &heard = server.finish();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].len, 8);
    EXPECT_EQ(heard[1].len, 1);
    EXPECT_EQ(heard[1].data[0], 0x60);
}

// ---- Client against a misbehaving server ----------------------------------------------------

struct ClientCase {
    const char *name;
    bool download;
    int size;        // data to download, or the buffer of an upload
    uint32_t flags;
    uint32_t mux;
    std::vector<std::vector<uint8_t>> answers;
    int32_t result;
    int32_t length;          // upload: the length reported afterwards (-1: not written)
    uint32_t abort_code;     // the abort the client sends last; 0: none
    int refuse_at = -1;      // a data callback refuses at this call
};

class ClientAgainstServer : public Transfers, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(ClientAgainstServer, EndsAsTheProtocolSays) {
    const ClientCase &c = GetParam();
    CalHandle *client = open(kClientTx, kServerTx, CAL_FLAG_SDO | c.flags, kTimeout);
    CAN_HANDLE peer = raw({kClientTx}, kShortTimeout);
    const std::vector<uint8_t> data = pattern(static_cast<size_t>(c.size));
    Source source{data};
    source.refuse_at = c.refuse_at;
    Sink sink;
    sink.refuse_at = c.refuse_at;
    if (c.refuse_at >= 0) {
        canCalInstallProviderHandler(client, provide_from, &source);
        canCalInstallConsumerHandler(client, consume_into, &sink);
    }
    std::vector<ScriptedPeer::Reply> script = ScriptedPeer::replies(c.answers);
    if (c.result == CAL_RX_TIMEOUT) script = ending_in_silence(client, std::move(script));
    ScriptedPeer server(peer, kServerTx, std::move(script));
    std::vector<uint8_t> buffer(static_cast<size_t>(c.size) + 8);
    int32_t length = c.size;
    const int32_t r = c.download ? canCalClientDownload(client, c.mux, data.data(), c.size)
                                 : canCalClientUpload(client, c.mux, buffer.data(), &length);
    EXPECT_EQ(r, c.result);
    if (!c.download) {
        EXPECT_EQ(length, c.length == -1 ? c.size : c.length);
    }
    const auto &heard = c.abort_code ? server.finish_when(ScriptedPeer::abort_heard) : server.finish();
    // Tells a frame lost on its way to the peer from one the client never sent.
    SCOPED_TRACE("heard" + frames_text(heard) + "; sent by the controller" + frames_text(bus_frames()));
    ASSERT_FALSE(heard.empty());
    if (c.abort_code) {
        EXPECT_EQ(std::vector<uint8_t>(heard.back().data, heard.back().data + 8), abort_frame(c.mux, c.abort_code));
        EXPECT_EQ(heard.back().len, 8);
    } else {
        EXPECT_NE(heard.back().data[0], 0x80) << "no abort sent";
    }
}

const std::vector<uint8_t> kInitiateUpload20 = {0x41, 0x80, 0x20, 0x90, 20, 0, 0, 0};
const std::vector<uint8_t> kInitiateUploadNoSize = {0x40, 0x80, 0x20, 0x90, 0, 0, 0, 0};
const std::vector<uint8_t> kDownloadAnswer = {0x60, 0x80, 0x20, 0x90, 0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Table, ClientAgainstServer,
    ::testing::Values(
        // Uploads.
        ClientCase{"ExpeditedOneByte", false, 8, 0, kMux, {{0x4F, 0x80, 0x20, 0x90, 0xAB, 0, 0, 0}}, 0, 1, 0},
        ClientCase{"ExpeditedWithoutSizeIsFourBytes", false, 8, 0, kMux, {{0x42, 0x80, 0x20, 0x90, 1, 2, 3, 4}}, 0, 4, 0},
        // The expedited answer ends the transfer: the server hears no abort for it.
        ClientCase{"ExpeditedLargerThanTheBuffer", false, 1, 0, kMux, {{0x4B, 0x80, 0x20, 0x90, 1, 2, 0, 0}},
                   CAL_SDO_TOO_LARGE, 0, 0},
        ClientCase{"ExpeditedLargerThanTheBufferReportedWhenAsked", false, 1, 0, kMux | CAL_MUX_REPORT_SIZE,
                   {{0x4B, 0x80, 0x20, 0x90, 1, 2, 0, 0}}, CAL_SDO_SIZE_NEEDED, 2, 0},
        ClientCase{"ShortAnswerRefused", false, 8, 0, kMux, {{0x4F, 0x80, 0x20, 0x90, 1}}, CAL_SDO_BAD_ANSWER, -1,
                   CAL_ABORT_COMMAND},
        ClientCase{"ShortAnswerAcceptedWithTheFlag", false, 8, CAL_FLAG_SHORT_FRAMES, kMux,
                   {{0x4F, 0x80, 0x20, 0x90, 1}}, 0, 1, 0},
        ClientCase{"ShortAnswerMissingItsDataEvenWithTheFlag", false, 8, CAL_FLAG_SHORT_FRAMES, kMux,
                   {{0x43, 0x80, 0x20, 0x90, 1}}, CAL_SDO_BAD_ANSWER, -1, CAL_ABORT_COMMAND},
        ClientCase{"AnAbortEndsItWithoutAnswer", false, 8, 0, kMux, {abort_frame(kMux, 0x06020000)},
                   CAL_SDO_PEER_ABORT, -1, 0},
        ClientCase{"WrongCommandSpecifier", false, 8, 0, kMux, {kDownloadAnswer}, CAL_SDO_BAD_ANSWER, -1,
                   CAL_ABORT_COMMAND},
        ClientCase{"AnnouncedSizeLargerThanTheBuffer", false, 10, 0, kMux, {kInitiateUpload20}, CAL_SDO_TOO_LARGE,
                   0, CAL_ABORT_NO_MEMORY},
        // The transfer stays open for the caller to go on with a larger buffer.
        ClientCase{"AnnouncedSizeReportedWhenAsked", false, 10, 0, kMux | CAL_MUX_REPORT_SIZE, {kInitiateUpload20},
                   CAL_SDO_SIZE_NEEDED, 20, 0},
        ClientCase{"SegmentedAnswerMustBeWhole", false, 30, CAL_FLAG_SHORT_FRAMES, kMux,
                   {{0x41, 0x80, 0x20, 0x90, 20, 0}}, CAL_SDO_BAD_ANSWER, -1, CAL_ABORT_COMMAND},
        ClientCase{"SegmentWithTheWrongToggle", false, 30, 0, kMux, {kInitiateUpload20, {0x10, 1, 2, 3, 4, 5, 6, 7}},
                   CAL_SDO_TOGGLE, -1, CAL_ABORT_TOGGLE},
        ClientCase{"SecondSegmentWithoutToggle", false, 30, 0, kMux,
                   {kInitiateUpload20, {0x00, 1, 2, 3, 4, 5, 6, 7}, {0x00, 1, 2, 3, 4, 5, 6, 7}}, CAL_SDO_TOGGLE, -1,
                   CAL_ABORT_TOGGLE},
        ClientCase{"SegmentWithTheWrongCommand", false, 30, 0, kMux, {kInitiateUpload20, {0x20, 1, 2, 3, 4, 5, 6, 7}},
                   CAL_SDO_UNEXPECTED, -1, CAL_ABORT_COMMAND},
        ClientCase{"SegmentClaimingBytesItLacks", false, 30, 0, kMux, {kInitiateUpload20, {0x00, 1, 2, 3}},
                   CAL_SDO_UNEXPECTED, -1, CAL_ABORT_COMMAND},
        ClientCase{"AbortInsteadOfASegment", false, 30, 0, kMux, {kInitiateUpload20, abort_frame(kMux, 0x08000000)},
                   CAL_SDO_PEER_ABORT, -1, 0},
        ClientCase{"MoreSegmentsThanTheBufferTakes", false, 10, 0, kMux,
                   {kInitiateUploadNoSize, {0x00, 1, 2, 3, 4, 5, 6, 7}, {0x10, 1, 2, 3, 4, 5, 6, 7}},
                   CAL_SDO_TOO_LARGE, -1, CAL_ABORT_NO_MEMORY},
        ClientCase{"SilenceAtTheStart", false, 8, 0, kMux, {}, CAL_RX_TIMEOUT, -1, CAL_ABORT_TIMEOUT},
        ClientCase{"SilenceBetweenSegments", false, 30, 0, kMux, {kInitiateUpload20}, CAL_RX_TIMEOUT, -1,
                   CAL_ABORT_TIMEOUT},
        ClientCase{"TheConsumerRefuses", false, 30, 0, kMux, {kInitiateUpload20, {0x00, 1, 2, 3, 4, 5, 6, 7}},
                   CAL_SDO_CALLBACK, -1, CAL_ABORT_CONSUMER, 0},
        // Downloads.
        ClientCase{"DownloadExpeditedAnswered", true, 4, 0, kMux, {kDownloadAnswer}, 0, -1, 0},
        ClientCase{"DownloadShortAnswerRefused", true, 4, 0, kMux, {{0x60, 0x80, 0x20, 0x90, 0}},
                   CAL_SDO_BAD_ANSWER, -1, CAL_ABORT_COMMAND},
        ClientCase{"DownloadShortAnswerAcceptedWithTheFlag", true, 4, CAL_FLAG_SHORT_FRAMES, kMux,
                   {{0x60, 0x80, 0x20, 0x90}}, 0, -1, 0},
        ClientCase{"DownloadAnswerWithTheWrongCommand", true, 4, 0, kMux, {kInitiateUpload20}, CAL_SDO_BAD_ANSWER,
                   -1, CAL_ABORT_COMMAND},
        ClientCase{"DownloadAbortedByTheServer", true, 10, 0, kMux, {abort_frame(kMux, 0x06010002)},
                   CAL_SDO_PEER_ABORT, -1, 0},
        ClientCase{"DownloadSegmentAnswerWithTheWrongToggle", true, 10, 0, kMux,
                   {kDownloadAnswer, {0x30, 0, 0, 0, 0, 0, 0, 0}}, CAL_SDO_TOGGLE, -1, CAL_ABORT_TOGGLE},
        ClientCase{"DownloadSegmentAnswerWithTheWrongCommand", true, 10, 0, kMux,
                   {kDownloadAnswer, {0x60, 0, 0, 0, 0, 0, 0, 0}}, CAL_SDO_UNEXPECTED, -1, CAL_ABORT_COMMAND},
        ClientCase{"DownloadSilenceAtTheStart", true, 10, 0, kMux, {}, CAL_RX_TIMEOUT, -1, CAL_ABORT_TIMEOUT},
        ClientCase{"DownloadSilenceBetweenSegments", true, 10, 0, kMux, {kDownloadAnswer}, CAL_RX_TIMEOUT, -1,
                   CAL_ABORT_TIMEOUT},
        ClientCase{"DownloadProviderRefusesTheExpeditedData", true, 3, 0, kMux, {}, CAL_SDO_CALLBACK, -1,
                   CAL_ABORT_PROVIDER, 0},
        ClientCase{"DownloadProviderRefusesASegment", true, 20, 0, kMux, {kDownloadAnswer}, CAL_SDO_CALLBACK, -1,
                   CAL_ABORT_PROVIDER, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Late answers ----------------------------------------------------------------------------

// A server that answered an earlier request late: its answer for another object comes right
// before the answer to this request. The client takes the frame that carries its request's object
// as its answer and passes over the other one (a stale answer taken for the answer handed the
// other object's bytes to the application as this one's, or its success for a refused write).
enum class Call { upload, download, block_download, block_upload };

struct LateCase {
    const char *name;
    Call call;
    std::vector<ScriptedPeer::Reply> script;
    int32_t result;
    std::vector<uint8_t> data;  // what an upload delivers
    size_t heard;               // frames the server hears in all
    uint32_t abort_code;        // the abort the client sends last; 0: none
};

class LateAnswers : public Transfers, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateAnswers, AreNotTakenForTheAnswer) {
    const LateCase &c = GetParam();
    CalHandle *client = open(kClientTx, kServerTx, CAL_FLAG_SDO | CAL_FLAG_BLOCK, kTimeout);
    CAN_HANDLE peer = raw({kClientTx}, kShortTimeout);
    ScriptedPeer server(peer, kServerTx, c.result == CAL_RX_TIMEOUT ? ending_in_silence(client, c.script) : c.script);
    std::vector<uint8_t> buffer(16, 0xEE);
    int32_t length = static_cast<int32_t>(buffer.size());
    const std::vector<uint8_t> written = pattern(4);
    int32_t r = CAL_ERROR;
    switch (c.call) {
        case Call::upload: r = canCalClientUpload(client, kMux, buffer.data(), &length); break;
        case Call::download: r = canCalClientDownload(client, kMux, written.data(), 4); break;
        case Call::block_download: r = canCalClientBlockDownload(client, kMux, written.data(), 4); break;
        case Call::block_upload: r = canCalClientBlockUpload(client, kMux, buffer.data(), &length); break;
    }
    EXPECT_EQ(r, c.result);
    if (!c.data.empty()) {
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + std::max(length, 0)), c.data);
    }
    const auto &heard = c.abort_code ? server.finish_when(ScriptedPeer::abort_heard) : server.finish();
    SCOPED_TRACE("heard" + frames_text(heard));
    ASSERT_EQ(heard.size(), c.heard);
    if (c.abort_code) {
        EXPECT_EQ(std::vector<uint8_t>(heard.back().data, heard.back().data + 8), abort_frame(kMux, c.abort_code));
    } else {
        EXPECT_NE(heard.back().data[0], 0x80) << "no abort sent";
    }
}

constexpr uint32_t kEarlierMux = CAL_MUX(0x2000, 0x00);
const std::vector<uint8_t> kLateValue = {0x43, 0x00, 0x20, 0x00, 0x11, 0x22, 0x33, 0x44};
const std::vector<uint8_t> kReadOnly = abort_frame(kMux, 0x06010002);

INSTANTIATE_TEST_SUITE_P(
    Table, LateAnswers,
    ::testing::Values(
        LateCase{"ExpeditedUpload", Call::upload, {{1, {kLateValue, {0x4F, 0x80, 0x20, 0x90, 0xAB, 0, 0, 0}}}},
                 CAL_SUCCESS, {0xAB}, 1, 0},
        LateCase{"SegmentedUpload",
                 Call::upload,
                 {{1, {{0x41, 0x00, 0x20, 0x00, 99, 0, 0, 0}, {0x41, 0x80, 0x20, 0x90, 3, 0, 0, 0}}},
                  {1, {{0x09, 1, 2, 3, 0, 0, 0, 0}}}},
                 CAL_SUCCESS,
                 {1, 2, 3},
                 2,
                 0},
        LateCase{"UploadPastAnAbortOfAnotherTransfer", Call::upload,
                 {{1, {abort_frame(kEarlierMux, 0x05040000), {0x4B, 0x80, 0x20, 0x90, 1, 2, 0, 0}}}}, CAL_SUCCESS,
                 {1, 2}, 1, 0},
        LateCase{"UploadWhoseOwnAnswerNeverComes", Call::upload, {{1, {kLateValue}}}, CAL_RX_TIMEOUT, {}, 2,
                 CAL_ABORT_TIMEOUT},
        LateCase{"Download", Call::download, {{1, {{0x60, 0x00, 0x20, 0x00, 0, 0, 0, 0}, kReadOnly}}},
                 CAL_SDO_PEER_ABORT, {}, 1, 0},
        // No segment goes out on the other object's answer.
        LateCase{"BlockDownload", Call::block_download, {{1, {{0xA4, 0x00, 0x20, 0x00, 127, 0, 0, 0}, kReadOnly}}},
                 CAL_SDO_PEER_ABORT, {}, 1, 0},
        LateCase{"BlockUpload", Call::block_upload,
                 {{1, {{0xC6, 0x00, 0x20, 0x00, 20, 0, 0, 0}, abort_frame(kMux, 0x06020000)}}}, CAL_SDO_PEER_ABORT,
                 {}, 1, 0},
        LateCase{"BlockUploadFallingBack", Call::block_upload,
                 {{1, {kLateValue, {0x4F, 0x80, 0x20, 0x90, 0xAB, 0, 0, 0}}}}, CAL_SUCCESS, {0xAB}, 1, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A client whose answer does not come sends its abort also while its request still waits for the
// bus: the abort goes out after it (a single transmit entry refused the abort, which was lost).
TEST_F(Transfers, AnAbortFollowsARequestThatStillWaitsForTheBus) {
    CalHandle *client = open(kClientTx, kServerTx, CAL_FLAG_SDO, kShortTimeout);
    bus_frames();
    paused_ = true;  // the controller keeps what it is given
    auto download = std::async(std::launch::async, [&] {
        const uint8_t ten[10] = {};
        return canCalClientDownload(client, kMux, ten, 10);
    });
    // The initiate is with the controller; the abort waits behind it once the read timed out.
    const bool abort_waits = eventually([&] { return qelcan_fixture::queued(kNet) == 1; });
    paused_ = false;
    ASSERT_TRUE(abort_waits) << "the abort was not queued";
    EXPECT_EQ(download.get(), CAL_RX_TIMEOUT);
    const auto sent = with_id(wait_bus_frames(2), kClientTx);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].data[0], 0x21);
    EXPECT_EQ(std::vector<uint8_t>(sent[1].data, sent[1].data + 8), abort_frame(kMux, CAL_ABORT_TIMEOUT));
}

TEST_F(Transfers, TheDownloadFramesOnTheBus) {
    // 5 bytes: the initiate with the size, then one segment with two empty bytes.
    CalHandle *client = open(kClientTx, kServerTx, CAL_FLAG_SDO);
    CAN_HANDLE peer = raw({kClientTx}, kShortTimeout);
    ScriptedPeer server(peer, kServerTx, {kDownloadAnswer, {0x20, 0, 0, 0, 0, 0, 0, 0}});
    const uint8_t five[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(canCalClientDownload(client, kMux, five, 5), CAL_SUCCESS);
    const auto &heard = server.finish();
    ASSERT_EQ(heard.size(), 2u);
    const uint8_t initiate[8] = {0x21, 0x80, 0x20, 0x90, 5, 0, 0, 0};
    const uint8_t segment[8] = {0x05, 1, 2, 3, 4, 5, 0, 0};
    EXPECT_EQ(std::memcmp(heard[0].data, initiate, 8), 0);
    EXPECT_EQ(std::memcmp(heard[1].data, segment, 8), 0);
    EXPECT_EQ(heard[1].len, 8);
}

TEST_F(Transfers, DownloadsRefuseLengthsAndBuffersTheyCannotSend) {
    CalHandle *client = open(kClientTx, kServerTx);
    CalHandle *tx_only = open(kClientTx, -1, 0);
    const uint8_t data[4] = {};
    EXPECT_EQ(canCalClientDownload(client, kMux, data, 0), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalClientDownload(client, kMux, data, -5), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalClientDownload(client, kMux, nullptr, 4), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalClientDownload(tx_only, kMux, data, 4), CAL_INVALID_PARAMETER);
    uint8_t buffer[4];
    int32_t length = -1;
    EXPECT_EQ(canCalClientUpload(client, kMux, buffer, &length), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalClientUpload(client, kMux, buffer, nullptr), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalClientUpload(nullptr, kMux, buffer, &length), CAL_INVALID_HANDLE);
    EXPECT_EQ(canCalClientDownload(nullptr, kMux, data, 4), CAL_INVALID_HANDLE);
}

// ---- Server against a misbehaving client ----------------------------------------------------

struct ServerCase {
    const char *name;
    uint32_t flags;
    std::vector<uint8_t> request;
    std::vector<std::vector<uint8_t>> answers;  // the client's frames after the server's answers
    bool extended;                              // waits with canCalServerWaitEx
    int32_t wait_result;
    int32_t transfer_result;  // of the server transfer the wait asked for (not run after a failed wait)
    int buffer;               // buffer of the server's receive, or data of its send
    uint32_t abort_code;      // the last frame the server sent is this abort; 0: none
};

class ServerAgainstClient : public Transfers, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(ServerAgainstClient, EndsAsTheProtocolSays) {
    const ServerCase &c = GetParam();
    const bool silence = c.wait_result == CAL_RX_TIMEOUT || c.transfer_result == CAL_RX_TIMEOUT;
    CalHandle *server = open(kServerTx, kClientTx, CAL_FLAG_SDO | c.flags, silence ? kShortTimeout : kTimeout);
    CAN_HANDLE peer = raw({kServerTx}, kShortTimeout);
    ScriptedPeer client(peer, kClientTx, c.answers, c.request);
    uint32_t mux = 0;
    int32_t kind = -1, size = -1;
    uint8_t data[4]{};
    const int32_t waited = c.extended ? canCalServerWaitEx(server, &mux, &kind, &size, data)
                                      : canCalServerWait(server, &mux, &kind);
    EXPECT_EQ(waited, c.wait_result);
    EXPECT_EQ(mux, kMux);
    if (waited == CAL_SUCCESS) {
        std::vector<uint8_t> buffer(static_cast<size_t>(c.buffer));
        int32_t length = c.buffer;
        const int32_t r = kind == CAL_KIND_UPLOAD ? canCalServerDownload(server, buffer.data(), c.buffer)
                                                   : canCalServerUpload(server, buffer.data(), &length);
        EXPECT_EQ(r, c.transfer_result);
    }
    const auto &heard = client.finish();
    if (c.abort_code) {
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(std::vector<uint8_t>(heard.back().data, heard.back().data + 8), abort_frame(kMux, c.abort_code));
    } else if (!heard.empty()) {
        EXPECT_NE(heard.back().data[0], 0x80) << "no abort sent";
    }
}

const std::vector<uint8_t> kDownload20 = {0x21, 0x80, 0x20, 0x90, 20, 0, 0, 0};
const std::vector<uint8_t> kUploadRequest = {0x40, 0x80, 0x20, 0x90, 0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Table, ServerAgainstClient,
    ::testing::Values(
        ServerCase{"ShortRequestRefused", 0, {0x40, 0x80, 0x20, 0x90, 0}, {}, false, CAL_SDO_UNEXPECTED, 0, 0,
                   CAL_ABORT_COMMAND},
        ServerCase{"ShortRequestAcceptedWithTheFlag", CAL_FLAG_SHORT_FRAMES, {0x40, 0x80, 0x20, 0x90}, {}, false,
                   CAL_SUCCESS, CAL_SUCCESS, 4, 0},
        ServerCase{"UnknownCommand", 0, {0xE0, 0x80, 0x20, 0x90, 0, 0, 0, 0}, {}, false, CAL_SDO_UNEXPECTED, 0, 0,
                   CAL_ABORT_COMMAND},
        ServerCase{"BlockRequestToTheSimpleWait", 0, {0xC2, 0x80, 0x20, 0x90, 0, 0, 0, 0}, {}, false,
                   CAL_SDO_UNEXPECTED, 0, 0, CAL_ABORT_COMMAND},
        ServerCase{"BlockRequestToAHandleWithoutBlocks", 0, {0xA0, 0x80, 0x20, 0x90, 127, 0, 0, 0}, {}, true,
                   CAL_SDO_UNEXPECTED, 0, 0, CAL_ABORT_COMMAND},
        ServerCase{"BlockSizeAbove127", CAL_FLAG_BLOCK, {0xA0, 0x80, 0x20, 0x90, 128, 0, 0, 0}, {}, true,
                   CAL_SDO_UNEXPECTED, 0, 0, CAL_ABORT_BLOCK_SIZE},
        ServerCase{"AnAbortIsNotAnswered", 0, abort_frame(kMux, 0x05040000), {}, false, CAL_SDO_PEER_ABORT, 0, 0, 0},
        ServerCase{"ExpeditedDownloadMissingItsDataWithShortFrames", CAL_FLAG_SHORT_FRAMES,
                   {0x23, 0x80, 0x20, 0x90, 1, 2}, {}, true, CAL_SDO_UNEXPECTED, 0, 0, CAL_ABORT_COMMAND},
        ServerCase{"AnnouncedSizeLargerThanTheBuffer", 0, kDownload20, {}, false, CAL_SUCCESS, CAL_SDO_TOO_LARGE, 10,
                   CAL_ABORT_NO_MEMORY},
        ServerCase{"SegmentWithTheWrongToggle", 0, kDownload20, {{0x10, 1, 2, 3, 4, 5, 6, 7}}, false, CAL_SUCCESS,
                   CAL_SDO_TOGGLE, 32, CAL_ABORT_TOGGLE},
        ServerCase{"SegmentWithTheWrongCommand", 0, kDownload20, {{0x60, 1, 2, 3, 4, 5, 6, 7}}, false, CAL_SUCCESS,
                   CAL_SDO_UNEXPECTED, 32, CAL_ABORT_COMMAND},
        ServerCase{"SegmentClaimingBytesItLacks", 0, kDownload20, {{0x00, 1, 2}}, false, CAL_SUCCESS,
                   CAL_SDO_UNEXPECTED, 32, CAL_ABORT_COMMAND},
        ServerCase{"SegmentsBeyondTheBuffer", 0, {0x20, 0x80, 0x20, 0x90, 0, 0, 0, 0},
                   {{0x00, 1, 2, 3, 4, 5, 6, 7}, {0x10, 1, 2, 3, 4, 5, 6, 7}}, false, CAL_SUCCESS, CAL_SDO_TOO_LARGE,
                   10, CAL_ABORT_NO_MEMORY},
        ServerCase{"ClientAbortsBetweenSegments", 0, kDownload20, {abort_frame(kMux, 0x05040000)}, false,
                   CAL_SUCCESS, CAL_SDO_PEER_ABORT, 32, 0},
        ServerCase{"ClientFallsSilent", 0, kDownload20, {}, false, CAL_SUCCESS, CAL_RX_TIMEOUT, 32,
                   CAL_ABORT_TIMEOUT},
        ServerCase{"UploadSegmentRequestWithTheWrongToggle", 0, kUploadRequest, {{0x70, 0, 0, 0, 0, 0, 0, 0}}, false,
                   CAL_SUCCESS, CAL_SDO_TOGGLE, 20, CAL_ABORT_TOGGLE},
        ServerCase{"UploadSegmentRequestWithTheWrongCommand", 0, kUploadRequest, {{0x00, 0, 0, 0, 0, 0, 0, 0}}, false,
                   CAL_SUCCESS, CAL_SDO_UNEXPECTED, 20, CAL_ABORT_COMMAND},
        ServerCase{"UploadClientFallsSilent", 0, kUploadRequest, {}, false, CAL_SUCCESS, CAL_RX_TIMEOUT, 20,
                   CAL_ABORT_TIMEOUT}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Transfers, TheExtendedWaitTellsTheRequestApart) {
    const struct {
        std::vector<uint8_t> request;
        int32_t kind, size;
        std::vector<uint8_t> data;
    } cases[] = {
        {{0x2B, 0x80, 0x20, 0x90, 0x11, 0x22, 0, 0}, CAL_KIND_EXPEDITED, 2, {0x11, 0x22, 0, 0}},
        {{0x22, 0x80, 0x20, 0x90, 1, 2, 3, 4}, CAL_KIND_EXPEDITED, 0, {1, 2, 3, 4}},
        {{0x21, 0x80, 0x20, 0x90, 0x34, 0x12, 0, 0}, CAL_KIND_DOWNLOAD, 0x1234, {0, 0, 0, 0}},
        {{0x20, 0x80, 0x20, 0x90, 9, 9, 9, 9}, CAL_KIND_DOWNLOAD, 0, {0, 0, 0, 0}},
        {{0x40, 0x80, 0x20, 0x90, 0, 0, 0, 0}, CAL_KIND_UPLOAD, 0, {0, 0, 0, 0}},
        {{0xA4, 0x80, 0x20, 0x90, 127, 0, 0, 0}, CAL_KIND_BLOCK_UPLOAD, 0, {0, 0, 0, 0}},
        {{0xC6, 0x80, 0x20, 0x90, 0, 1, 0, 0}, CAL_KIND_BLOCK_DOWNLOAD, 256, {0, 0, 0, 0}},
        {{0xC0, 0x80, 0x20, 0x90, 5, 5, 5, 5}, CAL_KIND_BLOCK_DOWNLOAD, 0, {0, 0, 0, 0}},
    };
    CalHandle *server = open(kServerTx, kClientTx, CAL_FLAG_BLOCK, kShortTimeout);
    CAN_HANDLE peer = raw({});
    for (const auto &c : cases) {
        CanFrame f = ScriptedPeer::frame(kClientTx, c.request);
        int32_t n = 1;
        ASSERT_EQ(canWrite(peer, &f, &n, nullptr), TELVO_SUCCESS);
        uint32_t mux = 0;
        int32_t kind = -1, size = -1;
        uint8_t data[4]{};
        ASSERT_EQ(canCalServerWaitEx(server, &mux, &kind, &size, data), CAL_SUCCESS) << std::hex << +c.request[0];
        EXPECT_EQ(mux, kMux);
        EXPECT_EQ(kind, c.kind) << std::hex << +c.request[0];
        EXPECT_EQ(size, c.size) << std::hex << +c.request[0];
        EXPECT_EQ(std::vector<uint8_t>(data, data + 4), c.data) << std::hex << +c.request[0];
    }
}

TEST_F(Transfers, TheExtendedWaitNeedsAnSdoOrBlockHandleAndReadsNothingWithout) {
    CalHandle *plain = open(kServerTx, kClientTx, 0, kShortTimeout);
    CAN_HANDLE peer = raw({});
    CanFrame f = ScriptedPeer::frame(kClientTx, kUploadRequest);
    int32_t n = 1;
    ASSERT_EQ(canWrite(peer, &f, &n, nullptr), TELVO_SUCCESS);
    uint32_t mux = 0;
    int32_t kind = -1, size = -1;
    uint8_t data[4]{};
    EXPECT_EQ(canCalServerWaitEx(plain, &mux, &kind, &size, data), CAL_NOT_AVAILABLE);
    EXPECT_EQ(canCalServerWait(plain, &mux, &kind), CAL_SUCCESS) << "the request still waits";
    EXPECT_EQ(kind, CAL_KIND_UPLOAD);
}

TEST_F(Transfers, ServerTransfersRefuseARequestOfTheOtherKind) {
    CalHandle *server = open(kServerTx, kClientTx, CAL_FLAG_SDO, kShortTimeout);
    CAN_HANDLE peer = raw({kServerTx}, kShortTimeout);
    CanFrame f = ScriptedPeer::frame(kClientTx, kUploadRequest);
    int32_t n = 1;
    ASSERT_EQ(canWrite(peer, &f, &n, nullptr), TELVO_SUCCESS);
    uint32_t mux = 0;
    int32_t kind = -1;
    ASSERT_EQ(canCalServerWait(server, &mux, &kind), CAL_SUCCESS);
    uint8_t buffer[8];
    int32_t length = sizeof buffer;
    EXPECT_EQ(canCalServerUpload(server, buffer, &length), CAL_SDO_UNEXPECTED) << "an upload is held, not a download";
    EXPECT_EQ(canCalServerDownload(server, buffer, -1), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalServerDownload(server, buffer, 2), CAL_SUCCESS);
}

TEST_F(Transfers, AbortFramesAndAbortCodes) {
    CalHandle *client = open(kClientTx, kServerTx, CAL_FLAG_SDO);
    CAN_HANDLE peer = raw({kClientTx}, kShortTimeout);
    uint32_t code = 0;
    EXPECT_EQ(canCalGetAbortCode(client, &code), CAL_NO_ABORT_FRAME) << "nothing received yet";
    EXPECT_EQ(canCalGetAbortCode(nullptr, &code), CAL_NO_ABORT_FRAME);

    ScriptedPeer server(peer, kServerTx, {abort_frame(kMux, 0x06090011)});
    uint8_t buffer[8];
    int32_t length = sizeof buffer;
    ASSERT_EQ(canCalClientUpload(client, kMux, buffer, &length), CAL_SDO_PEER_ABORT);
    ASSERT_EQ(canCalGetAbortCode(client, &code), CAL_SUCCESS);
    EXPECT_EQ(code, 0x06090011u);
    server.finish();

    const uint32_t mine = CAL_ABORT_LOCAL;
    ASSERT_EQ(canCalAbortDomain(client, CAL_MUX(0x1234, 0x56) | 0x3F000000u, &mine), CAL_SUCCESS);
    CanFrame heard{};
    int32_t n = 1;
    ASSERT_EQ(canRead(peer, &heard, &n, nullptr), TELVO_SUCCESS);
    const uint8_t expected[8] = {0x80, 0x34, 0x12, 0x56, 0x21, 0x00, 0x00, 0x08};
    EXPECT_EQ(std::memcmp(heard.data, expected, 8), 0) << "bits 24-31 of the multiplexer are not sent";
    EXPECT_EQ(canCalAbortDomain(client, 0, nullptr), CAL_INVALID_PARAMETER);
    CalHandle *rx_only = open(-1, kServerTx, 0);
    EXPECT_EQ(canCalAbortDomain(rx_only, 0, &mine), CAL_INVALID_PARAMETER);

    // After any other frame there is no abort code.
    CanFrame other = ScriptedPeer::frame(kServerTx, {0x60, 0, 0, 0, 0, 0, 0, 0});
    n = 1;
    ASSERT_EQ(canWrite(peer, &other, &n, nullptr), TELVO_SUCCESS);
    uint8_t data[8];
    ASSERT_EQ(canCalRead(client, data, &n), CAL_SUCCESS);
    EXPECT_EQ(canCalGetAbortCode(client, &code), CAL_NO_ABORT_FRAME);
}

// ---- Another thread -------------------------------------------------------------------------

TEST_F(Transfers, AnotherThreadFollowsTheByteCountAndCanAbortTheTransfer) {
    CalHandle *client = open(kClientTx, kServerTx, CAL_FLAG_SDO, 0);  // no receive timeout
    CalHandle *server = open(kServerTx, kClientTx, CAL_FLAG_SDO);
    constexpr int kSize = 7 * 200;
    const std::vector<uint8_t> data = pattern(kSize);
    auto served = std::async(std::launch::async, [&] {
        uint32_t mux = 0;
        int32_t kind = -1;
        const int32_t r = canCalServerWait(server, &mux, &kind);
        return r != CAL_SUCCESS ? r : canCalServerDownload(server, data.data(), kSize);
    });
    std::atomic<bool> done{false};
    std::vector<int32_t> seen;
    std::thread follower([&] {
        while (!done) {
            int32_t count = -1;
            EXPECT_EQ(canCalGetByteCount(client, &count), CAL_SUCCESS);
            seen.push_back(count);
            std::this_thread::yield();
        }
    });
    std::vector<uint8_t> buffer(kSize);
    int32_t length = kSize;
    ASSERT_EQ(canCalClientUpload(client, kMux, buffer.data(), &length), CAL_SUCCESS);
    done = true;
    follower.join();
    ASSERT_EQ(served.get(), CAL_SUCCESS);
    EXPECT_EQ(buffer, data);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "the count only grows within one transfer";
    for (int32_t v : seen) EXPECT_TRUE(v >= 0 && v <= kSize && v % 7 == 0) << v;

    // A transfer blocked on a silent server ends by canCalAbort from another thread.
    CAN_HANDLE peer = raw({kClientTx}, kShortTimeout);
    const size_t before = qelcan_fixture::outstanding_requests();
    ScriptedPeer silent(peer, kServerTx, {kDownloadAnswer});
    auto download = std::async(std::launch::async, [&] { return canCalClientDownload(client, kMux, data.data(), 20); });
    // The peer heard the initiate and the first segment, and the client's read of the answer is
    // in the driver beside the peer's own.
    EXPECT_TRUE(k719_test::eventually(
        [&] { return silent.heard_count() >= 2 && qelcan_fixture::outstanding_requests() >= before + 2; }));
    // Give the read the moment to settle into its wait; should the abort still come before it,
    // the read stays blocked and a later abort ends it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(canCalAbort(client), CAL_SUCCESS);
    EXPECT_TRUE(k719_test::eventually([&] {
        if (download.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready) return true;
        canCalAbort(client);
        return false;
    }));
    EXPECT_EQ(download.get(), CAL_ABORTED);
    const auto &heard = silent.finish();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(std::vector<uint8_t>(heard.back().data, heard.back().data + 8), abort_frame(kMux, CAL_ABORT_LOCAL));
}

}  // namespace
}  // namespace praven_test
