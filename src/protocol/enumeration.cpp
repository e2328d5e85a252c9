/*
 * Builds the controller list of one device link and stores it in the document. Both public entry
 * points first ask the interface controller for its own address, with the serial port set to an
 * assumed address until the real one is known, then read the controller range and make its first
 * address the default destination. The wake-up form also checks the first controller's power mode,
 * wakes it if needed and reads its processor id. Both then call enumerate, which asks each address
 * in turn, fills one DeviceRecord, hands it to the model and posts the list-changed and finished
 * events; setting the stop flag to 1 ends the walk early.
 */
#include "protocol/enumeration.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <optional>

#include "common/clock.h"
#include "common/events.h"
#include "common/trace.h"
#include "common/ui.h"
#include "protocol/cmd_broadcast.h"
#include "protocol/cmd_config.h"
#include "protocol/cmd_identity.h"
#include "protocol/cmd_power.h"
#include "protocol/link.h"

namespace tav {

namespace {

// Sent from the serial port before the real own address is known, so that the address query can be
// framed.
constexpr uint8_t kAssumedOwnAddress = 0xFE;
// On a serial link this address is asked only after 11 pauses of 500 ms, 5.5 s in all.
constexpr uint8_t kSlowController = 128;
constexpr uint8_t kPowerAwake = 1;

// Sets the address on the link and on each transport it has, so that commands without their own
// CID reach an existing controller.
void setDefaultDestination(Link& link, uint8_t first) {
    link.m_DefaultDestination = first;
    if (link.m_pSerial) link.m_pSerial->m_DefaultDestination = first;
    if (link.m_pUsb) link.m_pUsb->m_DefaultDestination = first;
}

// The configuration step of a role-0 controller: the configuration transfer when one is
// plugged in, else the configuration length alone.
bool readConfiguration(Link& link, ControllerRecord& c, ControllerConfigReader* reader) {
    // A plugged-in reader decides alone; the length command is then not sent.
    if (reader) return reader->readConfiguration(link, c);
    CLG7_API_GetKonfigLen len(c.address);
    if (!len.Execute(link)) return false;
    c.configLength = len.m_nConfigLen;
    c.configVersion = len.m_nConfigVer;
    return true;
}

// Steps 4 to 8 shared by both enumerations. `processorId` is given by the wake-up form (it
// lands in every configured controller), empty for the plain one (the field is cleared).
int enumerate(Link& link, uint8_t deviceType, EnumerationContext& ctx, uint8_t own, uint8_t count,
              uint8_t first, bool withZero,
              const std::optional<std::array<uint8_t, 6>>& processorId) {
    Clock& clock = ctx.clock ? *ctx.clock : link.clock();
    if (ctx.ui) ctx.ui->progressBegin({}, count);
    int64_t position = 0;
    // Called once per address and 11 more times at the slow controller, so the position can pass
    // the count given to progressBegin.
    auto step = [&] {
        if (ctx.ui) ctx.ui->progress(++position);
    };

    // The address after the announced range answers on some devices: it belongs to them.
    const bool extra =
        CLG7_API_Ping(static_cast<uint8_t>((count + first) % 256)).Execute(link) == 1;
    // Address 0 is pinged only in the wake-up form.
    const bool zero = withZero && CLG7_API_Ping(0).Execute(link) == 1;
    std::vector<uint8_t> addresses;
    std::bitset<256> seen;
    // Keeps the first-seen order and drops repeats. Example: first 250, count 10 and an answering
    // extra address give 250 to 255, then 0 to 4; a 0 already added by the zero ping is skipped.
    auto add = [&](unsigned address) {
        const auto a8 = static_cast<uint8_t>(address % 256);
        if (!seen.test(a8)) {
            seen.set(a8);
            addresses.push_back(a8);
        }
    };
    if (zero) add(0);
    // Addresses wrap past 255 as the device counts them; each one is asked once.
    for (unsigned i = 0; i < unsigned(count) + (extra ? 1u : 0u); ++i) add(first + i);

    DeviceRecord device;
    device.port = ctx.port;
    device.portName = ctx.portName;
    device.baud = ctx.baud;
    device.protocol = kProtocolFramed;
    device.type = deviceType;

    for (uint8_t address : addresses) {
        if (link.isSerial() && address == kSlowController) {
            for (int p = 0; p < 11; ++p) {
                clock.sleepMs(500);
                step();
                trace::writef(
                    "..........Pause.Cypress.%dms...[%d.%d]..................................."
                    "........\r\n",
                    500, p, 11);
            }
        }
        step();
        // Returns 0 without a new record; the model drops this port's devices, and the
        // list-changed event is posted only when at least one was removed.
        if (ctx.stop && ctx.stop->load() == 1) {
            if (ctx.model->removeDevicesOf(ctx.port) > 0)
                ctx.events->post({event::DeviceListChanged, 0, 0});
            if (ctx.ui) ctx.ui->progressEnd();
            return 0;
        }
        ControllerRecord c;
        c.address = address;
        c.port = ctx.port;
        c.link = &link;
        // own + 4 wraps in eight bits: own 0xFE gives 0x02. Only ordinary controllers are asked
        // for identity and configuration.
        if (address == static_cast<uint8_t>(own + 4)) {
            c.role = kRoleOwnPlus4;
        } else if (address == own) {
            c.role = kRoleInterface;
        } else {
            c.role = kRoleController;
            CLG7_API_GetCIDBIDSW identity(address);
            if (identity.Execute(link)) {
                c.ident = identity.m_Ident;
                c.identRead = true;
                if (c.ident.boardId == 0x10) ctx.toolBar = kToolBarBoard10;
                if (c.ident.boardId == 0x16) ctx.toolBar = kToolBarBoard16;
            } else {
                c.identStatus = kIdentReadFailed;
            }
            // The processor id is written only when the configuration step succeeds; otherwise it
            // keeps its default.
            if (readConfiguration(link, c, ctx.configReader)) {
                if (processorId)
                    c.processorId = *processorId;
                else
                    c.processorId = {};
            }
        }
        device.controllers.push_back(c);
    }

    CLG7_API_BC_GetReleaseNumber releaseNumber;
    const uint16_t release = releaseNumber.Execute(link) ? releaseNumber.m_nReleaseNumber : 0;
    ctx.release = release;
    device.release = release;

    // Controllers were appended in the order they were asked; the stored list starts with the last
    // one asked.
    std::reverse(device.controllers.begin(), device.controllers.end());
    ctx.model->setDevice(std::move(device));
    ctx.events->post({event::DeviceListChanged, 0, 0});
    ctx.events->post({event::EnumerationFinished, 0, 0});
    if (ctx.ui) ctx.ui->progressEnd();
    return 1;
}

}  // namespace

int EnumerateControllers(Link& link, uint8_t deviceType, EnumerationContext& ctx) {
    if (!ctx.model || !ctx.events) return 0;
    // Makes serial reads of this enumeration start from a 50 ms time-out instead of 20 ms.
    link.m_nLongRead = 1;
    if (link.m_pSerial) link.m_pSerial->m_OwnAddress = kAssumedOwnAddress;
    CLG7_API_BC_GetRS232Address ownAddress;
    if (!ownAddress.Execute(link)) return 0;
    const uint8_t own = ownAddress.m_nAddress;
    // Later frames on the serial port use the address the device reported.
    if (link.m_pSerial) link.m_pSerial->m_OwnAddress = own;
    CLG7_API_BC_EnumGetControllerCount range;
    if (!range.Execute(link)) return 0;
    // Commands without a CID, the liveness Ping among them, go to a controller that exists.
    setDefaultDestination(link, range.m_nFirstAddress);
    return enumerate(link, deviceType, ctx, own, range.m_nCount, range.m_nFirstAddress, false,
                     std::nullopt);
}

int WakeUpAndEnumerate(Link& link, uint8_t deviceType, EnumerationContext& ctx) {
    if (!ctx.model || !ctx.events) return 0;
    Clock& clock = ctx.clock ? *ctx.clock : link.clock();
    // The wake-up path keeps the shorter 20 ms serial read time-out.
    link.m_nLongRead = 0;
    uint8_t own = kAssumedOwnAddress, count = 0, first = 0;
    bool awake = false;
    // At most two rounds. A round that finds the first controller not awake broadcasts the awake
    // mode, waits 5 s and repeats every query; if it is still not awake after the second round,
    // the user is told and 0 is returned.
    for (int attempt = 0; attempt < 2 && !awake; ++attempt) {
        if (link.isUsb() && link.m_pUsb->IsConnected()) {
            CLG7_API_BC_GetUSBAddress usbAddress;
            if (!usbAddress.Execute(link)) return 0;
            link.m_pUsb->m_OwnAddress = usbAddress.m_nAddress;
        }
        if (link.m_pSerial) {
            // The 10 ms pause follows only a block request that was answered.
            if (CLG7_API_BlockBroadCasts2RS232(1, 1).Execute(link)) clock.sleepMs(10);
            if (CLG7_API_BlockBroadCasts2RS232(0x20, 1).Execute(link)) clock.sleepMs(10);
            link.m_pSerial->m_OwnAddress = kAssumedOwnAddress;
        }
        CLG7_API_BC_GetRS232Address ownAddress;
        if (!ownAddress.Execute(link)) return 0;
        own = ownAddress.m_nAddress;
        if (link.m_pSerial) link.m_pSerial->m_OwnAddress = own;
        CLG7_API_BC_EnumGetControllerCount range;
        if (!range.Execute(link)) return 0;
        count = range.m_nCount;
        first = range.m_nFirstAddress;
        setDefaultDestination(link, first);
        CLG7_API_GetPowerMode powerMode(first);
        if (!powerMode.Execute(link)) return 0;
        if (powerMode.m_nPowerMode == kPowerAwake) {
            awake = true;
        } else {
            CLG7_API_BC_PowerMode(kPowerAwake).Execute(link);
            clock.sleepMs(5000);
        }
    }
    if (!awake) {
        if (ctx.ui) ctx.ui->message(kWakeUpFailedText, {}, Icon::Stop);
        return 0;
    }
    CLG7_API_GetProzessorID processor(first);
    if (!processor.Execute(link)) return 0;
    const std::array<uint8_t, 6> processorId = processor.m_ProzessorID;
    // When byte 1 of the processor id is 2, the first controller must accept a reset or the
    // enumeration stops.
    if (processorId[1] == 2 && !CLG7_API_ResetController(first).Execute(link)) return 0;
    return enumerate(link, deviceType, ctx, own, count, first, true, processorId);
}

}  // namespace tav
