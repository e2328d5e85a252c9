#include "protocol/enumeration.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <initializer_list>
#include <optional>

#include "common/clock.h"
#include "common/events.h"
#include "common/trace.h"
#include "common/ui.h"
#include "protocol/engine.h"
#include "protocol/frame.h"
#include "protocol/link.h"

namespace tav {

namespace {

constexpr uint8_t kOpt = 0x80;
constexpr uint8_t kAssumedOwnAddress = 0xFE;
constexpr uint8_t kSlowController = 128;
constexpr uint8_t kPowerAwake = 1;

// One request of the command table, answered through the engine.
struct Request {
    uint8_t cmd;
    uint8_t dst;
    std::optional<uint8_t> src;  // empty: the link's own address
    const char* shortName;
    const char* apiName;
    int wait;
    int step;
    int show;
};

int execute(Link& link, const Request& rq, AnswerFrame& answer,
            std::initializer_list<uint8_t> data = {}) {
    CommandFrame f;
    f.Opt = kOpt;
    f.Dst = rq.dst;
    f.Src = rq.src.value_or(link.sourceAddress());
    f.Cmd = rq.cmd;
    f.setData(std::span<const uint8_t>(data.begin(), data.size()));
    f.name = rq.shortName;
    answer = AnswerFrame{};
    return ExecuteCommand(link, f, answer, rq.wait, rq.apiName, rq.step, rq.show);
}

uint8_t a(const AnswerFrame& f, size_t i) {
    return f.data[i];
}

int getUsbAddress(Link& link, uint8_t& address) {
    AnswerFrame ans;
    const Request rq{
        0xA9, kBroadcast, kBroadcast, "BC_CMD_GetUSB_Address", "CLG7_API_BC_GetUSBAddress",
        100,  10,         0};
    if (!execute(link, rq, ans)) return 0;
    address = a(ans, 2);
    return 1;
}

int getRs232Address(Link& link, uint8_t& address) {
    AnswerFrame ans;
    const Request rq{
        0xAA, kBroadcast, kBroadcast, "BC_CMD_GetRS232_Address", "CLG7_API_BC_GetRS232Address",
        100,  10,         0};
    if (!execute(link, rq, ans)) return 0;
    address = a(ans, 2);
    return 1;
}

int blockBroadcasts(Link& link, uint8_t cid, uint8_t value) {
    AnswerFrame ans;
    const Request rq{0x49,
                     cid,
                     kBlockBroadcastSource,
                     "CLG7_API_BlockBroadCasts2RS232",
                     "CLG7_API_BlockBroadCasts2RS232",
                     100,
                     15,
                     0};
    return execute(link, rq, ans, {value});
}

int getControllerCount(Link& link, uint8_t& count, uint8_t& first) {
    AnswerFrame ans;
    const Request rq{
        0xC2, kBroadcast, kBroadcast, "BC_GetControllerCount", "CLG7_API_BC_EnumGetControllerCount",
        90,   30,         1};
    if (!execute(link, rq, ans)) return 0;
    count = a(ans, 2);
    first = a(ans, 4);
    return 1;
}

int getPowerMode(Link& link, uint8_t cid, uint8_t& mode) {
    AnswerFrame ans;
    const Request rq{0x63, cid, {}, "GetPowerMode", "CLG7_API_GetPowerMode", 100, 15, 1};
    if (!execute(link, rq, ans)) return 0;
    mode = a(ans, 2);
    return 1;
}

int sendPowerMode(Link& link, uint8_t mode) {
    CommandFrame f;
    f.Opt = kOpt;
    f.Dst = kBroadcast;
    f.Src = link.sourceAddress();
    f.Cmd = 0xA6;
    const uint8_t data[3] = {mode, 0, 0};
    f.setData(data);
    f.name = "BC_CMD_PowerMode";
    Clock& clock = link.clock();
    for (int wait = 200;; wait += 200) {
        if (SendCommandFrame(f, link)) break;
        if (wait > 800) return 0;
        clock.sleepMs(wait);
    }
    clock.sleepMs(100);
    if (link.m_pSerial) link.m_pSerial->Purge();
    return 1;
}

int getProcessorId(Link& link, uint8_t cid, std::array<uint8_t, 6>& id) {
    AnswerFrame ans;
    const Request rq{0x19, cid, {}, "GetProzessorID", "CLG7_API_GetProzessorID", 90, 30, 1};
    if (!execute(link, rq, ans)) return 0;
    std::copy_n(ans.data.begin() + 2, 6, id.begin());
    return 1;
}

int resetController(Link& link, uint8_t cid) {
    CommandFrame f;
    f.Opt = kOpt;
    f.Dst = cid;
    f.Src = link.sourceAddress();
    f.Cmd = 0x18;
    const uint8_t data[3] = {0xFF, 2, 0};
    f.setData(data);
    f.name = "ResetController";
    return SendWithoutAnswer(link, f, NoAnswerSchedule::Long);
}

int ping(Link& link, uint8_t cid) {
    AnswerFrame ans;
    const Request rq{kCmdPing, cid, {}, "Ping", "CLG7_API_Ping", 10, 10, 0};
    return execute(link, rq, ans);
}

int getIdentity(Link& link, uint8_t cid, IdentificationRecord& ident) {
    AnswerFrame ans;
    const Request rq{kCmdGetCidBidSw,        cid, {}, "Get_BID_CID_SW1",
                     "CLG7_API_GetCIDBIDSW", 90,  30, 1};
    if (!execute(link, rq, ans)) return 0;
    ident = *IdentificationRecord::fromBytes(std::span<const uint8_t>(ans.data.data() + 2, 6));
    return 1;
}

int getKonfigLen(Link& link, uint8_t cid, uint32_t& length, uint32_t& second) {
    AnswerFrame ans;
    const Request rq{kCmdGetKonfigLen,        cid, {}, "Get Konfig Len",
                     "CLG7_API_GetKonfigLen", 90,  30, 1};
    if (!execute(link, rq, ans)) return 0;
    length = uint32_t(a(ans, 2)) << 8 | a(ans, 3);
    second = uint32_t(a(ans, 4)) << 8 | a(ans, 5);
    trace::writef("m_nConfigLen=%u\n", length);
    return 1;
}

int getReleaseNumber(Link& link, uint16_t& release) {
    AnswerFrame ans;
    const Request rq{0x7C, 0, {}, "CMD_ReleaseNumber", "CLG7_API_BC_GetReleaseNumber", 300, 15, 1};
    if (!execute(link, rq, ans, {2})) return 0;
    release = static_cast<uint16_t>(a(ans, 2) << 8 | a(ans, 3));
    return 1;
}

void setDefaultDestination(Link& link, uint8_t first) {
    link.m_DefaultDestination = first;
    if (link.m_pSerial) link.m_pSerial->m_DefaultDestination = first;
    if (link.m_pUsb) link.m_pUsb->m_DefaultDestination = first;
}

// The configuration step of a role-0 controller: the configuration transfer when one is
// plugged in, else the configuration length alone.
bool readConfiguration(Link& link, ControllerRecord& c, ControllerConfigReader* reader) {
    if (reader) return reader->readConfiguration(link, c);
    uint32_t length = 0, version = 0;
    if (!getKonfigLen(link, c.address, length, version)) return false;
    c.configLength = length;
    c.configVersion = version;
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
    auto step = [&] {
        if (ctx.ui) ctx.ui->progress(++position);
    };

    // The address after the announced range answers on some devices: it belongs to them.
    const bool extra = ping(link, static_cast<uint8_t>((count + first) % 256)) == 1;
    const bool zero = withZero && ping(link, 0) == 1;
    std::vector<uint8_t> addresses;
    std::bitset<256> seen;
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
        if (address == static_cast<uint8_t>(own + 4)) {
            c.role = kRoleOwnPlus4;
        } else if (address == own) {
            c.role = kRoleInterface;
        } else {
            c.role = kRoleController;
            if (getIdentity(link, address, c.ident)) {
                c.identRead = true;
            } else {
                c.identStatus = kIdentReadFailed;
            }
            if (readConfiguration(link, c, ctx.configReader)) {
                if (processorId)
                    c.processorId = *processorId;
                else
                    c.processorId = {};
            }
        }
        device.controllers.push_back(c);
    }

    uint16_t release = 0;
    if (!getReleaseNumber(link, release)) release = 0;
    ctx.release = release;
    device.release = release;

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
    link.m_nLongRead = 1;
    if (link.m_pSerial) link.m_pSerial->m_OwnAddress = kAssumedOwnAddress;
    uint8_t own = kAssumedOwnAddress;
    if (!getRs232Address(link, own)) return 0;
    if (link.m_pSerial) link.m_pSerial->m_OwnAddress = own;
    uint8_t count = 0, first = 0;
    if (!getControllerCount(link, count, first)) return 0;
    return enumerate(link, deviceType, ctx, own, count, first, false, std::nullopt);
}

int WakeUpAndEnumerate(Link& link, uint8_t deviceType, EnumerationContext& ctx) {
    if (!ctx.model || !ctx.events) return 0;
    Clock& clock = ctx.clock ? *ctx.clock : link.clock();
    link.m_nLongRead = 0;
    uint8_t own = kAssumedOwnAddress, count = 0, first = 0;
    bool awake = false;
    for (int attempt = 0; attempt < 2 && !awake; ++attempt) {
        if (link.isUsb() && link.m_pUsb->IsConnected()) {
            uint8_t usbAddress = 0;
            if (!getUsbAddress(link, usbAddress)) return 0;
            link.m_pUsb->m_OwnAddress = usbAddress;
        }
        if (link.m_pSerial) {
            if (blockBroadcasts(link, 1, 1)) clock.sleepMs(10);
            if (blockBroadcasts(link, 0x20, 1)) clock.sleepMs(10);
            link.m_pSerial->m_OwnAddress = kAssumedOwnAddress;
        }
        own = kAssumedOwnAddress;
        if (!getRs232Address(link, own)) return 0;
        if (link.m_pSerial) link.m_pSerial->m_OwnAddress = own;
        if (!getControllerCount(link, count, first)) return 0;
        setDefaultDestination(link, first);
        uint8_t mode = 0;
        if (!getPowerMode(link, first, mode)) return 0;
        if (mode == kPowerAwake) {
            awake = true;
        } else {
            sendPowerMode(link, kPowerAwake);
            clock.sleepMs(5000);
        }
    }
    if (!awake) {
        if (ctx.ui) ctx.ui->message(kWakeUpFailedText, {}, Icon::Stop);
        return 0;
    }
    std::array<uint8_t, 6> processorId{};
    if (!getProcessorId(link, first, processorId)) return 0;
    if (processorId[1] == 2 && !resetController(link, first)) return 0;
    return enumerate(link, deviceType, ctx, own, count, first, true, processorId);
}

}  // namespace tav
