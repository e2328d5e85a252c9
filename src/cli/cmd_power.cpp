// tavctl clock, battery and record: the device dialog's clock, battery and recording pages.
#include <cstdio>
#include <memory>

#include "cli/command.h"
#include "cli/display_cli.h"
#include "common/strformat.h"
#include "displays/power.h"
#include "protocol/cmd_clock.h"
#include "protocol/online_csv.h"

namespace tav::cli {

namespace {

using nlohmann::json;

// ---- clock ------------------------------------------------------------------------------------

struct ClockOptions : DeviceOptions {
    // Set by --pc; runClockSet requires exactly one of pc and a non-empty time.
    bool pc = false;
    std::string time;
};

// Parses the local "YYYY-MM-DD hh:mm:ss" text from --time into a SystemTime. The trailing %c
// catches extra text: "…12:00:00" fills six fields, but "…12:00:00x" fills seven and is refused.
// Only the date goes through timegm; the clock fields are range-checked by hand.
SystemTime parseTime(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) !=
        6)
        throw UsageError("--time: expected \"YYYY-MM-DD hh:mm:ss\", got \"" + text + "\"");
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    // The check only needs the date, so the hour is a fixed midday value here and the entered h,
    // mi and s are set only after the check.
    t.tm_hour = 12;
    // A copy, because timegm rewrites the struct it normalises; t keeps the fields as entered.
    std::tm check = t;
    // timegm normalises an impossible date (31 April) into another one: compare to catch it.
    if (y < 2000 || y > 2255 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59 ||
        h < 0 || mi < 0 || s < 0 || timegm(&check) == -1 || check.tm_mday != d)
        throw UsageError("--time: " + text + " is no time the device can keep (2000 … 2255)");
    // The weekday comes from the normalised copy, since sscanf gives none and the device time
    // carries one.
    t.tm_wday = check.tm_wday;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return SystemTimeFromTm(t);
}

// Reads the device's date and time into a SystemTime. The last field is always 0. Throws Failure
// when the command gets no answer.
SystemTime readDeviceClock(Link& link) {
    CLG7_API_GetDateTime read;
    if (!read.Execute(link)) throw Failure("the device did not tell its time");
    const auto& d = read.m_Time;
    return {d.year, d.month, d.dayOfWeek, d.day, d.hour, d.minute, d.second, 0};
}

// Reads the device time first and the PC time right after it, so the two are taken as close
// together as possible. The sign of the drift is whatever ClockDriftSeconds returns for (device,
// pc).
int runClockGet(Context& ctx, const ClockOptions& o) {
    CliUi ui(ctx, o.yes, o.json);
    auto s = openDevice(o, ui, OpenOptions{.readConfig = false});
    const SystemTime device = readDeviceClock(deviceLink(*s));
    const SystemTime pc = pcTimeNow();
    const int64_t drift = ClockDriftSeconds(device, pc);
    if (o.json)
        printJson(ctx.out,
                  {{"device", isoText(device)}, {"pc", isoText(pc)}, {"drift_seconds", drift}});
    else
        ctx.out << "device " << isoText(device) << "\npc     " << isoText(pc) << "\ndrift  "
                << drift << " s\n";
    return kExitOk;
}

int runClockSet(Context& ctx, const ClockOptions& o) {
    // True when both options are given or neither is. With pc=true and time="x", true == true
    // throws; with pc=false and time="", false == false throws.
    if (o.pc == !o.time.empty()) throw UsageError("give either --pc or --time");
    // --time is parsed before the device is opened, so a bad text fails without any search.
    const SystemTime wanted = o.pc ? SystemTime{} : parseTime(o.time);
    CliUi ui(ctx, o.yes, o.json);
    auto s = openDevice(o, ui, OpenOptions{.readConfig = false});
    // The time is taken when the device is there, so that the search does not make it late.
    const SystemTime t = o.pc ? pcTimeNow() : wanted;
    // The time is converted to the device's date and time format. A failed write throws Failure,
    // and nothing is printed.
    CLG7_API_SetRTC set(ToDeviceDateTime(t));
    if (!set.Execute(deviceLink(*s))) throw Failure("Error in write time");
    if (o.json)
        printJson(ctx.out, {{"set", isoText(t)}});
    else
        ctx.out << "device clock set to " << isoText(t) << "\n";
    return kExitOk;
}

// ---- battery ----------------------------------------------------------------------------------

struct BatteryOptions : DeviceOptions {
    // Accepted range is 1 … 100000, checked in runBattery.
    int count = 1;
    double interval = 2.0;  // the battery page's timer
    // Target file for --csv. It cannot be combined with --json, and when it is set no table is
    // printed.
    std::string csv;
};

int runBattery(Context& ctx, const BatteryOptions& o) {
    if (o.count < 1 || o.count > 100000) throw UsageError("--count: must be 1 … 100000");
    // Written as !(interval >= 0) so that a NaN is refused too. A plain interval < 0 would let a
    // NaN through.
    if (!(o.interval >= 0) || o.interval > 3600)
        throw UsageError("--interval: must be 0 … 3600 seconds");
    if (o.json && !o.csv.empty()) throw UsageError("give either --json or --csv");
    // The CSV target is checked before the device search, so an unusable path fails early.
    if (!o.csv.empty()) checkOutputFile(o.csv, "--csv");
    CliUi ui(ctx, o.yes, o.json);
    auto s = openDevice(o, ui, OpenOptions{.readConfig = false});
    const auto samples =
        measureBattery(deviceLink(*s), o.count, static_cast<int64_t>(o.interval * 1000));
    // Runs after the measuring and before any output, so a Ctrl+C during the series leaves no CSV
    // file.
    throwIfInterrupted("nothing was written");
    if (!o.csv.empty()) {
        std::string error;
        if (!WriteCsvText(o.csv, batteryCsv(samples), &error)) throw Failure(error);
    }
    if (o.json) {
        printJson(ctx.out, batteryJson(samples));
    } else if (o.csv.empty()) {
        ctx.out << "Nr\tPowerBoard\tUSB\tAkku\n";
        for (size_t i = 0; i < samples.size(); ++i) {
            const auto row = MakeBatteryRow(i, samples[i]);
            ctx.out << row.nr << '\t' << row.powerBoard << '\t' << row.usb << '\t' << row.akku
                    << '\n';
        }
    }
    return kExitOk;
}

// ---- record -----------------------------------------------------------------------------------

struct RecordOptions : DeviceOptions {
    std::string action;
};

// Reports trigger_point as 0 whenever the logger is not recording, whatever value the state holds.
json recordJson(const RecordPage& page) {
    return {{"record_number", page.state().recordNumber},
            {"recording", page.state().recording},
            {"trigger_point", page.state().recording ? page.state().triggerPoint : 0}};
}

int runRecord(Context& ctx, const RecordOptions& o) {
    CliUi ui(ctx, o.yes, o.json);
    auto s = openDevice(o, ui, OpenOptions{.readConfig = false});
    RecordPage page(deviceLink(*s));
    // The status is read before any action, so that start and stop are compared with the real
    // state and trigger can check that the logger is recording.
    if (!page.Refresh()) throw Failure("the device did not tell its recording status");
    if (o.action == "start" || o.action == "stop") {
        const bool wantRecording = o.action == "start";
        // StartStop is sent only when the state differs from the one wanted. Asking to start a
        // logger that is already recording does nothing, and exits with success.
        if (page.state().recording != wantRecording) {
            // Start and stop are broadcasts without an answer: the status tells whether they
            // took effect.
            page.StartStop();
            // A second Refresh reads the new state back; if it still differs, the command fails.
            if (!page.Refresh() || page.state().recording != wantRecording)
                throw Failure(std::string("the logger did not ") +
                              (wantRecording ? "start" : "stop") + " recording");
        }
    } else if (o.action == "trigger") {
        if (!page.state().recording) throw Failure("the logger is not recording");
        if (!page.Trigger()) throw Failure("the trigger could not be sent");
    }
    // "status" has no branch of its own: it only prints what the first Refresh read.
    if (o.json) {
        printJson(ctx.out, recordJson(page));
    } else {
        ctx.out << "Aufzeichnungsnummer " << page.recordNumberText() << "\nTriggerpunkt "
                << page.triggerPointText() << "\n"
                << (page.state().recording ? "recording" : "not recording") << "\n";
    }
    return kExitOk;
}

}  // namespace

// The options live in a shared_ptr captured by the callbacks, so they outlive this function. The
// callback only stores ctx.action; the command runs after parsing. "get" and "set" fill the same
// ClockOptions object.
void addClockCommand(CLI::App& app, Context& ctx) {
    auto o = std::make_shared<ClockOptions>();
    auto* sub = app.add_subcommand("clock", "Read or set the logger's clock");
    sub->require_subcommand(1);
    auto* get = sub->add_subcommand("get", "Device time, PC time and the drift");
    addDeviceOptions(get, *o);
    get->callback([&ctx, o] { ctx.action = [&ctx, o] { return runClockGet(ctx, *o); }; });
    auto* set = sub->add_subcommand("set", "Set the device clock");
    addDeviceOptions(set, *o);
    set->add_flag("--pc", o->pc, "To the PC's local time");
    set->add_option("--time", o->time, "To \"YYYY-MM-DD hh:mm:ss\"");
    set->callback([&ctx, o] { ctx.action = [&ctx, o] { return runClockSet(ctx, *o); }; });
}

void addBatteryCommand(CLI::App& app, Context& ctx) {
    auto o = std::make_shared<BatteryOptions>();
    auto* sub = app.add_subcommand("battery", "Measure voltages and currents as the battery page");
    addDeviceOptions(sub, *o);
    sub->add_option("--count", o->count, "Number of measurements (default 1)");
    sub->add_option("--interval", o->interval, "Seconds between measurements (default 2)");
    sub->add_option("--csv", o->csv, "Write the series as a CSV file");
    sub->callback([&ctx, o] { ctx.action = [&ctx, o] { return runBattery(ctx, *o); }; });
}

void addRecordCommand(CLI::App& app, Context& ctx) {
    auto o = std::make_shared<RecordOptions>();
    auto* sub = app.add_subcommand("record", "Recording status, start, stop or trigger");
    addDeviceOptions(sub, *o);
    // A required positional argument. CLI::IsMember refuses any word other than the four listed,
    // before runRecord is reached.
    sub->add_option("action", o->action, "status, start, stop or trigger")
        ->required()
        ->check(CLI::IsMember({"status", "start", "stop", "trigger"}));
    sub->callback([&ctx, o] { ctx.action = [&ctx, o] { return runRecord(ctx, *o); }; });
}

}  // namespace tav::cli
