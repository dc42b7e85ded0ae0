// The identifier filter and the object tables: blocks kept as one list until they split, the
// hardware filter hook told of every change of a block's combined marks, partial ranges on
// allocation failures, and pages that go as soon as they empty.
#include "nucleus_fixture.h"

#include <utility>

namespace nuctest {
namespace {

using Member = std::pair<PVOID, UCHAR>;

// Looks at the filter from three sides: the parties an identifier resolves to, the raw table slots
// behind them, and the hook calls the controller double recorded.
class Filter : public NucleusTest {
protected:
    // The parties listed for an identifier, in list order.
    std::vector<Member> members(ULONG id) {
        // The parties are copied out under the node mutex, so the result stays usable after later
        // changes to the list. An identifier without a list gives an empty vector.
        std::vector<Member> out;
        OsifMutexGuard lock(&node_->mutex);
        for (PNUC_FILTER_NODE f = nuc_filter_lookup(nuc(), id); f; f = f->next)
            for (ULONG i = 0; i < f->count; ++i) out.emplace_back(f->slot[i], f->marks[i]);
        return out;
    }
    std::vector<ctrl_double::Call> hooks() {
        std::vector<ctrl_double::Call> out;
        for (const auto &c : ctrl().calls)
            if (c.name == "filter") out.push_back(c);
        return out;
    }
    // Drops the calls made during set-up, so that a test can count hook calls from zero.
    void forget_calls() { ctrl().calls.clear(); }
    // Counts nodes, not parties: a node has room for four, so five parties give 2 here and
    // members() gives 5.
    size_t list_nodes(ULONG id) {
        size_t n = 0;
        OsifMutexGuard lock(&node_->mutex);
        for (PNUC_FILTER_NODE f = nuc_filter_lookup(nuc(), id); f; f = f->next) ++n;
        return n;
    }
    // The raw slot is null, a list for the whole root block, or a page leading further down.
    // nuc_slot_is_list() and nuc_slot_page() tell the last two apart.
    PVOID root_slot(ULONG id) { return nuc()->filter_root[nuc_id_root(id)]; }
    static Member m(TestHandle *t, UCHAR marks) { return {&t->h, marks}; }
};

TEST_F(Filter, AWholeBlockIsOneListAndOneHookCall) {
    TestHandle *a = open();
    forget_calls();
    enable(a, 0, 0x800);
    ASSERT_EQ(hooks().size(), 1u);
    EXPECT_EQ(hooks()[0].value, NUC_MARK_DATA);
    EXPECT_EQ(hooks()[0].id, 0u);
    EXPECT_EQ(hooks()[0].count, 0x800u);
    EXPECT_EQ(nuc()->filter_root_count, 1u);
    // 0x800 identifiers from 0 fill one middle block, so the walk stops at the middle page and
    // puts the list straight into its slot 0. No leaf page is needed, and every identifier of the
    // block resolves to that one list.
    PNUC_ID_PAGE mids = nuc_slot_page(root_slot(0));
    ASSERT_NE(mids, nullptr);
    EXPECT_TRUE(nuc_slot_is_list(mids->slot[0]));
    EXPECT_EQ(mids->count, 1u);
    for (ULONG id : {0u, 0x123u, 0x7FFu}) EXPECT_EQ(members(id), std::vector<Member>{m(a, NUC_MARK_DATA)});
    EXPECT_TRUE(members(0x20000000).empty());
}

TEST_F(Filter, DisablingOneIdentifierSplitsTheBlockAndTellsTheHookOfItAlone) {
    TestHandle *a = open();
    enable(a, 0, 0x800);
    forget_calls();
    ULONG one = 1;
    // The count goes in as the number wanted and comes back as the number handled. Removing one
    // identifier from a block list first gives each identifier its own list in a leaf page, so the
    // others can keep the handle.
    ASSERT_EQ(id_range(a, NUC_ID_DELETE | NUC_MARK_DATA, 0x123, one), STATUS_SUCCESS);
    EXPECT_EQ(one, 1u);
    ASSERT_EQ(hooks().size(), 1u);
    EXPECT_EQ(hooks()[0].value, 0u);
    EXPECT_EQ(hooks()[0].id, 0x123u);
    EXPECT_EQ(hooks()[0].count, 1u);

    PNUC_ID_PAGE leaves = nuc_slot_page(nuc_slot_page(root_slot(0))->slot[0]);
    ASSERT_NE(leaves, nullptr);
    // The page counts its used slots: 2048 after the split, less the one for 0x123.
    EXPECT_EQ(leaves->count, 2047u);
    EXPECT_TRUE(members(0x123).empty());
    EXPECT_EQ(members(0x122), std::vector<Member>{m(a, NUC_MARK_DATA)});
    EXPECT_EQ(members(0x7FF), std::vector<Member>{m(a, NUC_MARK_DATA)});

    // Taking the rest away empties every page.
    const auto pool = sim::kernel::pool_outstanding(QELCAN_POOL_TAG);
    ULONG all = 0x800;
    ASSERT_EQ(id_range(a, NUC_ID_DELETE | NUC_MARK_DATA, 0, all), STATUS_SUCCESS);
    // The hole at 0x123 is passed over and still counts as handled. Only the two pages return to
    // the pool here; the list nodes came from chunks, which are kept.
    EXPECT_EQ(all, 0x800u);
    EXPECT_EQ(root_slot(0), nullptr);
    EXPECT_EQ(nuc()->filter_root_count, 0u);
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), pool - 2);  // the middle and the leaf page
}

TEST_F(Filter, ARootBlockSharedByTwoHandlesEmptiesWhenBothLeave) {
    TestHandle *a = open(), *b = open();
    forget_calls();
    enable(a, 0x20000000, NUC_ROOT_BLOCK);
    enable(b, 0x20000000, NUC_ROOT_BLOCK);
    EXPECT_TRUE(nuc_slot_is_list(root_slot(0x20000000)));
    EXPECT_EQ(nuc()->filter_root_count, 1u);
    EXPECT_EQ(members(0x203FFFFF), (std::vector<Member>{m(a, 1), m(b, 1)}));
    ASSERT_EQ(hooks().size(), 1u);  // b changes nothing the board filters on
    EXPECT_EQ(hooks()[0].count, NUC_ROOT_BLOCK);

    // When a leaves, b still holds the data mark, so the combined marks are the same and the hook
    // stays silent. Only b's removal brings them to 0, which makes the second call.
    for (TestHandle *t : {a, b}) {
        ULONG count = NUC_ROOT_BLOCK;
        ASSERT_EQ(id_range(t, NUC_ID_DELETE | NUC_MARK_DATA, 0x20000000, count), STATUS_SUCCESS);
    }
    EXPECT_EQ(root_slot(0x20000000), nullptr);
    EXPECT_EQ(nuc()->filter_root_count, 0u);
    ASSERT_EQ(hooks().size(), 2u);
    EXPECT_EQ(hooks()[1].value, 0u);
}

TEST_F(Filter, AFifthHandleOpensASecondNodeThatGoesWhenTheFirstLeaves) {
    TestHandle *t[5];
    for (auto &h : t) {
        h = open();
        enable(h, 0x100, 1);
    }
    EXPECT_EQ(list_nodes(0x100), 2u);
    ULONG one = 1;
    ASSERT_EQ(id_range(t[0], NUC_ID_DELETE | NUC_MARK_DATA, 0x100, one), STATUS_SUCCESS);
    EXPECT_EQ(list_nodes(0x100), 1u);
    // The last party, t[4], moves into the place t[0] left. That empties the second node, which is
    // unlinked, so the order of a list need not be the order in which handles were added.
    EXPECT_EQ(members(0x100), (std::vector<Member>{m(t[4], 1), m(t[1], 1), m(t[2], 1), m(t[3], 1)}));
}

TEST_F(Filter, RemovingWhatWasNeverAddedChangesNothing) {
    TestHandle *a = open(), *b = open();
    enable(b, 0x100, 1);
    forget_calls();
    const auto pool = sim::kernel::pool_outstanding(QELCAN_POOL_TAG);
    // Four kinds of miss: an identifier listed for b only, an empty slot in an existing leaf page,
    // and two root slots that were never filled. None may call the hook, allocate or fail.
    for (ULONG first : {0x100u, 0x200u, 0x20000000u, 0x40000010u}) {
        ULONG one = 1;
        EXPECT_EQ(id_range(a, NUC_ID_DELETE | 0x1F, first, one), STATUS_SUCCESS);
        EXPECT_EQ(one, 1u);
    }
    EXPECT_TRUE(hooks().empty());
    EXPECT_EQ(members(0x100), std::vector<Member>{m(b, 1)});
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), pool);
}

TEST_F(Filter, TheHookHearsOnlyOfChangesOfTheCombinedMarks) {
    struct Case {
        const char *what;
        UCHAR other;   // what b holds on the identifier (0: nothing)
        bool called;   // does adding remote frames for a call the hook
    };
    // Handle a already holds data. Adding remote changes the combined marks unless b holds remote:
    // with b at data they go from data to both, with b at remote they were both already.
    const Case cases[] = {
        {"alone", 0, true},
        {"other holds data", NUC_MARK_DATA, true},
        {"other holds remote", NUC_MARK_REMOTE, false},
        {"other holds both", NUC_MARK_DATA | NUC_MARK_REMOTE, false},
    };
    ULONG id = 0x100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestHandle *a = open(), *b = open();
        enable(a, id, 1, NUC_MARK_DATA);
        if (c.other) enable(b, id, 1, c.other);
        forget_calls();
        enable(a, id, 1, NUC_MARK_REMOTE);
        ASSERT_EQ(hooks().size(), c.called ? 1u : 0u);
        if (c.called) {
            // The hook is given the new combined marks of all parties, not the mark that was
            // added.
            EXPECT_EQ(hooks()[0].value, ULONG(c.other | NUC_MARK_DATA | NUC_MARK_REMOTE));
        }
        // The new mark is merged into the entry a already has, so a isn't listed twice.
        EXPECT_EQ(members(id)[0], m(a, NUC_MARK_DATA | NUC_MARK_REMOTE));
        // The handles stay open, so each case needs an identifier the earlier ones haven't
        // touched.
        ++id;
    }
}

TEST_F(Filter, RangesAreWalkedInTheLargestAlignedBlocks) {
    struct Case {
        const char *what;
        ULONG first, count;
        size_t hooks;
        ULONG block;  // identifiers per hook call
    };
    // A block is used only if it is aligned and fits whole. 0x7F0 with 16 fits no middle block and
    // goes one by one. 0x203FF800 with 0x1000 crosses the root boundary at 0x20400000, leaving one
    // middle block on each side. 0x20000000 identifiers divide into 128 root blocks of 0x400000.
    const Case cases[] = {
        {"16 single identifiers", 0x7F0, 16, 16, 1},
        {"two middle blocks across a root boundary", 0x203FF800, 0x1000, 2, NUC_MID_BLOCK},
        {"the whole 29-bit space", 0x20000000, 0x20000000, 128, NUC_ROOT_BLOCK},
        {"all events", 0x40000000, 0x100, 256, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestHandle *a = open();
        forget_calls();
        enable(a, c.first, c.count);
        ASSERT_EQ(hooks().size(), c.hooks);
        for (const auto &h : hooks()) EXPECT_EQ(h.count, c.block);
        EXPECT_EQ(members(c.first).size(), 1u);
        EXPECT_EQ(members(c.first + c.count - 1).size(), 1u);
        // The identifiers just outside the range must stay empty, which catches a walk that takes
        // too large a block at either end.
        EXPECT_TRUE(members(c.first - 1).empty());
        EXPECT_TRUE(members(c.first + c.count).empty());
        ULONG count = c.count;
        ASSERT_EQ(id_range(a, NUC_ID_DELETE | NUC_MARK_DATA, c.first, count), STATUS_SUCCESS);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(nuc()->filter_root_count, 0u);
    }
}

TEST_F(Filter, RangesOutsideOneClassAreRefusedWithCountZero) {
    TestHandle *can = open();
    struct Case {
        ULONG first, count;
    };
    // A range has to lie inside one class as a whole. 0xFFFFFFF0 plus 0x20 wraps to 0x10 in 32
    // bits, so a check of the end alone would take it for a valid 11-bit identifier.
    const Case bad[] = {
        {0x7FF, 2},                  // past the 11-bit identifiers
        {0x100, 0},                  // nothing
        {0xFFFFFFF0, 0x20},          // wraps
        {0x1FFFFFFF, 2},             // between the classes
        {0x3FFFFFFF, 2},             // past the 29-bit identifiers
        {0x400000F0, 0x20},          // past the events
        {0x80000000, 1},             // no class at all
    };
    for (const Case &c : bad) {
        SCOPED_TRACE(c.first);
        ULONG count = c.count;
        EXPECT_EQ(id_range(can, NUC_MARK_DATA, c.first, count), STATUS_INVALID_PARAMETER);
        // The count is reset although nothing was started, so a caller that reads only the count
        // also sees that no identifier was handled.
        EXPECT_EQ(count, 0u);
    }
    EXPECT_EQ(nuc()->filter_root_count, 0u);
}

TEST_F(Filter, AnAllocationFailureStopsTheRangeAndTellsHowFarItGot) {
    TestHandle *a = open();
    // The middle page, the leaf page and the first chunk of 32 nodes; the second chunk fails.
    sim::kernel::pool_fail_after(3);
    ULONG count = 40;
    EXPECT_EQ(id_range(a, NUC_MARK_DATA, 0x700, count), STATUS_INSUFFICIENT_RESOURCES);
    sim::kernel::pool_fail_after(-1);
    // The range isn't undone on failure. One node goes to each identifier, so 32 nodes cover 0x700
    // to 0x71F, and the count tells the caller exactly which part is in effect.
    EXPECT_EQ(count, 32u);
    EXPECT_EQ(members(0x700 + 31).size(), 1u);
    EXPECT_TRUE(members(0x700 + 32).empty());
}

TEST_F(Filter, AFailureInsideABlockWalkIsReportedWithWhatWasDone) {
    // Four handles fill one node on every identifier of the block; a split makes 2047 lists.
    TestHandle *t[4];
    for (auto &h : t) {
        h = open();
        enable(h, 0, 0x800);
    }
    ULONG one = 1;
    // This removal splits the block and leaves three parties on 0x123. That list has a free place
    // for a fifth handle, while the lists of the other 2047 identifiers are full.
    ASSERT_EQ(id_range(t[3], NUC_ID_DELETE | NUC_MARK_DATA, 0x123, one), STATUS_SUCCESS);

    // A fifth handle needs a new node on almost every identifier; the pool gives out part way.
    TestHandle *e = open();
    sim::kernel::pool_fail_after(4);
    ULONG count = 0x800;
    EXPECT_EQ(id_range(e, NUC_MARK_DATA, 0, count), STATUS_INSUFFICIENT_RESOURCES);
    sim::kernel::pool_fail_after(-1);
    ASSERT_GT(count, 0u);
    ASSERT_LT(count, 0x800u);
    // The count marks the border: the identifier just before it lists e last, the one at it does
    // not. back() is valid on both, since the first three handles are still listed throughout the
    // block.
    EXPECT_EQ(members(count - 1).back(), m(e, NUC_MARK_DATA));
    EXPECT_NE(members(count).back(), m(e, NUC_MARK_DATA));
    EXPECT_NE(members(0x7FF).back(), m(e, NUC_MARK_DATA));
}

// Even a removal can run out of memory, because taking one identifier out of a block list needs a
// leaf page and a node for each identifier that stays. If they can't all be had, the block list
// remains in use and the count is 0.
TEST_F(Filter, ASplitNeedsAllItsNodesOrChangesNothing) {
    TestHandle *a = open();
    enable(a, 0, 0x800);
    const auto pool = sim::kernel::pool_outstanding(QELCAN_POOL_TAG);
    sim::kernel::pool_fail_after(10);  // the page and a few chunks, far from 2047 nodes
    ULONG one = 1;
    EXPECT_EQ(id_range(a, NUC_ID_DELETE | NUC_MARK_DATA, 0x123, one), STATUS_INSUFFICIENT_RESOURCES);
    sim::kernel::pool_fail_after(-1);
    EXPECT_EQ(one, 0u);
    EXPECT_TRUE(nuc_slot_is_list(nuc_slot_page(root_slot(0))->slot[0]));
    EXPECT_EQ(members(0x123), std::vector<Member>{m(a, NUC_MARK_DATA)});
    // The chunks taken stay for later use; the page went back.
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), pool + 9);
}

TEST_F(Filter, AFailingHookLeavesTheFilterAsItWas) {
    TestHandle *a = open();
    enable(a, 0x100, 1);
    ctrl().filter_result = STATUS_UNSUCCESSFUL;
    TestHandle *b = open();
    ULONG one = 1;
    // Adding remote beside a's data changes the combined marks, so the hook is asked and its
    // status is handed back as it is. The next call does the same for an identifier that has no
    // list yet.
    EXPECT_EQ(id_range(b, NUC_MARK_REMOTE, 0x100, one), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(one, 0u);
    one = 1;
    EXPECT_EQ(id_range(b, NUC_MARK_DATA, 0x200, one), STATUS_UNSUCCESSFUL);
    one = 1;
    // A removal the board did not hear of keeps the identifier as it was, and succeeds.
    EXPECT_EQ(id_range(a, NUC_ID_DELETE | NUC_MARK_DATA, 0x100, one), STATUS_SUCCESS);
    ctrl().filter_result = STATUS_SUCCESS;
    EXPECT_EQ(members(0x100), std::vector<Member>{m(a, NUC_MARK_DATA)});
    EXPECT_TRUE(members(0x200).empty());
}

TEST_F(Filter, ReceiveObjectsRegisterUnderTheNetAndCloseLeavesThemAlone) {
    TestHandle *a = open(CAN_MODE_OBJECT), *b = open();
    enable(a, 0x100, 1, NUC_MARK_OBJECT);
    enable(a, 0x100, 1, NUC_MARK_DATA);
    enable(b, 0x100, 1, NUC_MARK_OBJECT);  // the same registration
    // Object marks are entered under one reference belonging to the net, not under the handle.
    // That is why b's request adds no third party, and why closing a takes away only its data
    // entry.
    EXPECT_EQ(members(0x100), (std::vector<Member>{{nuc_filter_rxobj_ref(node_.get()), NUC_MARK_OBJECT}, m(a, 1)}));
    EXPECT_EQ(close(a), STATUS_SUCCESS);
    EXPECT_EQ(members(0x100), (std::vector<Member>{{nuc_filter_rxobj_ref(node_.get()), NUC_MARK_OBJECT}}));
}

TEST_F(Filter, TheLastCloseGivesEveryNodeAndPageBack) {
    // The baseline is taken before the handles open, so their own memory has to be back as well at
    // the end.
    const auto pool = sim::kernel::pool_outstanding(QELCAN_POOL_TAG);
    TestHandle *a = open(), *b = open();
    enable(a, 0, 0x800);
    // This range lies inside the block a holds, so it forces a split. Closing then has to clean up
    // single lists, middle block lists and event entries together.
    enable(b, 0x100, 0x40);
    enable(a, 0x20000000, 0x1000);
    enable(b, 0x40000000, 0x10);
    EXPECT_EQ(close(a), STATUS_SUCCESS);
    EXPECT_EQ(close(b), STATUS_SUCCESS);
    EXPECT_EQ(nuc()->filter_root_count, 0u);
    EXPECT_EQ(nuc()->filter_chunks, nullptr);
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), pool);
}

class ObjectTables : public NucleusTest {};

TEST_F(ObjectTables, OneObjectPerIdentifierAndPagesGoWithTheLast) {
    const auto pool = sim::kernel::pool_outstanding(QELCAN_POOL_TAG);
    // The table holds pointers to these entries and doesn't copy them, as the lookups below show.
    // Each must be removed before it goes out of scope.
    NUC_TX_ENTRY first{}, second{}, far{};
    first.msg.id = second.msg.id = 0x100;
    far.msg.id = 0x3FFFFFFF;
    OsifMutexGuard lock(&node_->mutex);
    EXPECT_EQ(nuc_obj_table_insert(nuc(), &first, NUC_TABLE_TXOBJ), STATUS_SUCCESS);
    EXPECT_EQ(nuc_obj_table_insert(nuc(), &second, NUC_TABLE_TXOBJ), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(nuc_obj_table_insert(nuc(), &far, NUC_TABLE_TXOBJ), STATUS_SUCCESS);
    EXPECT_EQ(nuc_txobj_lookup(nuc(), 0x100), &first);
    EXPECT_EQ(nuc_txobj_lookup(nuc(), 0x3FFFFFFF), &far);
    EXPECT_EQ(nuc_txobj_lookup(nuc(), 0x101), nullptr);
    EXPECT_EQ(nuc_rxobj_lookup(nuc(), 0x100), nullptr);  // the other table
    // The two identifiers lie in different root blocks, so each needs a middle page and a leaf
    // page of its own.
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), pool + 4);

    // The second entry has the identifier of the first but was never entered. Removal compares the
    // object itself, so it can't push out another one with the same identifier.
    EXPECT_EQ(nuc_obj_table_remove(nuc(), &second, NUC_TABLE_TXOBJ), STATUS_INVALID_PARAMETER);  // not the one entered
    EXPECT_EQ(nuc_obj_table_remove(nuc(), &first, NUC_TABLE_TXOBJ), STATUS_SUCCESS);
    EXPECT_EQ(nuc_obj_table_remove(nuc(), &first, NUC_TABLE_TXOBJ), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(nuc()->txobj_root[0], nullptr);
    EXPECT_EQ(nuc_obj_table_remove(nuc(), &far, NUC_TABLE_TXOBJ), STATUS_SUCCESS);
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), pool);
}

TEST_F(ObjectTables, BadObjectsAndFailedPagesLeaveNothingBehind) {
    const auto pool = sim::kernel::pool_outstanding(QELCAN_POOL_TAG);
    NUC_RX_ENTRY object{};
    object.msg.id = 0x20000100;
    OsifMutexGuard lock(&node_->mutex);
    EXPECT_EQ(nuc_obj_table_insert(nuc(), nullptr, NUC_TABLE_RXOBJ), STATUS_UNSUCCESSFUL);
    // With 1 the middle page is obtained before the leaf page fails, so it must be freed and its
    // root slot cleared again. The pool and root checks below cover both cases.
    for (long ok : {0L, 1L}) {  // the middle page fails, or the leaf page after it
        sim::kernel::pool_fail_after(ok);
        EXPECT_EQ(nuc_obj_table_insert(nuc(), &object, NUC_TABLE_RXOBJ), STATUS_NO_MEMORY);
        sim::kernel::pool_fail_after(-1);
        EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), pool);
        EXPECT_EQ(nuc()->rxobj_root[nuc_id_root(object.msg.id)], nullptr);
    }
    object.msg.id = 0x80000000;  // beyond every root slot
    EXPECT_EQ(nuc_obj_table_insert(nuc(), &object, NUC_TABLE_RXOBJ), STATUS_INVALID_PARAMETER);
    // An identifier past the last root slot must give null before it is used as an index.
    EXPECT_EQ(nuc_rxobj_lookup(nuc(), 0xFFFFFFFF), nullptr);
}

}  // namespace
}  // namespace nuctest
