// SDO transfers of libpraven.so against a CANopen node on the bus of the simulated machine: the
// library runs on net 0 as an application has it (libpraven.so over libtelvo.so), and the test
// plays the other node on net 1 frame by frame, as an independent CiA 301 implementation would.
#include <future>
#include <utility>

#include "app_peer.h"

namespace praven_app {
namespace {

constexpr uint32_t kRequestId = 0x601;  // client to server
constexpr uint32_t kAnswerId = 0x581;   // server to client
constexpr uint32_t kMux = CAL_MUX(0x2000, 0x01);
constexpr uint32_t kOtherMux = CAL_MUX(0x1018, 0x02);

Bytes segment(uint8_t sequence, uint8_t fill) { return {sequence, fill, fill, fill, fill, fill, fill, fill}; }

class Sdo : public Nodes {
protected:
    // A server on net 0 (answers on kAnswerId) and a client node on net 1.
    CalHandle *server(uint32_t flags = CAL_FLAG_SDO | CAL_FLAG_BLOCK) {
        return open(static_cast<int32_t>(kAnswerId), static_cast<int32_t>(kRequestId), flags);
    }

    // The server is in no transfer: the next request is taken as one and answered. The client
    // sends it unless it did already.
    static void next_request_is_answered(CalHandle *server, Peer &client, bool sent = false) {
        if (!sent) client.send(next_request());
        auto served = std::async(std::launch::async, [server] {
            uint32_t mux = 0;
            int32_t kind = -1, size = -1;
            uint8_t data[4] = {};
            const int32_t waited = canCalServerWaitEx(server, &mux, &kind, &size, data);
            if (waited != CAL_SUCCESS) return waited;
            if (kind != CAL_KIND_UPLOAD || mux != kOtherMux) return CAL_ERROR;
            const uint8_t value[4] = {0x11, 0x22, 0x33, 0x44};
            return canCalServerDownload(server, value, 4);
        });
        EXPECT_EQ(client.hear(), with_mux(0x43, kOtherMux, 0x44332211)) << "the answer, nothing before it";
        EXPECT_EQ(served.get(), CAL_SUCCESS);
    }

    static Bytes next_request() { return with_mux(0x40, kOtherMux); }
};

// ---- Frames that begin no transfer -------------------------------------------------------------

// The other frames of a block transfer, sent late or twice by a client (its start, its answer to
// a sub-block or to the end), and the end frame of a block download, begin no transfer: the
// server answers them as a CiA 301 server does, with the abort for a command it does not take,
// tells the application of no request, and answers the next request.
struct StrayCase {
    const char *name;
    Bytes frame;
};

class StrayBlockFrames : public Sdo, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(StrayBlockFrames, BeginNoTransfer) {
    const Bytes &frame = GetParam().frame;
    CalHandle *srv = server(CAL_FLAG_SDO | CAL_FLAG_BLOCK | CAL_FLAG_CRC);
    Peer client(kAnswerId, kRequestId);
    client.send(frame);
    uint32_t mux = 0;
    int32_t kind = -1, size = -1;
    uint8_t data[4] = {};
    EXPECT_EQ(canCalServerWaitEx(srv, &mux, &kind, &size, data), CAL_SDO_UNEXPECTED);
    EXPECT_EQ(kind, -1) << "no request";
    const uint32_t bytes_1_to_3 = frame[1] | (frame[2] << 8) | (frame[3] << 16);
    EXPECT_EQ(client.hear(), abort_of(bytes_1_to_3, CAL_ABORT_COMMAND));
    next_request_is_answered(srv, client);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StrayBlockFrames,
    ::testing::Values(StrayCase{"BlockUploadStart", {0xA3, 0, 0, 0, 0, 0, 0, 0}},
                      StrayCase{"SubBlockAnswer", {0xA2, 0x7F, 0x7F, 0, 0, 0, 0, 0}},
                      StrayCase{"BlockUploadEndAnswer", {0xA1, 0, 0, 0, 0, 0, 0, 0}},
                      StrayCase{"BlockDownloadEndWithCrc", {0xC5, 0x34, 0x12, 0, 0, 0, 0, 0}},
                      StrayCase{"BlockDownloadEndSevenEmptyBytes", {0xDD, 0, 0, 0, 0, 0, 0, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Server side of a block download ---------------------------------------------------------

// The server's block receive on a buffer of `size`, after its wait took the request.
std::future<std::pair<int32_t, int32_t>> receive_block_download(CalHandle *server, int32_t size) {
    return std::async(std::launch::async, [server, size] {
        uint32_t mux = 0;
        int32_t kind = -1, announced = -1;
        uint8_t data[4] = {};
        const int32_t waited = canCalServerWaitEx(server, &mux, &kind, &announced, data);
        if (waited != CAL_SUCCESS) return std::pair{waited, -1};
        if (kind != CAL_KIND_BLOCK_DOWNLOAD || mux != kMux) return std::pair{CAL_ERROR, -1};
        std::vector<uint8_t> buffer(static_cast<size_t>(size));
        int32_t length = size;
        return std::pair{canCalServerBlockUpload(server, buffer.data(), &length), length};
    });
}

// The announced size is not compared with the buffer: the data is refused when it passes the
// buffer, and the rest of the sub-block is not taken for requests.
TEST_F(Sdo, ABlockDownloadAnnouncedLargerThanTheBufferIsRefusedWhenItsDataPassesTheBuffer) {
    CalHandle *srv = server(CAL_FLAG_SDO | CAL_FLAG_BLOCK | CAL_FLAG_CRC);
    Peer client(kAnswerId, kRequestId);
    auto received = receive_block_download(srv, 10);
    client.send(with_mux(0xC6, kMux, 100));  // CRC, 100 bytes
    EXPECT_EQ(client.hear(), with_mux(0xA4, kMux, 127)) << "CRC, blocks of 127";
    std::vector<Bytes> sub_block;  // 15 segments, the last one with two bytes
    for (uint8_t n = 1; n <= 15; ++n)
        sub_block.push_back(segment(static_cast<uint8_t>(n == 15 ? 0x80 | n : n), static_cast<uint8_t>(0x40 + n)));
    client.send(sub_block);
    EXPECT_EQ(client.hear(), abort_of(kMux, CAL_ABORT_NO_MEMORY)) << "at the second segment";
    EXPECT_EQ(received.get(), std::pair(CAL_SDO_TOO_LARGE, 10)) << "the length stays as given";
    next_request_is_answered(srv, client);
}

// After the server aborted inside a sub-block, the rest of that sub-block is not taken for
// requests: it came right behind the segment that did not fit, after the abort, or not at all
// because the client stopped at the abort and sent its next request instead.
struct SubBlockCase {
    const char *name;
    size_t before_abort;  // segments of the sub-block sent before the client hears the abort
    size_t after_abort;   // segments still sent after it; the four of them, or the client stopped
};

class AbortInsideASubBlock : public Sdo, public ::testing::WithParamInterface<SubBlockCase> {};

TEST_P(AbortInsideASubBlock, LeavesTheServerFreeForTheNextRequest) {
    const SubBlockCase &c = GetParam();
    CalHandle *srv = server();
    Peer client(kAnswerId, kRequestId);
    auto received = receive_block_download(srv, 10);
    client.send(with_mux(0xC0, kMux));  // no size announced, no CRC
    const Bytes answer = client.hear();
    ASSERT_EQ(answer.size(), 8u);
    EXPECT_EQ(answer[0] & 0xE3, 0xA0);
    EXPECT_EQ(answer[4], 127) << "blocks of 127";
    // Four segments of seven bytes for a buffer of ten: the second one does not fit.
    const std::vector<Bytes> sub_block = {segment(1, 0xA1), segment(2, 0xA2), segment(3, 0xA3), segment(0x84, 0xA4)};
    const auto at = [&](size_t n) { return sub_block.begin() + static_cast<long>(n); };
    client.send(std::vector<Bytes>(at(0), at(c.before_abort)));
    EXPECT_EQ(client.hear(), abort_of(kMux, CAL_ABORT_NO_MEMORY));
    const bool stopped = c.before_abort + c.after_abort < sub_block.size();
    if (stopped)
        client.send(next_request());
    else if (c.after_abort)
        client.send(std::vector<Bytes>(at(c.before_abort), at(c.before_abort + c.after_abort)));
    EXPECT_EQ(received.get(), std::pair(CAL_SDO_TOO_LARGE, 10)) << "the length stays as given";
    next_request_is_answered(srv, client, stopped);
}

INSTANTIATE_TEST_SUITE_P(Table, AbortInsideASubBlock,
                         ::testing::Values(SubBlockCase{"WholeSubBlockAtOnce", 4, 0},
                                           SubBlockCase{"RestAfterTheAbort", 2, 2},
                                           SubBlockCase{"ClientStopsAtTheAbort", 2, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// A block receive that ends inside a sub-block for another reason leaves none of its segments to
// be taken for a request either. A sub-block of 127 is on its way, many of whose segments look
// like requests by their first byte (0x21 to 0x2F downloads, 0x40 to 0x43 uploads): the receive
// ends at a second sub-block in a row without a segment in order (the first one lost, then one
// numbered 5 in place of 21), or at a read that failed (ended from another thread, as canCalAbort
// ends it) while the sub-block was on its way; the segments that come after the end are passed
// over, and the next request is answered.
struct EndCase {
    const char *name;
    bool read_fails;
};

class ReceiveEndingInsideASubBlock : public Sdo, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ReceiveEndingInsideASubBlock, LeavesNoSegmentToBeTakenForARequest) {
    const bool read_fails = GetParam().read_fails;
    CalHandle *srv = server();
    Peer client(kAnswerId, kRequestId);
    auto received = receive_block_download(srv, 2000);
    client.send(with_mux(0xC0, kMux));  // no size, no CRC
    EXPECT_EQ(client.hear(), with_mux(0xA0, kMux, 127));
    std::vector<Bytes> sub_block;
    for (uint8_t n = 1; n <= 127; ++n) sub_block.push_back(segment(n, n));
    if (read_fails) {
        // The server's read ends as a read ended from another thread does (repeated should it
        // come before the read waits).
        while (received.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            canIoctl(srv->net, CANCMD_ABORT_RX, nullptr);
        EXPECT_EQ(client.hear(), abort_of(kMux, CAL_ABORT_LOCAL));
        client.send(sub_block);  // already on its way
        EXPECT_EQ(received.get().first, CAL_ABORTED);
    } else {
        sub_block.erase(sub_block.begin());  // the first one lost
        sub_block[19][0] = 5;                // 21 damaged
        client.send(sub_block);
        EXPECT_EQ(client.hear(), (Bytes{0xA2, 0, 1, 0, 0, 0, 0, 0})) << "none in order, at the gap";
        EXPECT_EQ(client.hear(), abort_of(kMux, CAL_ABORT_SEQUENCE)) << "again none in order";
        EXPECT_EQ(received.get().first, CAL_SDO_PEER_ABORT);
    }
    next_request_is_answered(srv, client);
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiveEndingInsideASubBlock,
                         ::testing::Values(EndCase{"SequenceErrorsWithoutProgress", false},
                                           EndCase{"ReadFailed", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Size report -------------------------------------------------------------------------------

// A client that asked to have a size larger than its buffer reported gets it without ending the
// transfer: the server hears no abort, and the client goes on with a buffer of that size on the
// answer it holds, without a new request, and takes the object whole.
struct SizeReportCase {
    const char *name;
    bool block;
};

class SizeReport : public Sdo, public ::testing::WithParamInterface<SizeReportCase> {};

TEST_P(SizeReport, LeavesTheTransferOpenForALargerBuffer) {
    const bool block = GetParam().block;
    CalHandle *client = open(static_cast<int32_t>(kRequestId), static_cast<int32_t>(kAnswerId),
                             CAL_FLAG_SDO | CAL_FLAG_BLOCK);
    Peer srv(kRequestId, kAnswerId);
    Bytes value(20);
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(0x31 + i);
    struct Outcome {
        int32_t reported = -1, needed = -1, result = -1;
        Bytes data;
    };
    auto asked = std::async(std::launch::async, [client, block] {
        auto upload = [&](uint32_t mux, uint8_t *buffer, int32_t *length) {
            return block ? canCalClientBlockUpload(client, mux, buffer, length)
                         : canCalClientUpload(client, mux, buffer, length);
        };
        Outcome out;
        uint8_t small[10];
        int32_t length = sizeof small;
        out.reported = upload(kMux | CAL_MUX_REPORT_SIZE, small, &length);
        out.needed = length;
        if (out.reported != CAL_SDO_SIZE_NEEDED) return out;
        out.data.resize(static_cast<size_t>(length));
        out.result = upload(kMux | CAL_MUX_ANSWER_HELD, out.data.data(), &length);
        out.data.resize(out.result == CAL_SUCCESS ? static_cast<size_t>(length) : 0);
        return out;
    });
    const Bytes request = srv.hear();
    ASSERT_EQ(request.size(), 8u);
    EXPECT_EQ(request[0], block ? 0xA0 : 0x40);
    srv.send(with_mux(block ? 0xC2 : 0x41, kMux, 20));  // 20 bytes
    if (block) {
        EXPECT_EQ(srv.hear(), (Bytes{0xA3, 0, 0, 0, 0, 0, 0, 0})) << "the start, no abort before it";
        std::vector<Bytes> segments;
        for (size_t at = 0; at < value.size(); at += 7) {
            Bytes f(8, 0);
            f[0] = static_cast<uint8_t>(segments.size() + 1) | (at + 7 >= value.size() ? 0x80 : 0);
            for (size_t i = 0; i < 7 && at + i < value.size(); ++i) f[1 + i] = value[at + i];
            segments.push_back(f);
        }
        srv.send(segments);
        EXPECT_EQ(srv.hear(), (Bytes{0xA2, 3, 127, 0, 0, 0, 0, 0}));
        srv.send(Bytes{0xC5, 0, 0, 0, 0, 0, 0, 0});  // one empty byte, no CRC
        EXPECT_EQ(srv.hear(), (Bytes{0xA1, 0, 0, 0, 0, 0, 0, 0}));
    } else {
        uint8_t toggle = 0;
        for (size_t at = 0; at < value.size(); at += 7, toggle ^= 0x10) {
            EXPECT_EQ(srv.hear(), (Bytes{static_cast<uint8_t>(0x60 | toggle), 0, 0, 0, 0, 0, 0, 0}))
                << "a segment request, no abort before it";
            const size_t n = std::min<size_t>(7, value.size() - at);
            Bytes f(8, 0);
            f[0] = static_cast<uint8_t>(((7 - n) << 1) | toggle | (at + n == value.size() ? 1 : 0));
            std::copy(value.begin() + static_cast<long>(at), value.begin() + static_cast<long>(at + n), f.begin() + 1);
            srv.send(f);
        }
    }
    const Outcome out = asked.get();
    EXPECT_EQ(out.reported, CAL_SDO_SIZE_NEEDED);
    EXPECT_EQ(out.needed, 20);
    EXPECT_EQ(out.result, CAL_SUCCESS);
    EXPECT_EQ(out.data, value);
}

INSTANTIATE_TEST_SUITE_P(Table, SizeReport,
                         ::testing::Values(SizeReportCase{"Segmented", false}, SizeReportCase{"Block", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Empty objects -----------------------------------------------------------------------------

// An object of no bytes is served as a CiA 301 server serves it: size 0, then one last segment
// without data.
TEST_F(Sdo, AnEmptyObjectIsServedWithSizeZero) {
    CalHandle *srv = server();
    Peer client(kAnswerId, kRequestId);
    auto served = std::async(std::launch::async, [srv] {
        uint32_t mux = 0;
        int32_t kind = -1;
        const int32_t waited = canCalServerWait(srv, &mux, &kind);
        if (waited != CAL_SUCCESS || kind != CAL_KIND_UPLOAD) return CAL_ERROR;
        return canCalServerDownload(srv, nullptr, 0);
    });
    client.send(with_mux(0x40, kMux));
    EXPECT_EQ(client.hear(), with_mux(0x41, kMux, 0)) << "segmented, size 0";
    client.send(Bytes{0x60, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(client.hear(), (Bytes{0x0F, 0, 0, 0, 0, 0, 0, 0})) << "last segment, seven empty bytes";
    EXPECT_EQ(served.get(), CAL_SUCCESS);
}

TEST_F(Sdo, AnEmptyObjectIsServedByBlockUploadWithSizeZero) {
    CalHandle *srv = server(CAL_FLAG_SDO | CAL_FLAG_BLOCK | CAL_FLAG_CRC);
    Peer client(kAnswerId, kRequestId);
    auto served = std::async(std::launch::async, [srv] {
        uint32_t mux = 0;
        int32_t kind = -1, size = -1;
        uint8_t data[4] = {};
        const int32_t waited = canCalServerWaitEx(srv, &mux, &kind, &size, data);
        if (waited != CAL_SUCCESS || kind != CAL_KIND_BLOCK_UPLOAD) return CAL_ERROR;
        return canCalServerBlockDownload(srv, nullptr, 0);
    });
    client.send(with_mux(0xA4, kMux, 127));  // CRC, blocks of 127
    EXPECT_EQ(client.hear(), with_mux(0xC6, kMux, 0)) << "CRC, size 0";
    client.send(Bytes{0xA3, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(client.hear(), (Bytes{0x81, 0, 0, 0, 0, 0, 0, 0})) << "one last segment";
    client.send(Bytes{0xA2, 1, 127, 0, 0, 0, 0, 0});
    EXPECT_EQ(client.hear(), (Bytes{0xC1 | (7 << 2), 0, 0, 0, 0, 0, 0, 0})) << "seven empty bytes, CRC of nothing";
    client.send(Bytes{0xA1, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(served.get(), CAL_SUCCESS);
}

// ---- Remote requests -------------------------------------------------------------------------

// A handle that waits for remote requests for its 29-bit transmit identifier answers only those:
// a remote frame for another 29-bit identifier, which the net lets in for the handle's 29-bit
// receive identifier, neither ends the wait nor changes the identifier the handle sends on.
TEST_F(Sdo, ARemoteFrameForAnother29BitIdentifierIsNotAnswered) {
    constexpr uint32_t kOwn = 0x20000123, kForeign = 0x20000456;
    CalHandle *h = open(static_cast<int32_t>(kOwn), 0x20000321, CAL_FLAG_RTR_HANDLE);
    Peer peer(kOwn, kOwn);
    auto waited = std::async(std::launch::async, [h] { return canCalWaitRTR(h); });
    peer.send_as(kForeign, {Bytes{}}, CAN_LEN_RTR | 2);
    peer.send_as(kOwn, {Bytes{}}, CAN_LEN_RTR | 4);
    EXPECT_EQ(waited.get(), CAL_SUCCESS);
    EXPECT_EQ(h->tx.id, kOwn);
    EXPECT_EQ(h->tx.len, CAN_LEN_RTR | 4) << "the request the handle took";
    const uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_EQ(canCalWrite(h, data, 4), CAL_SUCCESS);
    const std::optional<CanFrame> sent = peer.hear_frame();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->id, kOwn);
    EXPECT_EQ(sent->len, 4);
}

}  // namespace
}  // namespace praven_app
