// Sends on a host's stream socket that never wait: the part of a message that a full socket
// did not take is sent later, and the stream carries whole messages in order.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "k719sim/host_socket.h"

namespace {

using sim::host::Header;
using sim::host::Kind;

class SocketPair : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
    void TearDown() override {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    int fds_[2] = {-1, -1};
};

// A message's parts: its header and its bytes.
struct Message {
    explicit Message(uint64_t id, size_t length, uint8_t fill)
        : header{static_cast<uint32_t>(length), static_cast<uint16_t>(Kind::done), 0, id}, bytes(length, fill) {}
    size_t parts(iovec *out) {
        out[0] = {&header, sizeof header};
        out[1] = {bytes.data(), bytes.size()};
        return 2;
    }
    Header header;
    std::vector<uint8_t> bytes;
};

TEST_F(SocketPair, AMessageTheSocketTookInPartGoesOnWhereItStopped) {
    int buffer = 64 * 1024;
    ASSERT_EQ(::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
    Message big(1, 1024 * 1024, 0x5A), next(2, 100, 0x33);
    iovec parts[2];
    size_t count = big.parts(parts);
    const ssize_t sent = sim::host::send_now(fds_[0], parts, count);
    ASSERT_GT(sent, 0);
    ASSERT_LT(static_cast<size_t>(sent), sizeof(Header) + big.bytes.size()) << "larger than the socket takes";
    EXPECT_EQ(sim::host::send_now(fds_[0], parts, count), 0) << "the socket is full: nothing, at once";

    std::vector<std::pair<uint64_t, bool>> got;  // id, whether every byte is the message's
    std::thread reader([&] {
        sim::host::MessageReader messages;
        Header header;
        const uint8_t *payload;
        for (int i = 0; i < 2 && messages.next(fds_[1], &header, &payload); ++i) {
            const uint8_t fill = header.id == 1 ? 0x5A : 0x33;
            bool whole = header.length == (header.id == 1 ? big.bytes.size() : next.bytes.size());
            for (uint32_t b = 0; whole && b < header.length; ++b) whole = payload[b] == fill;
            got.emplace_back(header.id, whole);
        }
    });
    iovec *rest = sim::host::skip_sent(parts, &count, static_cast<size_t>(sent));
    EXPECT_TRUE(sim::host::send_parts(fds_[0], rest, count));
    iovec after[2];
    EXPECT_TRUE(sim::host::send_parts(fds_[0], after, next.parts(after)));
    reader.join();
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, bool>>{{1, true}, {2, true}}));
}

TEST_F(SocketPair, ASendToAPeerThatWentFails) {
    ::close(fds_[1]);
    fds_[1] = -1;
    Message message(1, 16, 0);
    iovec parts[2];
    EXPECT_EQ(sim::host::send_now(fds_[0], parts, message.parts(parts)), -1);
    EXPECT_FALSE(sim::host::send_parts(fds_[0], parts, message.parts(parts)));
}

}  // namespace
