// The net's bit rate: settings from baud codes and extended records, the change events that
// announce them, auto-baud and the transmission flags.
#include <cstring>
#include <optional>

#include "k719_test/bitrate_records.h"
#include "nucleus_fixture.h"

namespace nuctest {
namespace {

struct Event {
    ULONG code;
    ULONG rate;
    ULONG64 timestamp;
    bool operator==(const Event &) const = default;
};

ULONG le32(const UCHAR *p) { return ULONG{p[0]} | ULONG{p[1]} << 8 | ULONG{p[2]} << 16 | ULONG{p[3]} << 24; }

class Bitrate : public NucleusTest {
protected:
    void SetUp() override {
        NucleusTest::SetUp();
        t_ = open();
        enable(t_, NUC_EVENT_BAUDCHANGE, 1);
        ctrl().now = 0x1234;
    }

    NTSTATUS ioctl(ULONG command, const void *in, ULONG in_len, void *out = nullptr, ULONG *out_len = nullptr) {
        OsifMutexGuard lock(&node_->mutex);
        NUC_COMPLETION completion{};
        return nuc_ioctl(&t_->h, &completion, command, const_cast<void *>(in), in_len, out, out_len);
    }
    NTSTATUS set_code(ULONG code) { return ioctl(NUC_CMD_SET_BAUD, &code, sizeof code); }
    NTSTATUS set_x(const CanBitrateX &x) { return ioctl(NUC_CMD_SET_BAUD_X, &x, sizeof x); }
    // The one record that a reading command answers with.
    template <typename T>
    T read(ULONG command) {
        T value{};
        ULONG len = sizeof value;
        EXPECT_EQ(ioctl(command, nullptr, 0, &value, &len), STATUS_SUCCESS);
        EXPECT_EQ(len, sizeof value);
        return value;
    }
    ULONG get_code() { return read<ULONG>(NUC_CMD_GET_BAUD); }
    NUC_BITRATE_INFO info() { return read<NUC_BITRATE_INFO>(NUC_CMD_GET_BITRATE_INFO); }
    CanBitrateX get_x() { return read<CanBitrateX>(NUC_CMD_GET_BAUD_X); }
    // Bit-rate change events received since the last call.
    std::vector<Event> events() {
        std::vector<Event> out;
        OsifMutexGuard lock(&node_->mutex);
        while (PNUC_ELEM e = nuc_list_pop(&t_->o()->fifo_filled)) {
            const NUC_MSG &m = nuc_record<NUC_RX_ENTRY>(e)->msg;
            EXPECT_EQ(m.id, NUC_EVENT_BAUDCHANGE);
            EXPECT_EQ(m.len, 8);
            out.push_back({le32(m.data), le32(m.data + 4), m.timestamp});
            nuc_list_append(&t_->o()->fifo_free, e);
        }
        return out;
    }
    // Inputs of one controller command, in order.
    std::vector<ULONG> commands(ULONG command) {
        std::vector<ULONG> out;
        for (const auto &c : ctrl().calls)
            if (c.name == "ioctl" && c.value == command) out.push_back(c.in);
        return out;
    }
    // The controller sees a frame (0) or a bus error at the current candidate.
    NTSTATUS step(ULONG error) {
        OsifMutexGuard lock(&node_->mutex);
        return nuc_autobaud_step(node_.get(), error);
    }

    TestHandle *t_ = nullptr;
};

TEST_F(Bitrate, CodesAreDecodedProgrammedAndAnnounced) {
    struct Case {
        ULONG code;
        NTSTATUS status;
        std::optional<ULONG> word;  // what command 4 programs
        ULONG rate;                 // in the details afterwards
    };
    const Case cases[] = {
        {2, STATUS_SUCCESS, 0x8020F807u, 500000},                        // table index, timed by the driver
        {CAN_BAUD_LISTEN_ONLY | 2, STATUS_SUCCESS, 0xC020F807u, 500000},  // listen-only reaches the word
        {CAN_BAUD_SELF_TEST | 2, STATUS_SUCCESS, 0x9020F807u, 500000},    // so does self test
        {0x8020F807u, STATUS_SUCCESS, 0x8020F807u, 500000},              // a register word
        {CAN_BAUD_NUMERIC | 250000, STATUS_SUCCESS, std::nullopt, 250000},
        {CAN_BAUD_NONE, STATUS_SUCCESS, CAN_BAUD_NONE, 0},
        {17, STATUS_INVALID_PARAMETER, std::nullopt, 0},                   // beyond the table
        {CAN_BAUD_EXTENDED, STATUS_INVALID_PARAMETER, std::nullopt, 0},    // never a setting
        {CAN_BAUD_RAW | CAN_BAUD_NUMERIC | 5, STATUS_INVALID_PARAMETER, std::nullopt, 0},
        {CAN_BAUD_NUMERIC | 0x01000000, STATUS_INVALID_PARAMETER, std::nullopt, 0},  // rate wider than 24 bits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        // Start from a rate that no case sets.
        ASSERT_EQ(set_code(CAN_BAUD_NUMERIC | 100000), STATUS_SUCCESS);
        events();
        ctrl().calls.clear();

        EXPECT_EQ(set_code(c.code), c.status);
        const NUC_BITRATE_INFO i = info();
        EXPECT_EQ(i.reg, NUC_PENDING_NONE);  // no change in progress afterwards
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(get_code(), CAN_BAUD_NUMERIC | 100000);
            EXPECT_EQ(i.rate, 100000u);
            EXPECT_TRUE(commands(NUC_CMD_SET_BAUD).empty());
            EXPECT_TRUE(events().empty());
            continue;
        }
        EXPECT_EQ(get_code(), c.code);
        EXPECT_EQ(i.baud_code, c.code);
        EXPECT_EQ(i.rate, c.rate);
        const auto words = commands(NUC_CMD_SET_BAUD);
        ASSERT_EQ(words.size(), 1u);
        if (c.word) {
            EXPECT_EQ(words[0], *c.word);
        }
        EXPECT_EQ(commands(NUC_CMD_AUTOBAUD), std::vector<ULONG>{0});  // any detection stops
        EXPECT_EQ(events(), (std::vector<Event>{{c.code, c.rate, 0x1234}}));
        // The extended record describes the code.
        const CanBitrateX x = get_x();
        ULONG back = 0;
        EXPECT_EQ(baud_code_from_desc(&x, &back), STATUS_SUCCESS);
        EXPECT_EQ(back, c.code);
    }
}

TEST_F(Bitrate, TheCodeInForceChangesNothingAndADeclinedAnnouncementPostsNothing) {
    ASSERT_EQ(set_code(2), STATUS_SUCCESS);
    ASSERT_EQ(set_code(2), STATUS_SUCCESS);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(commands(NUC_CMD_SET_BAUD).size(), 1u);

    ctrl().set_baud_answer = 0;  // the controller saw no change worth announcing
    ASSERT_EQ(set_code(4), STATUS_SUCCESS);
    EXPECT_EQ(get_code(), 4u);
    EXPECT_TRUE(events().empty());
}

TEST_F(Bitrate, AFailedSettingKeepsTheRateAndAChangeInProgressIsRetried) {
    ASSERT_EQ(set_code(2), STATUS_SUCCESS);
    events();
    ctrl().ioctl = [](ULONG command, PVOID, ULONG, PVOID, PULONG out_len) -> NTSTATUS {
        if (out_len) *out_len = 0;
        if (command == NUC_CMD_SET_BAUD || command == NUC_CMD_SET_BAUD_X) return STATUS_IO_TIMEOUT;
        return command == NUC_CMD_AUTOBAUD ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
    };
    EXPECT_EQ(set_code(4), STATUS_IO_TIMEOUT);
    CanBitrateX fd = k719_test::fd_rate(500000, 2000000);
    EXPECT_EQ(set_x(fd), STATUS_IO_TIMEOUT);
    ctrl().ioctl = nullptr;
    EXPECT_EQ(get_code(), 2u);
    EXPECT_EQ(info().rate, 500000u);
    EXPECT_EQ(info().reg, NUC_PENDING_NONE);
    EXPECT_TRUE(events().empty());

    {
        OsifMutexGuard lock(&node_->mutex);
        nuc()->bitrate.reg = 4;  // a change being applied
    }
    EXPECT_EQ(set_code(6), STATUS_RETRY);
    EXPECT_EQ(set_x(fd), STATUS_RETRY);
    {
        OsifMutexGuard lock(&node_->mutex);
        nuc()->bitrate.reg = NUC_PENDING_NONE;
    }
    EXPECT_EQ(get_code(), 2u);
}

TEST_F(Bitrate, AutoBaudFindsTheRateOfTheBusListeningOnly) {
    struct Case {
        ULONG code;
        ULONG found;
    };
    for (const Case &c : {Case{CAN_BAUD_AUTO, 4}, Case{CAN_BAUD_LISTEN_ONLY | CAN_BAUD_AUTO, CAN_BAUD_LISTEN_ONLY | 4}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        ASSERT_EQ(set_code(2), STATUS_SUCCESS);
        events();
        ctrl().calls.clear();

        ASSERT_EQ(set_code(c.code), STATUS_SUCCESS);
        EXPECT_TRUE(ctrl().autobaud);
        EXPECT_EQ(get_code(), c.code);  // the code stays the auto-baud code while it runs
        EXPECT_EQ(info().rate, 1000000u);
        // A bus at 250000 bit/s: 1000000, 800000, 666666, 500000 and 333333 see errors.
        for (int i = 0; i < 5; ++i) ASSERT_EQ(step(1), STATUS_SUCCESS);
        EXPECT_EQ(info().rate, 250000u);
        EXPECT_EQ(get_x().mode, CAN_BRX_MODE_AUTO);
        ASSERT_EQ(step(0), STATUS_SUCCESS);

        EXPECT_FALSE(ctrl().autobaud);
        EXPECT_EQ(get_code(), c.found);
        EXPECT_EQ(info().rate, 250000u);
        EXPECT_EQ(events(), (std::vector<Event>{{c.code, 1000000, 0x1234}, {c.found, 250000, 0x1234}}));
        // Every candidate listened only; the rate found listens only when the code asked for it.
        const auto words = commands(NUC_CMD_SET_BAUD);
        ASSERT_EQ(words.size(), 7u);
        for (size_t i = 0; i + 1 < words.size(); ++i) EXPECT_NE(words[i] & CAN_BAUD_LISTEN_ONLY, 0u) << i;
        EXPECT_EQ(words.back() & CAN_BAUD_LISTEN_ONLY, c.found & CAN_BAUD_LISTEN_ONLY);
        EXPECT_EQ(commands(NUC_CMD_AUTOBAUD), (std::vector<ULONG>{1, 1, 1, 1, 1, 1, 0}));
        // A report after the end changes nothing.
        EXPECT_EQ(step(1), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(get_code(), c.found);
    }
}

TEST_F(Bitrate, AutoBaudCyclesThroughItsCandidatesAndRestartsOnEverySetting) {
    ASSERT_EQ(set_code(CAN_BAUD_AUTO), STATUS_SUCCESS);
    std::vector<ULONG> rates{info().rate};
    for (int i = 0; i < 17; ++i) {
        ASSERT_EQ(step(1), STATUS_SUCCESS);
        rates.push_back(info().rate);
    }
    const std::vector<ULONG> expected = {1000000, 800000, 666666, 500000, 333333, 250000, 166666, 125000, 100000,
                                         83333,   66666,  50000,  33333,  20000,  12500,  10000,  1000000, 800000};
    ASSERT_EQ(rates.size(), expected.size());
    // The produced rates of the odd table entries differ a little from their names.
    for (size_t i = 0; i < rates.size(); ++i) EXPECT_NEAR(rates[i], expected[i], expected[i] / 100) << i;
    EXPECT_EQ(events().size(), 1u);  // the start only: candidates are not announced

    // The auto-baud code again starts from the first candidate.
    ctrl().calls.clear();
    ASSERT_EQ(set_code(CAN_BAUD_AUTO), STATUS_SUCCESS);
    EXPECT_EQ(commands(NUC_CMD_AUTOBAUD), std::vector<ULONG>{1});
    EXPECT_EQ(info().rate, 1000000u);
    EXPECT_EQ(events().size(), 1u);

    // A refused code leaves it running.
    ASSERT_EQ(step(1), STATUS_SUCCESS);
    EXPECT_EQ(set_code(17), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(ctrl().autobaud);
    EXPECT_EQ(get_code(), CAN_BAUD_AUTO);
    EXPECT_EQ(info().rate, 800000u);
    ASSERT_EQ(step(1), STATUS_SUCCESS);
    EXPECT_NEAR(info().rate, 666666u, 10);

    // No bit rate ends it.
    ASSERT_EQ(set_code(CAN_BAUD_NONE), STATUS_SUCCESS);
    EXPECT_FALSE(ctrl().autobaud);
    EXPECT_EQ(info().status, NUC_BITRATE_STATUS_NONE);
}

TEST_F(Bitrate, AFailedAutoBaudStartLeavesDetectionAsTheNetWas) {
    ASSERT_EQ(set_code(2), STATUS_SUCCESS);
    ctrl().ioctl = [this](ULONG command, PVOID in, ULONG, PVOID, PULONG out_len) -> NTSTATUS {
        if (out_len) *out_len = 0;
        if (command == NUC_CMD_AUTOBAUD) {
            ctrl().autobaud = *static_cast<PULONG>(in) != 0;
            return ctrl().autobaud ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
        }
        return command == NUC_CMD_SET_BAUD ? STATUS_IO_TIMEOUT : STATUS_NOT_SUPPORTED;
    };
    EXPECT_EQ(set_code(CAN_BAUD_AUTO), STATUS_IO_TIMEOUT);
    EXPECT_FALSE(ctrl().autobaud);
    EXPECT_EQ(step(1), STATUS_INVALID_DEVICE_STATE);
    ctrl().ioctl = nullptr;
    EXPECT_EQ(get_code(), 2u);
}

TEST_F(Bitrate, AnExtendedCanFdSettingIsAnnouncedTwiceAndOnlyOnce) {
    CanBitrateX fd = k719_test::fd_rate(500000, 2000000);
    ASSERT_EQ(set_x(fd), STATUS_SUCCESS);
    EXPECT_EQ(events(), (std::vector<Event>{{CAN_BAUD_EXTENDED, 2000000, 0x1234},
                                            {CAN_BAUD_NUMERIC | 500000, 500000, 0x1234}}));
    ASSERT_EQ(ctrl().fd_regsets.size(), 4u);
    EXPECT_EQ(ctrl().fd_regsets[0], 0x8F0F013Eu);
    EXPECT_EQ(ctrl().fd_regsets[1], 0x0303010Eu);
    EXPECT_EQ(get_code(), CAN_BAUD_EXTENDED);
    const NUC_BITRATE_INFO i = info();
    EXPECT_EQ(i.baud_code, CAN_BAUD_EXTENDED);
    EXPECT_EQ(i.rate, 500000u);
    EXPECT_EQ(i.data_rate, 2000000u);
    EXPECT_EQ(i.brx_mode, CAN_BRX_MODE_RATE);
    EXPECT_EQ(i.reg, NUC_PENDING_NONE);
    const CanBitrateX back = get_x();
    EXPECT_EQ(std::memcmp(&back, &fd, sizeof fd), 0);

    // The same record again changes nothing and posts nothing.
    ASSERT_EQ(set_x(fd), STATUS_SUCCESS);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(ctrl().fd_regsets.size(), 4u);

    // Records without words are refused and change nothing.
    fd.nominal.rate = 250000;
    fd.data.rate = 8000000;
    EXPECT_EQ(set_x(fd), STATUS_INVALID_PARAMETER);
    fd.mode = CAN_BRX_MODE_AUTO;
    EXPECT_EQ(set_x(fd), STATUS_NOT_IMPLEMENTED);
    fd.mode = 9;
    fd.flags = 0;
    EXPECT_EQ(set_x(fd), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(info().data_rate, 2000000u);
    EXPECT_TRUE(events().empty());

    // A classic record goes through its code: one event, and the data phase is gone.
    CanBitrateX classic = k719_test::index_record(4);
    ASSERT_EQ(set_x(classic), STATUS_SUCCESS);
    EXPECT_EQ(events(), (std::vector<Event>{{4, 250000, 0x1234}}));
    EXPECT_EQ(info().data_rate, 0u);
    EXPECT_EQ(get_code(), 4u);
}

TEST_F(Bitrate, TheRecordsTransmissionFlagsActOnTheNet) {
    struct Case {
        ULONG features;
        USHORT flags;
        UCHAR mark;
        ULONG pause;
    };
    const Case cases[] = {
        {CAN_FEATURE_NO_RETRANSMIT2, CAN_BRX_FLAG_NO_RETRANSMIT, NUC_LEN_SINGLE_SHOT, 0},
        {CAN_FEATURE_NO_RETRANSMIT, CAN_BRX_FLAG_NO_RETRANSMIT, 0, 0},  // the net cannot
        {0, CAN_BRX_FLAG_TX_PAUSE, 0, 2 * (80000000 / 500000)},       // two bit times of 500000 bit/s
        {CAN_FEATURE_NO_RETRANSMIT2, CAN_BRX_FLAG_TX_PAUSE | CAN_BRX_FLAG_NO_RETRANSMIT, NUC_LEN_SINGLE_SHOT, 320},
        {CAN_FEATURE_NO_RETRANSMIT2, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.features << " " << c.flags);
        {
            OsifMutexGuard lock(&node_->mutex);
            node_->features = (node_->features & ~(CAN_FEATURE_NO_RETRANSMIT | CAN_FEATURE_NO_RETRANSMIT2)) | c.features;
        }
        CanBitrateX x = k719_test::index_record(2, c.flags);
        ctrl().tx_pause = 0xFFFF;
        ASSERT_EQ(set_x(x), STATUS_SUCCESS);
        EXPECT_EQ(nuc()->tx_len_mark, c.mark);
        EXPECT_EQ(ctrl().tx_pause, c.pause);
        EXPECT_EQ(get_x().flags, c.flags);  // the record is kept as given
    }
    // A plain setting clears them.
    ASSERT_EQ(set_code(4), STATUS_SUCCESS);
    EXPECT_EQ(nuc()->tx_len_mark, 0);
    EXPECT_EQ(ctrl().tx_pause, 0u);
}

TEST_F(Bitrate, AnEventWithoutAFreeBufferIsDropped) {
    std::vector<PNUC_RX_ENTRY> taken;
    {
        OsifMutexGuard lock(&node_->mutex);
        while (PNUC_RX_ENTRY b = nuc_event_buf_get(node_.get())) taken.push_back(b);
    }
    EXPECT_EQ(set_code(2), STATUS_SUCCESS);
    EXPECT_EQ(get_code(), 2u);
    {
        OsifMutexGuard lock(&node_->mutex);
        for (PNUC_RX_ENTRY b : taken) nuc_list_append(&nuc()->rx_free, &b->elem);
    }
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(set_code(4), STATUS_SUCCESS);
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(Bitrate, TheResetTakesTheRateAwayWithoutAnEvent) {
    ASSERT_EQ(set_code(2), STATUS_SUCCESS);
    events();
    {
        OsifMutexGuard lock(&node_->mutex);
        ASSERT_EQ(nuc_baud_reset(node_.get()), STATUS_SUCCESS);
    }
    EXPECT_EQ(get_code(), CAN_BAUD_NONE);
    EXPECT_EQ(get_x().mode, CAN_BRX_MODE_NONE);
    EXPECT_EQ(ctrl().last_baud_code, CAN_BAUD_NONE);
    EXPECT_TRUE(events().empty());
    // Setting a rate after it works as from attach.
    ASSERT_EQ(set_code(2), STATUS_SUCCESS);
    EXPECT_EQ(events().size(), 1u);

    // The reset ends auto-baud: the detection stops and late reports change nothing.
    ASSERT_EQ(set_code(CAN_BAUD_AUTO), STATUS_SUCCESS);
    ASSERT_TRUE(ctrl().autobaud);
    {
        OsifMutexGuard lock(&node_->mutex);
        ASSERT_EQ(nuc_baud_reset(node_.get()), STATUS_SUCCESS);
    }
    EXPECT_FALSE(ctrl().autobaud);
    EXPECT_EQ(step(0), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(get_code(), CAN_BAUD_NONE);
}

}  // namespace
}  // namespace nuctest
