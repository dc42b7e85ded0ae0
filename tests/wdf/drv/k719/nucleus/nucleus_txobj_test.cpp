// Transmit objects: the commands that create, arm, update and destroy them, counts of a batch,
// and the pool they take their copies from.
#include <cstring>

#include "nucleus_fixture.h"

namespace nuctest {
namespace {

class TxObj : public NucleusTest {
protected:
    void SetUp() override {
        NucleusTest::SetUp();
        set_baud();
    }
    static NUC_MSG data_frame(ULONG id, UCHAR len = 8, UCHAR fill = 0xAA) {
        NUC_MSG m = frame(id, len);
        std::memset(m.data, fill, sizeof m.data);
        return m;
    }
    NTSTATUS create(TestHandle *t, const NUC_MSG &m) { return txobj(t, NUC_TXOBJ_CMD_CREATE, {m}); }
    PNUC_TX_ENTRY object(ULONG id) {
        OsifMutexGuard lock(&node_->mutex);
        return nuc_txobj_lookup(nuc(), id);
    }
    // The marks the handle holds for the identifier in the filter, 0 without an entry.
    UCHAR marks_of(TestHandle *t, ULONG id) {
        OsifMutexGuard lock(&node_->mutex);
        for (PNUC_FILTER_NODE f = nuc_filter_lookup(nuc(), id); f; f = f->next)
            for (ULONG i = 0; i < f->count; ++i)
                if (f->slot[i] == &t->h) return f->marks[i];
        return 0;
    }
    size_t answers_after_remote(ULONG id) {
        const size_t before = ctrl().sent.size();
        post(frame(id, CAN_LEN_RTR));
        ctrl_double::complete_all(node_.get());
        return ctrl().sent.size() - before;
    }
};

TEST_F(TxObj, CreateTwiceForOneIdentifierIsRefusedAndTheCountTellsRecordsDone) {
    TestHandle *a = open();
    ULONG count = 1;
    ASSERT_EQ(txobj(a, NUC_TXOBJ_CMD_CREATE, {data_frame(0x100)}, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    count = 1;
    EXPECT_EQ(txobj(a, NUC_TXOBJ_CMD_CREATE, {data_frame(0x100)}, &count), static_cast<NTSTATUS>(TELVO_ID_ALREADY_ENABLED));
    EXPECT_EQ(count, 0u);

    // A batch stops at its first failure.
    count = 3;
    EXPECT_EQ(txobj(a, NUC_TXOBJ_CMD_CREATE, {data_frame(0x101), data_frame(0x102), data_frame(0x101)}, &count),
              static_cast<NTSTATUS>(TELVO_ID_ALREADY_ENABLED));
    EXPECT_EQ(count, 2u);
    // A record the interface layer cannot give stops it with the slot's status.
    count = 2;
    EXPECT_EQ(txobj(a, NUC_TXOBJ_CMD_CREATE, {data_frame(0x103)}, &count), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(count, 1u);

    EXPECT_NE(object(0x103), nullptr);
    EXPECT_EQ(marks_of(a, 0x100), NUC_MARK_AUTO_ANSWER);
    EXPECT_EQ(list_size(&a->o()->obj_list), 4u);
}

TEST_F(TxObj, CreateRefusesWhatCannotBeSentAndLeavesNothingBehind) {
    struct Case {
        const char *name;
        ULONG id;
        UCHAR len;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"no identifier class", 0x800, 8, STATUS_INVALID_PARAMETER},
        {"in-band status bit", 0x100, CAN_LEN_STATUS | 8, STATUS_INVALID_PARAMETER},
        {"event of the driver", 0x40000003, 8, STATUS_INVALID_PARAMETER},
        {"reserved event", 0x4000007F, 0, STATUS_INVALID_PARAMETER},
        {"29-bit", 0x20000123, 8, STATUS_SUCCESS},
        {"user event", 0x40000080, 8, STATUS_SUCCESS},
        {"remote frame", 0x7FF, CAN_LEN_RTR | 2, STATUS_SUCCESS},
    };
    TestHandle *a = open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(create(a, data_frame(c.id, c.len)), c.status);
        EXPECT_EQ(object(c.id) != nullptr, c.status == STATUS_SUCCESS);
        EXPECT_EQ(marks_of(a, c.id), c.status == STATUS_SUCCESS ? NUC_MARK_AUTO_ANSWER : 0);
    }
    EXPECT_EQ(list_size(&a->o()->obj_list), 3u);
}

TEST_F(TxObj, TheLengthByteFollowsTheHandleAndTheDataPhase) {
    struct Case {
        const char *name;
        ULONG open_flags;
        ULONG fd_data;
        UCHAR given;
        UCHAR stored;
    };
    const Case cases[] = {
        {"classic handle: a classic frame of the same DLC", 0, BAUD_FD_DATA_NONE, CAN_LEN_FD | CAN_LEN_RTR | 15, 15},
        {"CAN FD without a data phase: no bit-rate switch", CAN_MODE_FD, BAUD_FD_DATA_NONE, CAN_LEN_FD | 15,
         CAN_LEN_FD | CAN_LEN_RTR | 15},
        {"CAN FD with a data phase: as given", CAN_MODE_FD, 0x1234, CAN_LEN_FD | 15, CAN_LEN_FD | 15},
        {"classic remote frame stays one", 0, BAUD_FD_DATA_NONE, CAN_LEN_RTR | 3, CAN_LEN_RTR | 3},
    };
    ULONG id = 0x10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_baud(2, c.fd_data);
        TestHandle *t = open(c.open_flags);
        ASSERT_EQ(create(t, data_frame(++id, c.given)), STATUS_SUCCESS);
        EXPECT_EQ(object(id)->msg.len, c.stored);
        EXPECT_EQ(object(id)->flags, NUC_TXF_OBJECT);
        EXPECT_EQ(object(id)->msg.timestamp, 0u);
    }
}

TEST_F(TxObj, AutoAnswerArmsOnceOrAlwaysAndUpdateRearmsAOnceArmedObject) {
    TestHandle *a = open(), *b = open();
    ASSERT_EQ(create(a, data_frame(0x100)), STATUS_SUCCESS);
    EXPECT_EQ(answers_after_remote(0x100), 0u);  // not armed

    // Another handle of the net may arm it; only destroy asks for the owner.
    ASSERT_EQ(txobj(b, NUC_TXOBJ_CMD_ANSWER_ON, {frame(0x100)}), STATUS_SUCCESS);
    EXPECT_EQ(answers_after_remote(0x100), 1u);
    EXPECT_EQ(answers_after_remote(0x100), 1u);
    EXPECT_EQ(ctrl().sent.back().id, 0x100u);
    EXPECT_EQ(ctrl().sent.back().data[7], 0xAA);

    ASSERT_EQ(txobj(a, NUC_TXOBJ_CMD_ANSWER_ONCE, {frame(0x100)}), STATUS_SUCCESS);
    EXPECT_EQ(answers_after_remote(0x100), 1u);
    EXPECT_EQ(answers_after_remote(0x100), 0u);
    ASSERT_EQ(txobj(a, NUC_TXOBJ_CMD_UPDATE, {data_frame(0x100, 8, 0x11)}), STATUS_SUCCESS);
    EXPECT_EQ(answers_after_remote(0x100), 1u);
    EXPECT_EQ(ctrl().sent.back().data[7], 0x11);

    ASSERT_EQ(txobj(a, NUC_TXOBJ_CMD_ANSWER_ON, {frame(0x100)}), STATUS_SUCCESS);
    ASSERT_EQ(txobj(a, NUC_TXOBJ_CMD_ANSWER_OFF, {frame(0x100)}), STATUS_SUCCESS);
    EXPECT_EQ(answers_after_remote(0x100), 0u);
    EXPECT_EQ(object(0x100)->flags, NUC_TXF_OBJECT);
    EXPECT_EQ(a->o()->obj_copies, 0u);
}

TEST_F(TxObj, ArmingAndUpdateRefuseWhatDoesNotFit) {
    TestHandle *a = open();
    ASSERT_EQ(create(a, data_frame(0x100)), STATUS_SUCCESS);
    ASSERT_EQ(create(a, data_frame(0x200, CAN_LEN_RTR | 8)), STATUS_SUCCESS);
    struct Case {
        const char *name;
        ULONG command;
        NUC_MSG record;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"arm: no object", NUC_TXOBJ_CMD_ANSWER_ON, frame(0x101), static_cast<NTSTATUS>(TELVO_ID_NOT_ENABLED)},
        {"arm once: no object", NUC_TXOBJ_CMD_ANSWER_ONCE, frame(0x101), static_cast<NTSTATUS>(TELVO_ID_NOT_ENABLED)},
        {"disarm: no object", NUC_TXOBJ_CMD_ANSWER_OFF, frame(0x101), static_cast<NTSTATUS>(TELVO_ID_NOT_ENABLED)},
        {"arm a remote frame", NUC_TXOBJ_CMD_ANSWER_ON, frame(0x200), STATUS_INVALID_PARAMETER},
        {"arm once a remote frame", NUC_TXOBJ_CMD_ANSWER_ONCE, frame(0x200), STATUS_INVALID_PARAMETER},
        {"disarm a remote frame", NUC_TXOBJ_CMD_ANSWER_OFF, frame(0x200), STATUS_SUCCESS},
        {"update: no object", NUC_TXOBJ_CMD_UPDATE, frame(0x101), static_cast<NTSTATUS>(TELVO_ID_NOT_ENABLED)},
        {"update a data frame with a remote frame", NUC_TXOBJ_CMD_UPDATE, frame(0x100, CAN_LEN_RTR),
         STATUS_INVALID_PARAMETER},
        {"update a remote frame with a data frame", NUC_TXOBJ_CMD_UPDATE, frame(0x200, 8), STATUS_INVALID_PARAMETER},
        {"update with the status bit", NUC_TXOBJ_CMD_UPDATE, frame(0x100, CAN_LEN_STATUS | 8),
         STATUS_INVALID_PARAMETER},
        {"update a remote frame's DLC", NUC_TXOBJ_CMD_UPDATE, frame(0x200, CAN_LEN_RTR | 2), STATUS_SUCCESS},
        {"no such command", 9, frame(0x100), STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ULONG count = 1;
        EXPECT_EQ(txobj(a, c.command, {c.record}, &count), c.status);
        EXPECT_EQ(count, c.status == STATUS_SUCCESS ? 1u : 0u);
    }
    EXPECT_EQ(object(0x100)->msg.data[0], 0xAA);
    EXPECT_EQ(object(0x200)->msg.len, CAN_LEN_RTR | 2);
}

TEST_F(TxObj, OnlyTheOwnerDestroysAndTheIdentifierIsFreeAgain) {
    TestHandle *a = open(), *b = open();
    ASSERT_EQ(create(a, data_frame(0x100)), STATUS_SUCCESS);
    EXPECT_EQ(txobj(b, NUC_TXOBJ_CMD_DESTROY, {frame(0x100)}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(txobj(a, NUC_TXOBJ_CMD_DESTROY, {frame(0x101)}), static_cast<NTSTATUS>(TELVO_ID_NOT_ENABLED));
    ASSERT_EQ(txobj(a, NUC_TXOBJ_CMD_DESTROY, {frame(0x100)}), STATUS_SUCCESS);
    EXPECT_EQ(object(0x100), nullptr);
    EXPECT_EQ(marks_of(a, 0x100), 0);
    EXPECT_TRUE(nuc_list_empty(&a->o()->obj_list));
    EXPECT_EQ(txobj(a, NUC_TXOBJ_CMD_DESTROY, {frame(0x100)}), static_cast<NTSTATUS>(TELVO_ID_NOT_ENABLED));

    // Now another handle may take the identifier.
    ASSERT_EQ(create(b, data_frame(0x100)), STATUS_SUCCESS);
    EXPECT_EQ(object(0x100)->owner, &b->h);
}

TEST_F(TxObj, AClosingHandleIsRefusedAtOnce) {
    TestHandle *a = open();
    ASSERT_EQ(create(a, data_frame(0x100)), STATUS_SUCCESS);
    ASSERT_EQ(write(a, {frame(0x1)}).count, 1u);  // keeps the close waiting
    EXPECT_EQ(close(a), STATUS_DEVICE_BUSY);
    ULONG count = 5;
    EXPECT_EQ(txobj(a, NUC_TXOBJ_CMD_CREATE, {data_frame(0x200)}, &count), STATUS_CANCELLED);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(txobj(a, NUC_TXOBJ_CMD_START), STATUS_CANCELLED);
    // The close destroyed the object and its filter mark.
    EXPECT_EQ(object(0x100), nullptr);
    ctrl_double::complete_all(node_.get());
    EXPECT_EQ(a->closed, 1);
}

TEST_F(TxObj, ArmedObjectsAnswerFromEntriesReservedWhenTheyWereArmed) {
    TestHandle *a = open();
    ctrl().fifo_depth = 0;  // the answers stay queued
    {
        OsifMutexGuard lock(&node_->mutex);
        nuc_obj_reserve(a->o(), 1);
    }
    // Objects fill the first chunk of the pool but one entry.
    std::vector<NUC_MSG> records;
    for (ULONG id = 0; id < NUC_OBJ_CHUNK_ENTRIES - 1; ++id) records.push_back(data_frame(id));
    ULONG count = static_cast<ULONG>(records.size());
    ASSERT_EQ(txobj(a, NUC_TXOBJ_CMD_CREATE, records, &count), STATUS_SUCCESS);
    ASSERT_EQ(txobj(a, NUC_TXOBJ_CMD_ANSWER_ON, {frame(0x10)}), STATUS_SUCCESS);

    const auto before = sim::kernel::pool_stats();
    for (int i = 0; i < int(NUC_TXOBJ_RESERVE_MIN); ++i) post(frame(0x10, CAN_LEN_RTR));
    EXPECT_EQ(sim::kernel::pool_stats().allocations, before.allocations);
    EXPECT_EQ(a->o()->obj_copies, NUC_TXOBJ_RESERVE_MIN);
    EXPECT_EQ(list_size(&nuc()->txq.head), size_t{NUC_TXOBJ_RESERVE_MIN});
}

}  // namespace
}  // namespace nuctest
