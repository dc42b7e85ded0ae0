// Receive distribution: who gets a record from the bus or a frame sent on the net, the receive
// FIFO's overrun counting, acceptance pairs, receive objects and the auto-answer of remote frames.
#include "nucleus_fixture.h"

namespace nuctest {
namespace {

// Gives handles marks on identifiers, posts frames as if they came from the bus and checks which
// handles hold them afterwards. A frame passes the marks first, then the handle's acceptance pair,
// and ends in a waiting read, the receive FIFO or a receive object. Transmit objects add a second
// path: a remote frame can trigger an answer, which comes back as a frame sent on the net.
class Distribute : public NucleusTest {
protected:
    static std::vector<ULONG> ids(const std::vector<NUC_MSG> &records) {
        std::vector<ULONG> out;
        for (const NUC_MSG &m : records) out.push_back(m.id);
        return out;
    }
    // A transmit object of `owner` as the object commands make one: in the table, with the
    // auto-answer mark in the filter and on the owner's object list (so that its close destroys it).
    PNUC_TX_ENTRY make_object(TestHandle *owner, ULONG id, ULONG flags, UCHAR first_byte = 0x5A) {
        OsifMutexGuard lock(&node_->mutex);
        PNUC_TX_ENTRY object = nuc_obj_entry_alloc(owner->o());
        EXPECT_NE(object, nullptr);
        object->msg.id = id;
        object->msg.len = 2;
        object->msg.data[0] = first_byte;
        object->flags = NUC_TXF_OBJECT | flags;
        EXPECT_EQ(nuc_obj_table_insert(nuc(), object, NUC_TABLE_TXOBJ), STATUS_SUCCESS);
        ULONG one = 1;
        // The count is passed by address, so it needs a variable of its own even for a single
        // identifier.
        EXPECT_EQ(nuc_id_range(&owner->h, NUC_MARK_AUTO_ANSWER, id, &one), STATUS_SUCCESS);
        nuc_list_append(&owner->o()->obj_list, &object->obj_elem);
        return object;
    }
};

// The first data byte numbers the frames, so the lists below show who received which. Each handle
// must match both the identifier and the kind of frame.
TEST_F(Distribute, EachHandleGetsWhatItsMarksAskFor) {
    TestHandle *all = open(CAN_MODE_FD), *some = open(), *remote = open(), *fd = open(CAN_MODE_FD);
    enable(all, 0, 0x800, NUC_MARK_DATA);
    enable(some, 0x100, 0x100, NUC_MARK_DATA);
    enable(remote, 0x100, 1, NUC_MARK_REMOTE);
    enable(fd, 0x100, 1, NUC_MARK_FD);
    // Lets this handle see event 5 in addition to the standard data frames.
    enable(all, 0x40000000, 0x100, NUC_MARK_DATA);

    post(frame(0x100, 8, 0, 1));
    post(frame(0x300, 8, 0, 2));
    post(frame(0x100, CAN_LEN_RTR | 4, 0, 3));      // classic remote frame
    // With the FD bit set, the RTR bit no longer makes a remote frame. This one must therefore
    // reach the FD mark and not the remote mark.
    post(frame(0x100, CAN_LEN_FD | CAN_LEN_RTR | 9, 0, 4));  // CAN FD without bit-rate switch
    post(frame(0x40000002, 8, 0, 5));                // an event
    post(frame(0x20000100, 8, 0, 6));                // nobody enabled it

    auto bytes = [&](TestHandle *t) {
        std::vector<UCHAR> out;
        for (const NUC_MSG &m : fifo_of(t)) out.push_back(m.data[0]);
        return out;
    };
    EXPECT_EQ(bytes(all), (std::vector<UCHAR>{1, 2, 5}));
    EXPECT_EQ(bytes(some), (std::vector<UCHAR>{1}));
    EXPECT_EQ(bytes(remote), (std::vector<UCHAR>{3}));
    EXPECT_EQ(bytes(fd), (std::vector<UCHAR>{4}));
    EXPECT_EQ(fifo_of(fd)[0].len, CAN_LEN_FD | CAN_LEN_RTR | 9);
}

TEST_F(Distribute, AFrameSentOnTheNetReachesTheOthersAsTheirOpenFlagsSay) {
    set_baud();
    TestHandle *sender = open(CAN_MODE_LOCAL_ECHO), *marked = open(CAN_MODE_OTHER_TX),
               *refuses = open(CAN_MODE_NO_OTHER_TX), *plain = open();
    // The sender enables the identifier too, so a second copy would show up if distribution did
    // not leave it out.
    for (TestHandle *t : {sender, marked, refuses, plain}) enable(t, 0x100, 1);
    ASSERT_EQ(write(sender, {frame(0x100, 8, 0, 7)}).count, 1u);
    ASSERT_EQ(ctrl_double::complete_all(node_.get()), 1u);

    ASSERT_EQ(fifo_of(marked).size(), 1u);
    EXPECT_EQ(fifo_of(marked)[0].len, CAN_LEN_ECHO | 8);
    EXPECT_EQ(fifo_of(marked)[0].data[0], 7);
    ASSERT_EQ(fifo_of(plain).size(), 1u);
    EXPECT_EQ(fifo_of(plain)[0].len, 8);
    EXPECT_TRUE(fifo_of(refuses).empty());
    // The sender gets its frame once, through its local echo.
    ASSERT_EQ(fifo_of(sender).size(), 1u);
    EXPECT_EQ(fifo_of(sender)[0].len, CAN_LEN_ECHO | 8);
    ASSERT_EQ(sender->writes_done.size(), 1u);
}

TEST_F(Distribute, AFullFifoKeepsTheOldestAndCountsTheLoss) {
    // The FIFO holds two records. Frames 0x100 and 0x101 fill it, then 0x102, 0x103 and 0x104 each
    // replace the newest entry, which leaves 0x100 and 0x104 with three lost.
    TestHandle *t = open(0, 16, 2);
    enable(t, 0x100, 5);
    for (ULONG i = 0; i < 5; ++i) post(frame(0x100 + i));
    std::vector<NUC_MSG> held = fifo_of(t);
    ASSERT_EQ(ids(held), (std::vector<ULONG>{0x100, 0x104}));
    EXPECT_EQ(held[0].lost, 0);
    EXPECT_EQ(held[1].lost, 3);

    for (int i = 0; i < 300; ++i) post(frame(0x101));
    // 3 + 300 losses do not fit into the byte, so the count stops at 255 and does not wrap.
    EXPECT_EQ(fifo_of(t)[1].lost, 255);  // capped
}

// When the FIFO is full, the newest entry is replaced and its loss counts must move to the
// newcomer. A status event carries controller overruns in data[3] and FIFO overruns in data[5],
// and a frame has one lost count.
TEST_F(Distribute, StatusEventsCarryTheLossOfWhatTheyReplace) {
    struct Case {
        const char *what;
        NUC_MSG newest;           // the entry a status event replaces
        UCHAR own_ctrl, own_fifo;  // the status event's own overrun counts
        UCHAR ctrl, fifo;          // what it carries then
    };
    NUC_MSG lost4 = frame(0x100);
    lost4.lost = 4;
    NUC_MSG status = frame(CAN_EVENT_ID_FIRST);
    status.data[3] = 2;
    status.data[5] = 250;
    const Case cases[] = {
        {"a frame with 4 lost", lost4, 1, 2, 1, 4 + 2 + 1},
        {"a status event", status, 1, 10, 3, 255},
        {"another event", frame(0x40000001), 1, 2, 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // With a single entry, the second record posted has to replace the first.
        TestHandle *t = open(0, 16, 1);
        enable(t, 0x100, 1);
        enable(t, 0x40000000, 2);
        post(c.newest);
        NUC_MSG event = frame(CAN_EVENT_ID_FIRST);
        event.data[3] = c.own_ctrl;
        event.data[5] = c.own_fifo;
        post(event);
        ASSERT_EQ(fifo_of(t).size(), 1u);
        EXPECT_EQ(fifo_of(t)[0].data[3], c.ctrl);
        EXPECT_EQ(fifo_of(t)[0].data[5], c.fifo);
        EXPECT_EQ(close(t), STATUS_SUCCESS);
    }
    // A frame replacing a status event counts both of its overruns as lost.
    TestHandle *t = open(0, 16, 1);
    enable(t, 0x100, 1);
    enable(t, 0x40000000, 1);
    post(status);
    post(frame(0x100));
    // 2 + 250 from the status event. The event itself is not counted as a lost frame.
    EXPECT_EQ(fifo_of(t)[0].lost, 252);
}

TEST_F(Distribute, AcceptancePairsFilterFramesButNeverStatusRecords) {
    TestHandle *t = open();
    enable(t, 0, 0x800);
    {
        OsifMutexGuard lock(&node_->mutex);
        // Written in the stored form, where a set mask bit means "compare".
        t->o()->acc[NUC_ACC_STD] = {0x7F0, 0x120};  // code 0x123 with mask 0x00F as the command sets it
    }
    // The read stays pending, which shows that refused frames do not complete it either: the pair
    // is checked on this path as well as before the FIFO.
    ASSERT_EQ(take(t, 10).count, 0u);  // a read waits
    post(frame(0x130));
    post(frame(0x11F));
    EXPECT_TRUE(t->reads_done.empty());
    post(frame(0x12F));
    ASSERT_EQ(t->reads_done.size(), 1u);
    EXPECT_EQ(t->read_out.back().id, 0x12Fu);
    post(frame(0x120));
    EXPECT_EQ(ids(fifo_of(t)), std::vector<ULONG>{0x120});

    // A status record whose result code looks like an identifier the pair refuses still arrives.
    NUC_MSG record = frame(0x5);
    record.len = NUC_LEN_STATUS_RECORD;
    {
        OsifMutexGuard lock(&node_->mutex);
        nuc_fifo_put(&t->h, &record);
        record.id = ULONG(STATUS_CANCELLED);
        nuc_fifo_put(&t->h, &record);
    }
    EXPECT_EQ(ids(fifo_of(t)), (std::vector<ULONG>{0x120, 0x5, ULONG(STATUS_CANCELLED)}));
}

TEST_F(Distribute, AReceiveObjectKeepsTheLatestFrameAndCountsThem) {
    TestHandle *t = open(CAN_MODE_OBJECT);
    ULONG count = 1;
    {
        OsifMutexGuard lock(&node_->mutex);
        ASSERT_EQ(nuc_take_object(&t->h, &count, 0x100, t->o()), STATUS_SUCCESS);
    }
    // The counter passes 255 on purpose, and the first data byte tells which frame was stored
    // last.
    for (int i = 0; i < 300; ++i) post(frame(0x100, 8, 0, static_cast<UCHAR>(i)));
    post(frame(0x100, CAN_LEN_RTR));  // remote frames leave it alone
    // Held to the end of the test, because the object is read through a pointer into the nucleus's
    // table.
    OsifMutexGuard lock(&node_->mutex);
    PNUC_RX_ENTRY object = nuc_rxobj_lookup(nuc(), 0x100);
    ASSERT_NE(object, nullptr);
    // Here the lost field counts arrivals and wraps: 300 - 256 = 44. In the FIFO the same field
    // stops at 255.
    EXPECT_EQ(object->msg.lost, 300 % 256);
    EXPECT_EQ(object->msg.len, 8);
    // The last frame had i = 299, which is 43 in a byte. A remote frame was posted after it and
    // left the data and length alone.
    EXPECT_EQ(object->msg.data[0], static_cast<UCHAR>(299));
}

TEST_F(Distribute, AnArmedObjectAnswersOnceAndItsOwnerSeesTheRemoteFrameOnlyWithEcho) {
    set_baud();
    for (bool echo : {false, true}) {
        SCOPED_TRACE(echo);
        TestHandle *owner = open(echo ? CAN_MODE_LOCAL_ECHO : 0), *other = open();
        // Armed for one answer only, so the second remote frame of the round shows the handle's
        // behaviour without an answer.
        PNUC_TX_ENTRY object = make_object(owner, 0x100, NUC_TXF_AUTO_ANSWER | NUC_TXF_AUTO_ONCE);
        enable(owner, 0x100, 1, NUC_MARK_REMOTE);
        enable(other, 0x100, 1, NUC_MARK_REMOTE);
        // The kick count below must not include calls from setting up the handles or from the
        // previous round.
        ctrl().calls.clear();

        post(frame(0x100, CAN_LEN_RTR | 2));
        ASSERT_EQ(ctrl().normal.size(), 1u);  // the answer, kicked into the FIFO
        EXPECT_EQ(ctrl().normal[0]->data[0], 0x5A);
        EXPECT_EQ(ctrl().normal[0]->len, 2);
        EXPECT_EQ(ctrl().count("kick"), 1u);
        // What goes out is a copy in an entry of its own, counted until the controller completes
        // it. The object stays in the table meanwhile.
        EXPECT_EQ(owner->o()->obj_copies, 1u);
        EXPECT_EQ(object->flags & NUC_TXF_AUTO_ANSWER, 0u);  // armed once
        EXPECT_EQ(fifo_of(other).size(), 1u);
        // A handle that answers a remote frame is not shown it, unless it asked for local echo.
        EXPECT_EQ(fifo_of(owner).size(), echo ? 1u : 0u);

        post(frame(0x100, CAN_LEN_RTR | 2));  // no longer armed: no answer, the owner gets it
        EXPECT_EQ(ctrl().normal.size(), 1u);
        EXPECT_EQ(fifo_of(owner).size(), echo ? 2u : 1u);

        // The answer goes out and is offered to the others as a frame of its owner.
        enable(other, 0x100, 1, NUC_MARK_DATA);
        ASSERT_EQ(ctrl_double::complete_all(node_.get()), 1u);
        EXPECT_EQ(owner->o()->obj_copies, 0u);
        EXPECT_EQ(fifo_of(other).back().data[0], 0x5A);
        EXPECT_EQ(close(owner), STATUS_SUCCESS);
        EXPECT_EQ(close(other), STATUS_SUCCESS);
    }
}

TEST_F(Distribute, WithoutAnObjectEntryNoAnswerGoesAndTheObjectStaysArmed) {
    set_baud();
    TestHandle *owner = open();
    PNUC_TX_ENTRY object = make_object(owner, 0x100, NUC_TXF_AUTO_ANSWER | NUC_TXF_AUTO_ONCE);
    {
        OsifMutexGuard lock(&node_->mutex);
        // Use up the rest of the owner's object entries.
        while (!nuc_list_empty(&owner->o()->obj_free)) nuc_list_pop(&owner->o()->obj_free);
    }
    // The free list is empty and pool allocations now fail, so the answer has no entry to use. The
    // object must stay armed, or the request would use up its one answer without sending it.
    sim::kernel::pool_fail_after(0);
    post(frame(0x100, CAN_LEN_RTR));
    sim::kernel::pool_fail_after(-1);
    EXPECT_TRUE(ctrl().normal.empty());
    EXPECT_EQ(owner->o()->obj_copies, 0u);
    EXPECT_NE(object->flags & NUC_TXF_AUTO_ANSWER, 0u);
}

TEST_F(Distribute, DistributionAllocatesNothing) {
    TestHandle *a = open(0, 16, 4), *b = open(0, 16, 4);
    enable(a, 0, 0x800);
    enable(b, 0x100, 0x100);
    // Comes before the first measurement, so that any one-time allocation is not counted.
    post(frame(0x100));
    const auto before = sim::kernel::pool_stats();
    // Two FIFOs of four entries take in far more frames than they hold, so the run covers both
    // filling and replacing.
    for (int i = 0; i < 100; ++i) post(frame(0x100 + i));
    const auto after = sim::kernel::pool_stats();
    EXPECT_EQ(after.allocations, before.allocations);
    EXPECT_EQ(after.bytes, before.bytes);
}

TEST_F(Distribute, AReceiveRegistrationWithoutItsMarkIsReported) {
    TestHandle *t = open();
    enable(t, 0x100, 1, NUC_MARK_OBJECT | NUC_MARK_DATA);  // registered under the net
    ULONG one = 1;
    // Removes the object mark but leaves the data mark and the registration. The frame still gets
    // through the filter and meets a registration whose mark is missing.
    ASSERT_EQ(id_range(t, NUC_ID_DELETE | NUC_MARK_OBJECT, 0x100, one), STATUS_SUCCESS);
    // Must exist before the frame is posted, since the message is printed during distribution.
    sim::kernel::DebugCapture debug;
    post(frame(0x100));
    EXPECT_TRUE(debug.contains("qel can: Internal Driver Error (FILTER_OBJ not set)! Please contact qel!\n"));
}

// Adds a second node with the LIN feature and the LIN controller type, attached beside the one
// from the base fixture. Tests open their handles on it and post to it through the helpers here.
// Teardown closes the handles still open on that node, then detaches it and only then runs the
// base teardown.
class DistributeLin : public NucleusTest {
protected:
    void SetUp() override {
        NucleusTest::SetUp();
        lin_ = make_node(CAN_FEATURE_LIN);
        lin_->ctrl_type = BAUD_CTRL_LIN_CORE;
        ASSERT_EQ(attach(lin_.get()), STATUS_SUCCESS);
        OsifMutexGuard lock(&lin_->mutex);
        lin_->nucleus->bitrate.baud_code = 2;
    }
    void TearDown() override {
        for (auto &t : handles_)
            if (t->h.net == lin_.get() && t->h.ocb) close(t.get());
        EXPECT_EQ(detach(lin_.get()), STATUS_SUCCESS);
        NucleusTest::TearDown();
    }
    TestHandle *open_lin() { return open(CAN_MODE_LIN, 16, 16, lin_.get()); }
    void post_lin(const NUC_MSG &msg) { EXPECT_EQ(ctrl_double::post_rx(lin_.get(), msg), STATUS_SUCCESS); }
    ctrl_double::NodeState &lin_ctrl() { return ctrl(lin_.get()); }

    std::unique_ptr<CAN_NODE> lin_;
};

// On LIN a header without an armed object means that another node will respond, and the core must
// be told so. That happens once per header, not for the response, and not for an identifier nobody
// has enabled.
TEST_F(DistributeLin, AnUnansweredHeaderTellsTheCoreToReceive) {
    TestHandle *t = open_lin();
    enable(t, 0x10, 1, NUC_MARK_REMOTE | NUC_MARK_DATA);
    post_lin(frame(0x10, CAN_LEN_RTR));
    EXPECT_EQ(lin_ctrl().count("lin_no_response"), 1u);
    post_lin(frame(0x10, 2));  // the response another node gave
    EXPECT_EQ(lin_ctrl().count("lin_no_response"), 1u);
    // The header came through the remote mark and the response through the data mark.
    EXPECT_EQ(fifo_of(t).size(), 2u);
    post_lin(frame(0x11, CAN_LEN_RTR));  // nobody listens: nothing at all
    EXPECT_EQ(lin_ctrl().count("lin_no_response"), 1u);
}

TEST_F(DistributeLin, AnArmedObjectAnswersAndEveryListenerSeesTheHeader) {
    TestHandle *owner = open_lin(), *other = open_lin();
    {
        OsifMutexGuard lock(&lin_->mutex);
        // Built by hand because make_object locks and fills the other node.
        PNUC_TX_ENTRY object = nuc_obj_entry_alloc(owner->o());
        object->msg.id = 0x20;
        object->msg.len = 2;
        object->flags = NUC_TXF_OBJECT | NUC_TXF_AUTO_ANSWER;
        ASSERT_EQ(nuc_obj_table_insert(lin_->nucleus, object, NUC_TABLE_TXOBJ), STATUS_SUCCESS);
        ULONG one = 1;
        ASSERT_EQ(nuc_id_range(&owner->h, NUC_MARK_AUTO_ANSWER, 0x20, &one), STATUS_SUCCESS);
        nuc_list_append(&owner->o()->obj_list, &object->obj_elem);
    }
    enable(owner, 0x20, 1, NUC_MARK_REMOTE);
    enable(other, 0x20, 1, NUC_MARK_REMOTE);
    post_lin(frame(0x20, CAN_LEN_RTR));
    EXPECT_EQ(lin_ctrl().count("kick"), 1u);
    EXPECT_EQ(lin_ctrl().normal.size(), 1u);
    EXPECT_EQ(lin_ctrl().count("lin_no_response"), 0u);
    EXPECT_EQ(fifo_of(owner).size(), 1u);  // no exception for the answering handle on LIN
    EXPECT_EQ(fifo_of(other).size(), 1u);
    // Completes the answer, so that no frame is in flight when teardown closes the handles.
    ctrl_double::complete_all(lin_.get());
}

TEST_F(DistributeLin, ASentHeaderReachesItsSenderToo) {
    TestHandle *t = open_lin();
    enable(t, 0x3C, 1, NUC_MARK_REMOTE);
    t->to_send = {frame(0x3C, CAN_LEN_RTR)};
    ULONG count = 1;
    {
        OsifMutexGuard lock(&lin_->mutex);
        ASSERT_EQ(nuc_write(&t->h, 0, &count, t->o()), STATUS_SUCCESS);
    }
    ASSERT_EQ(ctrl_double::complete_all(lin_.get()), 1u);
    ASSERT_EQ(fifo_of(t).size(), 1u);
    // The header arrives through the sender's remote mark, as it would for any listener. The
    // handle has no local echo, and the length carries no echo mark.
    EXPECT_EQ(fifo_of(t)[0].len, CAN_LEN_RTR);
}

}  // namespace
}  // namespace nuctest
