// canFormatEvent, canFormatFrameX and canFormatFrame as applications call them: their second
// names, their argument checks and their fault guard.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <windows.h>

#include <cstring>
#include <functional>

#include "telvo.h"

namespace {

// A page that can be neither read nor written.
class Inaccessible {
public:
    Inaccessible() : size_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
        page_ = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    ~Inaccessible() { munmap(page_, size_); }
    template <typename T>
    T* as() const {
        return static_cast<T*>(page_);
    }

private:
    size_t size_;
    void* page_;
};

TEST(FormatExports, AFaultInsideTheGuardGives87WithTheFaultAsLastError) {
    const Inaccessible page;
    ASSERT_NE(page.as<void>(), MAP_FAILED);
    CanEvent event{};
    event.id = CAN_EVENT_CTRL_STATE;
    CanEvent busload{};  // reads the context
    busload.id = CAN_EVENT_BUSLOAD;
    EventFormatContext context{};
    char text[64];
    CanFrameX frame_x{};
    CanFrameBitsX bits_x{};
    CanFrame frame{};
    CanFrameBits bits{};

    struct Case {
        const char* what;
        std::function<uint32_t()> call;
    };
    const Case cases[] = {
        {"event record", [&] { return canFormatEvent(page.as<CanEvent>(), &context, text, sizeof(text)); }},
        {"context", [&] { return canFormatEvent(&busload, page.as<EventFormatContext>(), text, sizeof(text)); }},
        {"text buffer", [&] { return _canFormatEvent(&event, &context, page.as<char>(), 64); }},
        {"wide frame", [&] { return canFormatFrameX(page.as<CanFrameX>(), &bits_x, 0); }},
        {"wide output", [&] { return _canFormatFrameX(&frame_x, page.as<CanFrameBitsX>(), 0); }},
        {"frame", [&] { return canFormatFrame(page.as<CanFrame>(), &bits, 0); }},
        {"output", [&] { return _canFormatFrame(&frame, page.as<CanFrameBits>(), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(c.call(), TELVO_INVALID_PARAMETER);
        EXPECT_EQ(GetLastError(), EXCEPTION_ACCESS_VIOLATION);
    }
    // The guard leaves the thread as it found it: the next call works.
    SetLastError(0);
    EXPECT_EQ(canFormatEvent(&event, &context, text, sizeof(text)), TELVO_SUCCESS);
    EXPECT_STREQ(text, "Controller ok");
    EXPECT_EQ(GetLastError(), 0u);
}

TEST(FormatExports, BothNamesGiveTheSameResults) {
    CanEvent event{};
    event.id = 0x40000091;
    EventFormatContext context{};
    char a[32], b[32];
    EXPECT_EQ(canFormatEvent(&event, &context, a, sizeof(a)), TELVO_SUCCESS);
    EXPECT_EQ(_canFormatEvent(&event, &context, b, sizeof(b)), TELVO_SUCCESS);
    EXPECT_STREQ(a, "User event 0x91");
    EXPECT_STREQ(b, a);

    CanFrameX fx{};
    fx.id = 0x1ABCDEF | CAN_ID_EXT_FLAG;
    fx.len = 0x8D;
    std::memset(fx.data, 0x5A, sizeof(fx.data));
    CanFrameBitsX x1{}, x2{};
    EXPECT_EQ(canFormatFrameX(&fx, &x1, CAN_FMT_STUFF_ERROR | CAN_FMT_FIELD_DATA), TELVO_SUCCESS);
    EXPECT_EQ(_canFormatFrameX(&fx, &x2, CAN_FMT_STUFF_ERROR | CAN_FMT_FIELD_DATA), TELVO_SUCCESS);
    EXPECT_EQ(0, std::memcmp(&x1, &x2, sizeof(x1)));
    EXPECT_EQ(x1.crc >> 21, 0u);
    EXPECT_GT(x1.data_bits, 32 * 8);

    CanFrame f{};
    f.id = 0x7FF;
    f.len = 8;
    std::memset(f.data, 0xFF, sizeof(f.data));
    CanFrameBits s1{}, s2{};
    EXPECT_EQ(canFormatFrame(&f, &s1, 0), TELVO_SUCCESS);
    EXPECT_EQ(_canFormatFrame(&f, &s2, 0), TELVO_SUCCESS);
    EXPECT_EQ(0, std::memcmp(&s1, &s2, sizeof(s1)));
    EXPECT_GT(s1.stuff_bits, 10);
}

TEST(FormatExports, BadArgumentsAreRefusedWithoutAFault) {
    CanEvent event{};
    EventFormatContext context{};
    char text[8] = "#######";
    EXPECT_EQ(canFormatEvent(nullptr, &context, text, sizeof(text)), TELVO_INVALID_PARAMETER);
    EXPECT_EQ(canFormatEvent(&event, nullptr, text, sizeof(text)), TELVO_INVALID_PARAMETER);
    EXPECT_EQ(canFormatEvent(&event, &context, nullptr, sizeof(text)), TELVO_INVALID_PARAMETER);
    EXPECT_EQ(canFormatEvent(&event, &context, text, 0), TELVO_INVALID_PARAMETER);
    EXPECT_STREQ(text, "#######");

    CanFrameX fx{};
    CanFrameBitsX bx{};
    EXPECT_EQ(canFormatFrameX(nullptr, &bx, 0), TELVO_INVALID_PARAMETER);
    EXPECT_EQ(canFormatFrameX(&fx, nullptr, 0), TELVO_INVALID_PARAMETER);
    CanFrame f{};
    CanFrameBits b{};
    EXPECT_EQ(canFormatFrame(nullptr, &b, 0), TELVO_INVALID_PARAMETER);
    EXPECT_EQ(canFormatFrame(&f, nullptr, 0), TELVO_INVALID_PARAMETER);
    f.len = 0x89;  // 12 data bytes do not fit the 16-byte record
    EXPECT_EQ(canFormatFrame(&f, &b, 0), TELVO_INVALID_PARAMETER);
}

}  // namespace
