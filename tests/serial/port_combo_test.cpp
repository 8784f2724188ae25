// CPortComboBox: filling, restoring and storing the choice, and command routing, with
// an in-memory profile and a parent window that records what it is offered.
#include <gtest/gtest.h>
#include <vtx/comm.h>
#include <vtx/platform/app.h>
#include <vtx/platform/memory_profile_store.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Drives a combo box attached with SubclassDlgItem and compares three things after each step: the
// selection, the profile entry and what the parent was offered. The fixture installs its own store
// on the application object. Tests that need a clean profile swap in a fresh one before they
// attach the control. A value is seeded before attaching, because attaching is when the control
// reads its entry. Write counts are compared as well as values, so an unwanted write of an
// unchanged value still shows.
const int kReflectedSelChange = MakeCmdCode(CBN_SELCHANGE, WM_REFLECT_BASE + WM_COMMAND);

// Notes each ID and code pair in order and answers with a preset result, where 0 means not
// handled. A test can so tell the parent's answer from the control's own.
class RecordingParent : public CWnd {
public:
    int OnCmdMsg(unsigned int nID, int nCode, void*, AFX_CMDHANDLERINFO*) override {
        offered.emplace_back(nID, nCode);
        return result;
    }
    std::vector<std::pair<unsigned int, int>> offered;
    int result = 0;
};

class PortComboTest : public ::testing::Test {
protected:
    PortComboTest() { app.SetProfileStore(&store); }
    // The default -99 is neither an index nor CB_ERR, so a missing entry cannot be mistaken for a
    // stored -1.
    int Stored(int id) {
        return store.GetInt("PortNum", "CPortComboBox" + std::to_string(id), -99);
    }
    CWinApp app;
    platform::MemoryProfileStore store;
    RecordingParent parent;
};

TEST_F(PortComboTest, attaching_fills_the_list_and_restores_the_stored_choice) {
    struct Case {
        const char* what;
        bool stored;
        int value;
        int selected;
    };
    // Ten items give the indices 0 to 9, so 9 is the last that can be restored and 10 the first
    // that cannot. Only a missing entry falls back to 0; an entry that fits no item leaves nothing
    // selected.
    for (const Case& c : {Case{"first use", false, 0, 0}, Case{"stored 3", true, 3, 3},
                          Case{"stored 9", true, 9, 9}, Case{"stored 10", true, 10, CB_ERR},
                          Case{"stored -1", true, -1, CB_ERR}}) {
        platform::MemoryProfileStore fresh;
        if (c.stored) fresh.WriteInt("PortNum", "CPortComboBox1001", c.value);
        // Counted after the seeding write, which would otherwise look like a write made by
        // attaching.
        const int writesBefore = fresh.WriteCount();
        app.SetProfileStore(&fresh);
        CPortComboBox combo;
        combo.SubclassDlgItem(1001, &parent);
        ASSERT_EQ(combo.GetCount(), 10) << c.what;
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(combo.GetLBText(i), "COM" + std::to_string(i + 1) + ":");
            EXPECT_EQ(combo.GetItemData(i), i);
        }
        EXPECT_EQ(combo.GetCurr(), c.selected) << c.what;
        EXPECT_EQ(combo.GetCurSel(), c.selected) << c.what;
        EXPECT_EQ(fresh.WriteCount(), writesBefore) << c.what << ": attaching writes nothing";
        // On first use the fallback choice 0 is shown but must not create an entry.
        EXPECT_EQ(fresh.Has("PortNum", "CPortComboBox1001"), c.stored) << c.what;
    }
}

TEST_F(PortComboTest, items_held_before_attaching_are_removed) {
    CPortComboBox combo;
    combo.AddString("stale");
    combo.SetItemData(0, 77);
    combo.SetCurSel(0);
    combo.SubclassDlgItem(1001, &parent);
    // Ten, not eleven: the list is replaced, not added to. The item data 77 must go too, since
    // index 0 now stands for COM1: with data 0.
    EXPECT_EQ(combo.GetCount(), 10);
    EXPECT_EQ(combo.GetLBText(0), "COM1:");
    EXPECT_EQ(combo.GetItemData(0), 0);
}

TEST_F(PortComboTest, a_user_pick_is_stored_at_once_and_offered_to_the_parent) {
    CPortComboBox combo;
    combo.SubclassDlgItem(1001, &parent);
    combo.SelectByUser(2);  // COM3:
    EXPECT_EQ(combo.GetCurr(), 2);
    EXPECT_EQ(Stored(1001), 2);
    // A single write shows that the pick is stored once and that attaching added none.
    EXPECT_EQ(store.WriteCount(), 1);
    // The reflected notification, control ID 0, reached the parent after the control.
    ASSERT_EQ(parent.offered.size(), 1u);
    EXPECT_EQ(parent.offered[0].first, 0u);
    // The high word is 0xBC00 + 0x0111 = 0xBD11 and the low word is CBN_SELCHANGE, 1. As an int
    // the code is negative, hence the cast.
    EXPECT_EQ(static_cast<unsigned int>(parent.offered[0].second), 0xBD110001u);
}

TEST_F(PortComboTest, selections_made_by_the_program_write_nothing) {
    store.WriteInt("PortNum", "CPortComboBox1001", 4);
    const int writes = store.WriteCount();
    CPortComboBox combo;
    combo.SubclassDlgItem(1001, &parent);
    // 7 differs from the stored 4, so the 4 read after Restore can only have come from the
    // profile.
    combo.SetCurSel(7);
    combo.Restore();
    EXPECT_EQ(combo.GetCurr(), 4);
    EXPECT_EQ(store.WriteCount(), writes);
    EXPECT_TRUE(parent.offered.empty());
}

TEST_F(PortComboTest, two_controls_keep_separate_entries) {
    store.WriteInt("PortNum", "CPortComboBox1001", 4);
    store.WriteInt("PortNum", "CPortComboBox1002", 7);
    CPortComboBox first, second;
    first.SubclassDlgItem(1001, &parent);
    second.SubclassDlgItem(1002, &parent);
    EXPECT_EQ(first.GetCurr(), 4);
    EXPECT_EQ(second.GetCurr(), 7);
    // The control ID is part of the entry name, so this pick rewrites the entry of 1002 and leaves
    // the 4 of 1001 alone.
    second.SelectByUser(0);
    EXPECT_EQ(Stored(1001), 4);
    EXPECT_EQ(Stored(1002), 0);
}

TEST_F(PortComboTest, store_without_a_selection_writes_minus_one_and_restores_none) {
    {
        CPortComboBox combo;
        combo.SubclassDlgItem(1001, &parent);
        combo.SetCurSel(CB_ERR);
        combo.Store();
        // -1 rather than -99 proves that an entry was written. The second control then has to show
        // no selection instead of the first-use choice 0.
        EXPECT_EQ(Stored(1001), -1);
    }
    CPortComboBox again;
    again.SubclassDlgItem(1001, &parent);
    EXPECT_EQ(again.GetCurr(), CB_ERR);
}

TEST_F(PortComboTest, command_routing_returns_the_controls_own_result) {
    struct Case {
        const char* what;
        bool withParent;
        int parentResult;
        int code;
        // Serves twice: as the expected return value and as the sign that index 5 was stored.
        int handled;
    };
    // Built like the reflected selection change, so only the notification in the low word tells
    // them apart.
    const int kDropDown = MakeCmdCode(7, WM_REFLECT_BASE + WM_COMMAND);
    for (const Case& c : {Case{"own change, parent declines", true, 0, kReflectedSelChange, 1},
                          Case{"other code, parent handles", true, 1, kDropDown, 0},
                          Case{"own change, no parent", false, 0, kReflectedSelChange, 1},
                          Case{"other code, no parent", false, 0, kDropDown, 0}}) {
        platform::MemoryProfileStore fresh;
        app.SetProfileStore(&fresh);
        RecordingParent owner;
        owner.result = c.parentResult;
        CPortComboBox combo;
        combo.SubclassDlgItem(1001, c.withParent ? &owner : nullptr);
        combo.SetCurSel(5);
        EXPECT_EQ(combo.OnCmdMsg(0, c.code, nullptr, nullptr), c.handled) << c.what;
        // The parent is offered the code once even when the control handles it, yet its answer
        // never changes the return value checked above.
        EXPECT_EQ(owner.offered.size(), c.withParent ? 1u : 0u) << c.what;
        EXPECT_EQ(fresh.GetInt("PortNum", "CPortComboBox1001", -99), c.handled ? 5 : -99) << c.what;
    }
}

TEST_F(PortComboTest, run_time_class_record_names_the_class_and_its_base) {
    CPortComboBox combo;
    const CRuntimeClass* cls = combo.GetRuntimeClass();
    EXPECT_EQ(cls, CPortComboBox::GetThisClass());
    EXPECT_STREQ(cls->m_lpszClassName, "CPortComboBox");
    EXPECT_EQ(cls->m_pBaseClass, CComboBox::GetThisClass());
    EXPECT_EQ(cls->m_wSchema, 0xFFFFu);
    // With no create function the class cannot be instantiated through its run-time record.
    EXPECT_EQ(cls->m_pfnCreateObject, nullptr);
    EXPECT_TRUE(combo.IsKindOf(CWnd::GetThisClass()));
    EXPECT_FALSE(parent.IsKindOf(CComboBox::GetThisClass()));
}

// A plain TEST without the fixture, because the fixture's CWinApp member would make AfxGetApp()
// non-null.
TEST(port_combo_test, without_an_application_object_com1_is_chosen_and_nothing_stored) {
    ASSERT_EQ(AfxGetApp(), nullptr);
    CPortComboBox combo;
    combo.SubclassDlgItem(1001, nullptr);
    EXPECT_EQ(combo.GetCurr(), 0);
    combo.SelectByUser(3);
    EXPECT_EQ(combo.GetCurr(), 3);
}

}  // namespace
