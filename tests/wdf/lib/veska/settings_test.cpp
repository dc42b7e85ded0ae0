// The driver settings dialog on a page's record, and what the page then writes.
#include "fake_telvo.h"
#include "page_fixture.h"
#include "resource.h"

namespace {

// Drives the driver settings dialog as a person would and checks the record it edits. run()
// registers the person's actions, opens the dialog with the address of c_ as its init parameter
// and returns the dialog's result, 0 for OK and -1 for cancel. OK writes the controls back into
// c_, and cancel leaves it alone. The last test opens the same dialog from a device page and shows
// that its values reach the registry only when the page is applied.
class Settings : public veska_test::Provider {
protected:
    // Runs the dialog on the record with `person` acting in it; gives the dialog's result.
    INT_PTR run(const std::function<void(HWND)> &person) {
        sim::ui::on_modal_dialog(person);
        return DialogBoxParamA(g_veska.module, MAKEINTRESOURCEA(IDD_DRIVER_SETTINGS), nullptr, DriverSettingsDlgProc,
                               reinterpret_cast<LPARAM>(&c_));
    }
    // A driver that offers everything these tests use except the transmit-inhibit time: capability
    // bit 0x04000000 is clear in 0x780000A0. In smart_suspend, bit 0 belongs to the Smart Suspend
    // box and bit 1 to idle detection, so 3 ticks both.
    DevicePageContext c_ = [] {
        DevicePageContext c{};
        c.driver_version = 0x4201;
        c.dev_capabilities = 0x780000A0;
        c.trace_mask = 0x80000023;
        c.low_latency_timer = 10000;
        c.system_thread_prio = 20;
        c.smart_suspend = 3;
        return c;
    }();
};

// Nineteen boxes for the nineteen trace bits 0, 1, 3, 5 and 17 to 31. The ids do not follow one
// run of bits: 1100 is bit 31, 1114 is bit 17 and 1117 is bit 3.
constexpr int kTraceBoxes[] = {1100, 1101, 1102, 1103, 1104, 1105, 1106, 1107, 1108, 1109,
                               1110, 1111, 1112, 1113, 1114, 1115, 1116, 1117, 1118};

TEST_F(Settings, ShowsTheRecordsSettings) {
    // The resolutions are in units of 100 ns and the dialog shows microseconds, so 156250 appears
    // as 15625 and 5000 as 500.
    sim::win32::set_timer_resolution(156250, 5000, 156250);
    run([](HWND d) {
        // The mask 0x80000023 has bits 31, 5, 1 and 0 set, which gives the four ticked boxes.
        for (int id : kTraceBoxes) {
            EXPECT_TRUE(sim::ui::enabled(d, id));
            EXPECT_EQ(sim::ui::checked(d, id), id == 1100 || id == 1115 || id == 1116 || id == 1118) << id;
        }
        EXPECT_EQ(sim::ui::text(d, IDC_TIMER_MIN), "15625");
        EXPECT_EQ(sim::ui::text(d, IDC_TIMER_MAX), "500");
        EXPECT_EQ(sim::ui::text(d, IDC_TIMER_ACT), "15625");
        EXPECT_TRUE(sim::ui::enabled(d, IDC_LOW_LATENCY));
        EXPECT_TRUE(sim::ui::checked(d, IDC_LOW_LATENCY));
        EXPECT_TRUE(sim::ui::enabled(d, IDC_THREAD_PRIORITY));
        EXPECT_EQ(sim::ui::text(d, IDC_THREAD_PRIORITY), "20");
        auto updown = sim::ui::updown_of(d, IDC_THREAD_PRIORITY);
        ASSERT_TRUE(updown);
        EXPECT_EQ(updown->upper, 31);
        EXPECT_EQ(updown->lower, 0);
        EXPECT_TRUE(sim::ui::checked(d, IDC_SMART_SUSPEND));
        EXPECT_TRUE(sim::ui::checked(d, IDC_IDLE_DETECTION));
        EXPECT_FALSE(sim::ui::enabled(d, IDC_TX_INHIBIT));
        EXPECT_EQ(sim::ui::text(d, IDC_TX_INHIBIT), "n/a");
        // Colours: the bits that work in a release driver in green, the resolution in blue.
        for (int id : {1115, 1116, 1117, 1118}) EXPECT_EQ(sim::ui::control_colors(d, id).text, 0x008000u);
        // A COLORREF keeps blue in its high byte, 0x00BBGGRR, so 0xFF0000 is blue and not red.
        for (int id : {1119, 1121, 1122}) EXPECT_EQ(sim::ui::control_colors(d, id).text, 0xFF0000u);
        EXPECT_EQ(sim::ui::control_colors(d, 1100).text, GetSysColor(COLOR_WINDOWTEXT));
        EXPECT_TRUE(sim::ui::is_stock(sim::ui::control_colors(d, IDC_TRACE_GROUP).brush, NULL_BRUSH));
        EXPECT_EQ(sim::ui::dialog_colors(d).brush, g_veska.background_brush);
        // Only the trace group has a tooltip.
        auto tip = sim::ui::hover(d, IDC_TRACE_GROUP);
        ASSERT_TRUE(tip);
        EXPECT_EQ(tip->title, "Debug Trace Messages");
        EXPECT_FALSE(sim::ui::hover(d, IDC_LOW_LATENCY));
        EXPECT_FALSE(sim::ui::hover(d, IDOK));
    });
}

TEST_F(Settings, OkStoresTheEditedValuesInTheRecord) {
    EXPECT_EQ(run([](HWND d) {
                  sim::ui::click(d, 1100);  // Errors off
                  sim::ui::click(d, 1117);  // Statistic on
                  sim::ui::click(d, 1114);  // Baudrate on
                  sim::ui::click(d, IDC_LOW_LATENCY);
                  sim::ui::click(d, IDC_SMART_SUSPEND);
                  sim::ui::type(d, IDC_THREAD_PRIORITY, "31");
                  sim::ui::click(d, IDOK);
              }),
              0);
    // From 0x80000023, unticking 1100 removes bit 31, while 1117 adds bit 3 and 1114 adds bit 17:
    // 0x00020000 + 0x2B.
    EXPECT_EQ(c_.trace_mask, 0x0002002Bu);
    EXPECT_EQ(c_.low_latency_timer, 0u);
    EXPECT_EQ(c_.system_thread_prio, 31u);
    // Smart Suspend was unticked, which clears bit 0 of 3 and keeps the idle-detection bit.
    EXPECT_EQ(c_.smart_suspend, 2u);
}

// A value out of range is replaced by 16, not clamped: 32 and 40 do not become 31. The text 0 must
// stay 0, which tells a real zero apart from text that cannot be read as a number.
TEST_F(Settings, PriorityOutsideZeroToThirtyOneOrNotANumberIsSixteen) {
    struct Case {
        const char *text;
        uint32_t stored;
    };
    for (const Case &k : {Case{"40", 16}, Case{"abc", 16}, Case{"", 16}, Case{"0", 0}, Case{"31", 31}, Case{"32", 16}}) {
        run([&](HWND d) {
            SetDlgItemTextA(d, IDC_THREAD_PRIORITY, k.text);
            sim::ui::click(d, IDOK);
        });
        EXPECT_EQ(c_.system_thread_prio, k.stored) << k.text;
    }
}

TEST_F(Settings, CancelLeavesTheRecordAsItWas) {
    // The whole record is copied first, because run() hands the dialog c_ itself and not a copy.
    const DevicePageContext before = c_;
    EXPECT_EQ(run([](HWND d) {
                  sim::ui::click(d, 1100);
                  sim::ui::click(d, IDC_LOW_LATENCY);
                  sim::ui::type(d, IDC_THREAD_PRIORITY, "3");
                  sim::ui::click(d, IDC_IDLE_DETECTION);
                  sim::ui::click(d, IDCANCEL);
              }),
              -1);
    EXPECT_EQ(c_.trace_mask, before.trace_mask);
    EXPECT_EQ(c_.low_latency_timer, before.low_latency_timer);
    EXPECT_EQ(c_.system_thread_prio, before.system_thread_prio);
    EXPECT_EQ(c_.smart_suspend, before.smart_suspend);
    // Left open, the dialog is cancelled as by the Escape key.
    EXPECT_EQ(run([](HWND) {}), -1);
}

TEST_F(Settings, AnOldDriverOffersNoTraceBoxesAndOkClearsTheirBits) {
    c_.driver_version = 0x2FFF;
    // All 32 bits start set, so what is left after OK shows the bits without a box: 0x0001FFD4 is
    // bits 2, 4 and 6 to 16. A disabled box counts as unticked, and its bit is cleared.
    c_.trace_mask = 0xFFFFFFFF;
    run([](HWND d) {
        for (int id : kTraceBoxes) EXPECT_FALSE(sim::ui::enabled(d, id));
        sim::ui::click(d, IDOK);
    });
    EXPECT_EQ(c_.trace_mask, 0x0001FFD4u);  // only the bits without a box are left
}

// The record still holds a timer of 10000, priority 20 and both suspend bits, yet OK stores what
// the disabled controls show: off, off, and 16 because n/a is not a number.
TEST_F(Settings, WhatTheDriverDoesNotOfferStaysDisabledAndReadsBackOff) {
    c_.dev_capabilities = 0;
    c_.tx_inhibit_time = 7;
    run([](HWND d) {
        EXPECT_FALSE(sim::ui::enabled(d, IDC_LOW_LATENCY));
        EXPECT_FALSE(sim::ui::enabled(d, IDC_THREAD_PRIORITY));
        EXPECT_EQ(sim::ui::text(d, IDC_THREAD_PRIORITY), "n/a");
        EXPECT_FALSE(sim::ui::enabled(d, IDC_SMART_SUSPEND));
        EXPECT_FALSE(sim::ui::enabled(d, IDC_IDLE_DETECTION));
        EXPECT_EQ(sim::ui::text(d, IDC_TX_INHIBIT), "n/a");
        sim::ui::click(d, IDOK);
    });
    EXPECT_EQ(c_.low_latency_timer, 0u);
    EXPECT_EQ(c_.system_thread_prio, 16u);
    EXPECT_EQ(c_.smart_suspend, 0u);

    // Offers only the transmit-inhibit time. The 7 set above is still in the record, so the OK
    // given while the field read n/a did not overwrite it.
    c_.dev_capabilities = 0x04000000;
    run([](HWND d) {
        EXPECT_TRUE(sim::ui::enabled(d, IDC_TX_INHIBIT));
        EXPECT_EQ(sim::ui::text(d, IDC_TX_INHIBIT), "7");
    });
}

// The driver does offer the priority here, but without the up-down control the field is treated as
// if it did not.
TEST_F(Settings, PriorityWithoutItsUpDownControlIsNa) {
    sim::ui::fail_create(UPDOWN_CLASSA);
    run([](HWND d) {
        EXPECT_EQ(sim::ui::text(d, IDC_THREAD_PRIORITY), "n/a");
        EXPECT_FALSE(sim::ui::enabled(d, IDC_THREAD_PRIORITY));
    });
}

// Covers two separate failures, each with its own debug message: first ntdll.dll cannot be loaded,
// then it loads but has no NtQueryTimerResolution.
TEST_F(Settings, TimerResolutionThatCannotBeAskedIsQuestionMarks) {
    sim::win32::withdraw_module("ntdll.dll");
    run([](HWND d) { EXPECT_EQ(sim::ui::text(d, IDC_TIMER_ACT), "???"); });
    EXPECT_EQ(sim::win32::debug_output(), (std::vector<std::string>{"Failed to load NTDLL.dll\n"}));
    // The output accumulates and is compared as a whole list, so the first message has to go
    // before the second run.
    sim::win32::clear_debug_output();
    sim::win32::provide_module("ntdll.dll", {});
    run([](HWND d) {
        EXPECT_EQ(sim::ui::text(d, IDC_TIMER_MIN), "???");
        EXPECT_EQ(sim::ui::text(d, IDC_TIMER_MAX), "???");
    });
    EXPECT_EQ(sim::win32::debug_output(),
              (std::vector<std::string>{"Failed to get address of 'NtQueryTimerResolution'\n"}));
}

class SettingsFromThePage : public veska_test::Page {};

TEST_F(SettingsFromThePage, TheDialogsOkReachesTheRegistryOnlyWithTheNextApply) {
    fake_telvo::reset();
    fake_telvo::provide();
    ASSERT_TRUE(open());
    sim::win32::queue_message_box_answer(IDOK);
    // Registered before the button is clicked, because the click runs the whole modal dialog
    // before it returns.
    sim::ui::on_modal_dialog([this](HWND d) {
        EXPECT_EQ(GetParent(d), page_);  // owned by the page
        sim::ui::click(d, 1117);
        sim::ui::click(d, IDC_LOW_LATENCY);
        sim::ui::type(d, IDC_THREAD_PRIORITY, "5");
        sim::ui::click(d, IDC_IDLE_DETECTION);
        sim::ui::click(d, IDOK);
    });
    sim::ui::click(page_, IDC_SETTINGS_BUTTON);
    // After the dialog's OK the values are only in the page's record; the priority must not be in
    // the registry yet.
    EXPECT_FALSE(dword(veska_test::kParameters, "SystemThreadPrio"));
    apply();
    // Only box 1117 was ticked, which is bit 3, or 0x8.
    EXPECT_EQ(dword(veska_test::kParameters, "TraceMask"), 0x8u);
    EXPECT_EQ(dword(veska_test::kParameters, "LowLatencyTimer"), 10000u);
    EXPECT_EQ(dword(veska_test::kParameters, "SystemThreadPrio"), 5u);
    // Idle detection alone is bit 1, or 2. This value is stored under the device's key, while the
    // other three go to the parameters key.
    EXPECT_EQ(dword(veska_test::kDeviceKey, "SmartSuspend"), 2u);
}

}  // namespace
