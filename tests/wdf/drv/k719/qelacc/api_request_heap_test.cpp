// Device-control requests through the API library on the simulated machine take no heap block
// once the machine runs: not in the calling thread, not in the threads that complete them.
#include "api_machine_fixture.h"
#include "k719_test/heap_counter.h"

namespace api_machine {
namespace {

constexpr int kWarmUp = 300;
constexpr int kShortWarmUp = 5;
constexpr int kCounted = 200;
constexpr int kWindows = 4;
constexpr int32_t kTimeout = 5000;  // ms

class RequestHeap : public ApiMachineTest {
protected:
    void SetUp() override {
        ApiMachineTest::SetUp();
        writer_ = open(0, 0, 64, 256, kTimeout, kTimeout);
        reader_ = open(1, 0, 64, 256, kTimeout, kTimeout);
        for (CAN_HANDLE h : {writer_, reader_}) ASSERT_EQ(canSetBaudrate(h, CAN_BAUD_NUMERIC | 500000), TELVO_SUCCESS);
        int32_t ids = CAN_ID_STD_MAX + 1;
        ASSERT_EQ(canIdRegionAdd(reader_, 0, &ids), TELVO_SUCCESS);
    }

    // Runs `step` until the machine is warm, then counts the heap blocks of kCounted more. A
    // thread of the machine that does its first work of a kind may set itself up once (a thread's
    // queue of deferred calls): a window with none of those must be clean, and one of a few is.
    template <typename F>
    void expect_no_heap_blocks(F step, int warm_up = kWarmUp, int windows = kWindows) {
        for (int i = 0; i < warm_up; ++i) ASSERT_NO_FATAL_FAILURE(step(i));
        uint64_t blocks = 0;
        for (int window = 0; window < windows; ++window) {
            ASSERT_TRUE(heap_counter::start()) << "the heap counter does not count";
            for (int i = 0; i < kCounted; ++i) {
                step(warm_up + i);
                if (HasFatalFailure()) break;
            }
            blocks = heap_counter::stop();
            if (blocks == 0 || HasFatalFailure()) return;
        }
        ADD_FAILURE() << "every one of " << windows << " windows of " << kCounted
                      << " steps took heap blocks; the last took " << blocks << ", the first ones from:\n"
                      << heap_counter::stacks();
    }

    CAN_HANDLE writer_ = CAN_INVALID_HANDLE, reader_ = CAN_INVALID_HANDLE;
};

TEST_F(RequestHeap, WriteAndTakeAFrame) {
    expect_no_heap_blocks([&](int i) {
        CanFrame out = frame(0x100 + (i & 0xFF));
        int32_t n = 1;
        ASSERT_EQ(canWrite(writer_, &out, &n, nullptr), TELVO_SUCCESS);
        CanFrame in{};
        ASSERT_TRUE(eventually([&] {
            n = 1;
            return canTake(reader_, &in, &n) == TELVO_SUCCESS && n == 1;
        }));
        ASSERT_EQ(in.id, out.id);
    });
}

// A hundred frames a call without wire time: the bus arbitrates them in the thread that wrote
// them, and the board posts a ring's worth at a time. The requests' buffers no longer fit in the
// requests themselves: from a few steps after the nets opened on, none takes a heap block.
TEST_F(RequestHeap, WriteAndTakeAHundredFramesACall) {
    constexpr int32_t kPerCall = 100;
    can_bus()->set_wire_time(false);
    CAN_HANDLE writer = open(0, 0, 1024, 16, kTimeout, kTimeout);
    ASSERT_EQ(canSetBaudrate(writer, CAN_BAUD_NUMERIC | 500000), TELVO_SUCCESS);
    std::vector<CanFrame> out(kPerCall), in(kPerCall);
    expect_no_heap_blocks([&](int i) {
        for (int32_t k = 0; k < kPerCall; ++k) out[static_cast<size_t>(k)] = frame(0x100 + ((i + k) & 0xFF));
        int32_t n = kPerCall;
        ASSERT_EQ(canWrite(writer, out.data(), &n, nullptr), TELVO_SUCCESS);
        ASSERT_EQ(n, kPerCall);
        int32_t got = 0;
        ASSERT_TRUE(eventually([&] {
            int32_t m = kPerCall - got;
            if (canTake(reader_, in.data() + got, &m) == TELVO_SUCCESS) got += m;
            return got == kPerCall;
        }));
        ASSERT_EQ(in[kPerCall - 1].id, out[kPerCall - 1].id);
    }, kShortWarmUp, 1);
}

TEST_F(RequestHeap, AReadThatWaitsForItsFrame) {
    expect_no_heap_blocks([&](int i) {
        CanFrame out = frame(0x200 + (i & 0xFF));
        int32_t n = 1;
        ASSERT_EQ(canWrite(writer_, &out, &n, nullptr), TELVO_SUCCESS);
        CanFrame in{};
        n = 1;
        ASSERT_EQ(canRead(reader_, &in, &n, nullptr), TELVO_SUCCESS);
        ASSERT_EQ(n, 1);
        ASSERT_EQ(in.id, out.id);
    });
}

TEST_F(RequestHeap, ASettingAskedFor) {
    expect_no_heap_blocks([&](int) {
        uint32_t baud = 0;
        ASSERT_EQ(canGetBaudrate(writer_, &baud), TELVO_SUCCESS);
        ASSERT_EQ(baud, CAN_BAUD_NUMERIC | 500000u);
    });
}

}  // namespace
}  // namespace api_machine
