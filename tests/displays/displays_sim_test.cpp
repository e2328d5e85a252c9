// The display logic against the simulated logger over its USB socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "devices/display_requests.h"
#include "display_sim.h"
#include "displays/error_table.h"
#include "displays/logbook.h"
#include "displays/power.h"

namespace {

using Status = tav::LogbookReadResult::Status;

// Gathers each entry's code in list order, so a whole reading or sort result can be compared as
// one vector of numbers.
std::vector<uint16_t> codes(const std::vector<tav::LogEntry>& v) {
    std::vector<uint16_t> out;
    for (const auto& e : v) out.push_back(e.code);
    return out;
}

// Runs against the default simulated logger: its flash blocks and EEPROM slots give 13 entries in
// device order, and the same reading is then sorted, turned into rows, cleared and read again.
TEST(LogbookSim, ReadsFlashBlocksAndEepromSkippingEmptyAndErasedBlocks) {
    tavtest::DisplaySim s;
    ASSERT_TRUE(s.connected);
    // The error text is streamed only when the status check fails, so a failed reading shows its
    // reason in the test log.
    auto r = tav::ReadLogbook(s.link, &s.ui);
    ASSERT_EQ(r.status, Status::Ok) << r.error;
    // Block 1 is empty, block 2 starts erased (its entry "No Power" is not read), block 3
    // holds an entry without a date; the EEPROM has one erased slot.
    EXPECT_EQ(codes(r.entries),
              (std::vector<uint16_t>{224, 4, 160, 182, 31, 4, 161, 166, 1, 4, 31, 22, 226}));
    // A reading that succeeds opens no message box.
    EXPECT_TRUE(s.ui.messages().empty());
    // The requests as the device saw them: the flash area (mode 4, a second byte 0), blocks of
    // exactly one page read two pages apart, then the EEPROM area (mode 0) and its bytes.
    std::vector<std::string> seen;
    // Only the area query (0xEC) and the two read commands (0x21 flash, 0x05 EEPROM) are kept, so
    // other frames on the link do not change the expected list.
    for (const auto& f : s.logger->requests()) {
        if (f.cmd == 0xEC || f.cmd == 0x21 || f.cmd == 0x05) seen.push_back(tavsim::toHex(f.data));
    }
    // Each flash read is a 24-bit address and a length byte one below the count: "01 02 00 FF"
    // reads 0x100 bytes from 0x010200. The four reads step by 0x200 bytes while reading only
    // 0x100.
    EXPECT_EQ(seen, (std::vector<std::string>{"04 00", "01 00 00 FF", "01 02 00 FF", "01 04 00 FF",
                                              "01 06 00 FF", "00", "04 00 8F"}));
    // With true the sort is newest first. Entry 1 has month 0 and counts as undated, so it moves
    // to the end instead of sorting by its date.
    tav::SortLogbook(r.entries, true);
    EXPECT_EQ(codes(r.entries),
              (std::vector<uint16_t>{226, 22, 31, 4, 166, 161, 4, 31, 182, 160, 4, 224, 1}));
    // The rows follow the sorted list: row 0 is code 226, whose data bytes 0x0F 0xA0 make 4000 mV,
    // and row 1 is code 22 with two signed temperatures.
    const auto rows = tav::LogbookRows(r.entries);
    EXPECT_EQ(rows[0].data, "4000mV");
    EXPECT_EQ(rows[1].data, "Akku=-5°C, Regler=2°C");
    EXPECT_EQ(rows[8].data, "HDD [517]");
    EXPECT_EQ(rows[9].data, "AUTO_START_TIMER 0x1E");
    // The undated entry still shows its stored day, month and year; the date column does not check
    // it.
    EXPECT_EQ(rows[12].date, "05.00.2010");

    // Clearing empties both areas; a second reading starts from nothing.
    ASSERT_TRUE(tav::ClearLogbookInDevice(s.link));
    // After clearing, a second reading still reports Ok. An empty logbook is a normal result, not
    // a failure.
    r = tav::ReadLogbook(s.link, &s.ui);
    ASSERT_EQ(r.status, Status::Ok);
    EXPECT_TRUE(r.entries.empty());
}

// This scenario has only an EEPROM area of two 20-byte slots and no flash area. Both entries come
// back in slot order; entry 1 has no time and is not dropped.
TEST(LogbookSim, WithoutAFlashAreaTheEepromsSecondCountApplies) {
    tavtest::DisplaySim s(R"({"name": "ee", "kind": "logger", "firstAddress": "0x7E",
      "controllers": [{"address": "0x7E", "logbook": {"eeprom": {"address": 256, "slot": 20,
      "slots": 2, "entries": [{"code": 1}, {"code": 2, "time": "2010-01-01 00:00:00"}]}}}]})");
    ASSERT_TRUE(s.connected);
    const auto r = tav::ReadLogbook(s.link, &s.ui);
    ASSERT_EQ(r.status, Status::Ok) << r.error;
    EXPECT_EQ(codes(r.entries), (std::vector<uint16_t>{1, 2}));
}

// A default-built Link has no USB connection. The reading stops with NoUsb and shows exactly one
// message, with the Stop icon.
TEST(LogbookSim, NoUsbAndNoAnswerEndTheReadingWithoutEntries) {
    tav::ScriptedUi ui;
    tav::Link serialLink;
    const auto r = tav::ReadLogbook(serialLink, &ui);
    EXPECT_EQ(r.status, Status::NoUsb);
    ASSERT_EQ(ui.messages().size(), 1u);
    EXPECT_EQ(ui.messages()[0].text, "No USB");
    EXPECT_EQ(ui.messages()[0].icon, tav::Icon::Stop);

    // A destination nobody answers: no frame comes back.
    tavtest::DisplaySim s;
    // 0x55 is a destination the simulated logger does not answer, so the area query gets no frame
    // back.
    s.usb->m_DefaultDestination = 0x55;
    EXPECT_EQ(tav::ReadLogbook(s.link, &s.ui).status, Status::NoAnswer);
}

// Area answers that describe no readable area end the reading with the reason: no read of
// the area it describes, no message box, no entries. The widest area the answer's 16-bit
// words can describe stays far inside the 24-bit flash addresses and is read to its end.
TEST(LogbookSim, MalformedAreaAnswersEndTheReadingWithTheReason) {
    // One row per fault the scenario can inject into the area answer: the expected status, a piece
    // of the error text, and the read command that must stay unsent.
    struct Case {
        const char* fault;
        Status status;
        const char* reason;
        uint8_t unreadCmd;  // the area's read command, never sent
    };
    const Case cases[] = {
        {"endBeforeStart", Status::BadArea, "ends (0x8000) before it starts (0x8200)", 0x21},
        {"slotTooSmall", Status::BadArea, "flash slot size 17 is below the 18 bytes", 0x21},
        {"eepromSlotTooSmall", Status::BadArea, "EEPROM slot size 17 is below the 18", 0x05},
        {"eepromPastEnd", Status::BadArea, "reaches past address 0xFFFF", 0x05},
        {"widest", Status::Ok, "", 0},
    };
    // Every case uses the same healthy flash and EEPROM areas and only changes the "fault" field,
    // so any difference in the result comes from the injected fault alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        tavtest::DisplaySim s(std::string(R"({"name": "bad", "kind": "logger",
          "firstAddress": "0x7E", "controllers": [{"address": "0x7E", "logbook": {
          "flash": {"firstWord": "0x8000", "blocks": 2, "entriesPerBlock": 8, "slot": 32,
                    "entries": [{"code": 1}]},
          "eeprom": {"address": 256, "slot": 20, "slots": 1, "entries": [{"code": 2}]},
          "fault": ")") + c.fault +
                              R"("}}]})");
        ASSERT_TRUE(s.connected);
        const auto r = tav::ReadLogbook(s.link, &s.ui);
        EXPECT_EQ(r.status, c.status) << r.error;
        // The widest case expects an empty reason. find("") returns 0, so that check passes
        // whatever the error text says.
        EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
        EXPECT_TRUE(s.ui.messages().empty());
        size_t flashReads = 0;
        uint32_t highest = 0;
        // Every request is checked against the refused area's command. For the widest case that
        // command is 0, so any frame with command 0 would also fail here.
        for (const auto& f : s.logger->requests()) {
            EXPECT_NE(f.cmd, c.unreadCmd) << "read an area it refused";
            if (f.cmd != 0x21) continue;
            ++flashReads;
            // The read's start address comes from the first three data bytes, most significant
            // byte first. Adding the length byte plus one gives the end of the read, one past its
            // last byte.
            const uint32_t at = uint32_t(f.at(0)) << 16 | uint32_t(f.at(1)) << 8 | f.at(2);
            highest = std::max(highest, at + f.at(3) + 1);
        }
        // A refused area must also leave the entry list empty.
        if (c.status != Status::Ok) {
            EXPECT_TRUE(r.entries.empty());
            continue;
        }
        // Words 0 … 0xFFFF in one-page blocks: 511 blocks, the last one ending below 128 KiB.
        EXPECT_EQ(flashReads, 511u);
        // 0x20000 bytes is 128 KiB, the range 16-bit word addresses can reach. The last read stays
        // inside it.
        EXPECT_LE(highest, 0x20000u);
        // It covers the real area, whose first entry lies at a block start.
        EXPECT_EQ(codes(r.entries), (std::vector<uint16_t>{1, 2}));
    }
}

// Reading the error table twice gives the same three records, so a read leaves the device's table
// as it was. Only the delete empties it, and a read of the empty table still reports ok().
TEST(ErrorTableSim, ReadsWhatTheDeviceHoldsTwiceAndDeletes) {
    tavtest::DisplaySim s;
    ASSERT_TRUE(s.connected);
    for (int round = 0; round < 2; ++round) {
        const auto r = tav::ReadErrorTable(s.link, &s.ui, true);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r.records.size(), 3u);
        EXPECT_EQ(r.records[0].code, 0x0103);
        EXPECT_EQ(r.records[0].count, 3);
        EXPECT_EQ(r.records[0].id, 1);
        // A stamp is printed as day.month.year [hour:minute]. Seconds are not shown.
        EXPECT_EQ(tav::ErrorStampText(r.records[0].first), "03.11.2009 [07:05]");
        EXPECT_EQ(r.records[2].count, 17);
        EXPECT_TRUE(r.note.empty());
    }
    ASSERT_TRUE(tav::DeleteErrorTableInDevice(s.link));
    // The simulated device's own error count at 0x7E is zero, which confirms the delete reached
    // the logger itself.
    EXPECT_EQ(s.logger->errorCount(0x7E), 0u);
    const auto r = tav::ReadErrorTable(s.link, &s.ui, true);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.records.empty());
}

// The device reports 120 errors with codes 1000 to 1119. The result keeps only the first 99, up to
// code 1098, but reportedCount and the note still give 120.
TEST(ErrorTableSim, MoreThanNinetyNineErrorsGiveTheFirstNinetyNineAndANote) {
    std::string errors;
    for (int i = 0; i < 120; ++i)
        errors += (i ? "," : "") + std::string(R"({"code": )") + std::to_string(1000 + i) + "}";
    tavtest::DisplaySim s(R"({"name": "many", "kind": "logger", "firstAddress": "0x7E",
      "controllers": [{"address": "0x7E", "errors": [)" +
                          errors + "]}]}");
    const auto r = tav::ReadErrorTable(s.link, &s.ui, true);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.reportedCount, 120u);
    ASSERT_EQ(r.records.size(), 99u);
    EXPECT_EQ(r.records[98].code, 1098);
    EXPECT_NE(r.note.find("120"), std::string::npos);
}

// A second Write while the first request is still waiting is refused. The one poll that follows
// sends only the first time.
TEST(ClockSim, WritingTwiceBeforeAPollWritesOnlyTheFirstValue) {
    tavtest::DisplaySim s;
    tav::DisplayRequests req;
    tav::ClockPage page(req);
    // SystemTime fields run year, month, day of week, day, hour, minute, second, millisecond. So
    // 15 is the day and 3 the weekday; the checks below confirm this.
    const tav::SystemTime first{2011, 6, 3, 15, 12, 0, 0, 0};
    const tav::SystemTime second{2012, 7, 4, 16, 13, 30, 0, 0};
    EXPECT_TRUE(page.Write(first));
    EXPECT_EQ(page.writeStatus(), "Schreibe Zeit! Bitte Warten...");
    EXPECT_FALSE(page.Write(second));
    // The third argument says the link is USB; with false the request is only cleared.
    tav::ServeClockRequests(s.link, req, true, &s.ui);
    ASSERT_EQ(s.logger->clockSets().size(), 1u);
    const auto set = s.logger->clockSets()[0];
    EXPECT_EQ(set.year, 2011);
    EXPECT_EQ(set.month, 6);
    EXPECT_EQ(set.day, 15);
    EXPECT_EQ(set.hour, 12);
    // Serving the request resets it to zero, so the page can post a new one.
    EXPECT_EQ(req.m_ClockWriteRequest.load(), 0u);
    // Only the page's next Tick clears the waiting text; the poll does not touch it.
    page.Tick();
    EXPECT_EQ(page.writeStatus(), "");
    EXPECT_TRUE(s.ui.messages().empty());
}

TEST(ClockSim, PcClockAtTheLastSecondOfTheYear) {
    tavtest::DisplaySim s;
    tav::DisplayRequests req;
    tav::ClockPage page(req);
    // std::tm counts years from 1900 and months from 0, so tm_year 110 and tm_mon 11 stand for
    // December 2010.
    std::tm t{};
    t.tm_year = 110, t.tm_mon = 11, t.tm_mday = 31, t.tm_hour = 23, t.tm_min = 59;
    t.tm_sec = 59, t.tm_wday = 5;
    ASSERT_TRUE(page.WritePcClock(t));
    // The converted time keeps the weekday from tm_wday and puts it third, before the day.
    EXPECT_EQ(page.controls(), (tav::SystemTime{2010, 12, 5, 31, 23, 59, 59, 0}));
    tav::ServeClockRequests(s.link, req, true, &s.ui);
    ASSERT_EQ(s.logger->clockSets().size(), 1u);
    const auto set = s.logger->clockSets()[0];
    EXPECT_EQ(set.year, 2010);
    EXPECT_EQ(set.month, 12);
    EXPECT_EQ(set.day, 31);
    EXPECT_EQ(set.hour, 23);
    EXPECT_EQ(set.second, 59);
    EXPECT_EQ(set.dayOfWeek, 5);
}

// Show posts a read request. A serial poll drops it unanswered and the text keeps waiting. After
// Read posts a new request, a USB poll fills the controls with the simulated clock.
TEST(ClockSim, ReadServedOnUsbOnlyAndTheTimerShowsIt) {
    tavtest::DisplaySim s;
    tav::DisplayRequests req;
    tav::ClockPage page(req);
    page.Show();
    EXPECT_EQ(page.readStatus(), "Lese Zeit! Bitte Warten...");
    // A serial connection only clears the request.
    tav::ServeClockRequests(s.link, req, false, &s.ui);
    EXPECT_EQ(req.m_ClockReadRequest.load(), 0u);
    page.Tick();
    EXPECT_EQ(page.readStatus(), "Lese Zeit! Bitte Warten...");
    page.Read();
    tav::ServeClockRequests(s.link, req, true, &s.ui);
    page.Tick();
    EXPECT_EQ(page.readStatus(), "");
    const auto c = page.controls();
    EXPECT_EQ(c.year, 2026);
    EXPECT_EQ(c.month, 3);
    EXPECT_EQ(c.day, 14);
    EXPECT_EQ(c.hour, 10);
    EXPECT_EQ(c.dayOfWeek, 6);
}

// The write goes to an address nobody answers. The request is still cleared, so it is not retried
// on every poll, and the user sees "Error in write time".
TEST(ClockSim, AFailedWriteSaysSoAndClearsTheRequest) {
    tavtest::DisplaySim s;
    s.usb->m_DefaultDestination = 0x55;
    tav::DisplayRequests req;
    tav::ClockPage page(req);
    ASSERT_TRUE(page.Write({2011, 6, 3, 15, 12, 0, 0, 0}));
    tav::ServeClockRequests(s.link, req, true, &s.ui);
    EXPECT_EQ(req.m_ClockWriteRequest.load(), 0u);
    const auto msgs = s.ui.messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().text, "Error in write time");
}

// The first tick posts the page's address as the request and returns nothing yet. The poll
// measures and resets the request to nullptr, and the next tick hands over one record.
TEST(BatterySim, TheTimerAsksThePollMeasuresAndTheCurveFalls) {
    tavtest::DisplaySim s;
    tav::DisplayRequests req;
    int page = 0;
    EXPECT_TRUE(tav::BatteryTick(req, &page).empty());
    EXPECT_EQ(req.m_BatteryRequest.load(), &page);
    tav::ServeBatteryRequest(s.link, req);
    EXPECT_EQ(req.m_BatteryRequest.load(), nullptr);
    auto got = tav::BatteryTick(req, &page);
    ASSERT_EQ(got.size(), 1u);
    // The battery values are checked with a tolerance; the other four must match exactly.
    EXPECT_NEAR(got[0].batteryMv, 12600, 12);
    EXPECT_EQ(got[0].powerBoardMv, 11950);
    EXPECT_EQ(got[0].usbMv, 5010);
    EXPECT_NEAR(got[0].batteryMa, -240, 9);
    EXPECT_EQ(got[0].powerBoardMa, 310);
    EXPECT_EQ(got[0].usbMa, 85);

    // This moves the simulated clock forward 3500 s without waiting in real time, so the discharge
    // curve has moved on to a lower voltage.
    s.clock.sleepMs(3500 * 1000);  // past the knee, near the end of the charge
    tav::ServeBatteryRequest(s.link, req);
    got = tav::BatteryTick(req, &page);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LT(got[0].batteryMv, 11500);
    EXPECT_GT(got[0].batteryMv, 10800 - 12);
}

// When the measurement gets no answer, a default-constructed record is still queued. The page gets
// one row of zeros instead of none.
TEST(BatterySim, AMeasurementThatFailsIsQueuedAsZeros) {
    tavtest::DisplaySim s;
    s.usb->m_DefaultDestination = 0x55;
    tav::DisplayRequests req;
    int page = 0;
    tav::BatteryTick(req, &page);
    tav::ServeBatteryRequest(s.link, req);
    const auto got = tav::BatteryTick(req, &page);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], tav::BatteryRecord{});
}

TEST(RecordSim, StartTriggerStop) {
    tavtest::DisplaySim s;
    // The lambda tells the page whether a logger is connected. With true the page talks to the
    // simulated logger over the link.
    tav::RecordPage page(s.link, [] { return true; });
    ASSERT_TRUE(page.Refresh());
    EXPECT_EQ(page.recordNumberText(), "12");
    EXPECT_EQ(page.buttonText(), "Start");
    EXPECT_FALSE(page.triggerEnabled());
    ASSERT_TRUE(page.StartStop());
    EXPECT_TRUE(s.logger->recording());
    EXPECT_EQ(page.buttonText(), "Stop");
    s.clock.sleepMs(5000);
    // The trigger point is given in whole seconds since the start: 5000 simulated ms show as "5".
    ASSERT_TRUE(page.Trigger());
    EXPECT_EQ(page.triggerPointText(), "5");
    ASSERT_TRUE(page.StartStop());
    EXPECT_FALSE(s.logger->recording());
    // Stopping moves the record number on by one, from 12 to 13, and resets the trigger point to
    // "0". The refresh that follows confirms the device holds 13 too.
    EXPECT_EQ(page.recordNumberText(), "13");
    EXPECT_EQ(page.triggerPointText(), "0");
    ASSERT_TRUE(page.Refresh());
    EXPECT_EQ(s.logger->recordNumber(), 13);

    // When the lambda says no logger is connected, StartStop fails and the page shows the status
    // text.
    tav::RecordPage gone(s.link, [] { return false; });
    EXPECT_FALSE(gone.StartStop());
    EXPECT_EQ(gone.statusText(), "No Datenlogger is connected");
}

}  // namespace

// Two pages reading one logger at the same time (the logbook beside the error table) each get
// their own answers: one request with its answer at a time on the link.
TEST(DisplaysSim, TwoReadingsAtOnceOnOneLinkEachGetTheirOwnAnswers) {
    // Each round runs the logbook in a second thread while the main thread reads the error table
    // on the same link. Both must come back whole: 13 entries and 3 records.
    tavtest::DisplaySim s;
    ASSERT_TRUE(s.connected);
    for (int round = 0; round < 3; ++round) {
        tav::LogbookReadResult logbook;
        // The lambda writes logbook by reference. The main thread reads it only after join.
        std::thread other([&] { logbook = tav::ReadLogbook(s.link, &s.ui); });
        const auto errors = tav::ReadErrorTable(s.link, &s.ui, true);
        other.join();
        EXPECT_TRUE(errors.ok()) << round;
        EXPECT_EQ(errors.records.size(), 3u) << round;
        EXPECT_EQ(logbook.status, Status::Ok) << round << " " << logbook.error;
        EXPECT_EQ(logbook.entries.size(), 13u) << round;
    }
}
