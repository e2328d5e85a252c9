/*
 * Moves configuration images between controllers and the program. ReadConfiguration fetches an
 * image's length and bytes, and ParseConfigImage splits them along the image's directory into
 * named structures. WriteConfiguration packs the structures again with GetConfigData, sends them
 * and can then call RestartDevice. Questions and messages go through a Ui pointer that may be
 * null, in which case ask answers No and tell does nothing. DecideDeviceKind and the
 * description-table lookup classify a device, and CheckDataFormat compares the program's data
 * format with the controllers'. ConfigStore caches one ControllerConfig per port and address under
 * its mutex and builds DeviceConfig views from that cache.
 */
#include "config/transfer.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <utility>

#include "common/clock.h"
#include "common/events.h"
#include "common/paths.h"
#include "common/strformat.h"
#include "common/trace.h"
#include "common/ui.h"
#include "config/description.h"
#include "protocol/cmd_broadcast.h"
#include "protocol/cmd_config.h"
#include "protocol/link.h"

namespace tav {

namespace {

Answer ask(Ui* ui, const std::string& text, Icon icon = Icon::Question) {
    // Without anybody to ask, nothing is done that the user did not choose.
    return ui ? ui->message(text, {}, icon, Buttons::YesNo) : Answer::No;
}

void tell(Ui* ui, const std::string& text, Icon icon = Icon::None) {
    if (ui) ui->message(text, {}, icon, Buttons::Ok);
}

// Whole file or nothing: a diagnostic image is never left half written.
bool writeWhole(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
    // The temporary file lies in the target's own directory, so the final rename does not cross
    // file systems.
    auto temp = paths::createTempFile(file.filename().string(), ".part", file.parent_path());
    if (!temp) return false;
    {
        std::ofstream out(*temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        out.flush();
        // A failed write or flush leaves the target untouched; only the temporary file is removed.
        if (!out) {
            std::error_code ec;
            std::filesystem::remove(*temp, ec);
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(*temp, file, ec);
    // On a failed rename the temporary file is removed as well.
    if (ec) std::filesystem::remove(*temp, ec);
    return !ec;
}

// Leading decimal digits as the device writes them; no digits read as 0.
size_t leadingNumber(const std::string& text) {
    // Example: "12;x" gives 12 and "abc" gives 0. Counting stops once the value passes
    // kConfigImageMax * 16, so a long run of digits cannot overflow.
    size_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') break;
        value = value * 10 + size_t(ch - '0');
        if (value > kConfigImageMax * 16) break;  // far beyond any image: stop counting
    }
    return value;
}

// Turns the progress messages of the chunked write into steps of the progress window.
class ProgressToUi final : public EventSink {
public:
    explicit ProgressToUi(Ui* ui) : m_ui(ui) {}
    void post(const Event& e) override {
        // Events other than write progress are ignored. wparam becomes the progress value,
        // measured against the range WriteConfiguration sets from the summed image sizes.
        if (m_ui && e.id == event::ConfigWriteProgress) m_ui->progress(int64_t(e.wparam));
    }

private:
    Ui* m_ui;
};

}  // namespace

DeviceKind DecideDeviceKind(const DeviceRecord& device) {
    // Examples: a framed device of type 'W' is a Logger, and so is a framed device on port 300. A
    // framed device of another type on port 3 with one controller-role entry is a FramedConverter.
    // Any other protocol gives Unknown.
    if (device.protocol == kProtocolSingleByte) return DeviceKind::SingleByteConverter;
    if (device.protocol != kProtocolFramed) return DeviceKind::Unknown;
    // Loggers wake up ('W') or come over USB; any device with several configurable
    // controllers is configured per controller as well.
    const auto configurable =
        std::count_if(device.controllers.begin(), device.controllers.end(),
                      [](const ControllerRecord& c) { return c.role == kRoleController; });
    if (device.type == 'W' || device.port > 255 || configurable > 1) return DeviceKind::Logger;
    return DeviceKind::FramedConverter;
}

bool ControllerConfig::anyModified() const {
    return std::any_of(structures.begin(), structures.end(),
                       [](const DeviceStructure& s) { return s.modified; });
}

std::string DeviceConfig::deviceName() const {
    for (const auto& c : controllers)
        if (!c.structures.empty()) return c.structures.front().name;
    return {};
}

ControllerConfig* DeviceConfig::controller(uint8_t cid) {
    for (auto& c : controllers)
        if (c.cid == cid) return &c;
    return nullptr;
}

const DeviceStructure* DeviceConfig::holderOf(const DescribedStructure& d) const {
    // The display name is tried first across all controllers, then the plain name; empty keys are
    // skipped, and the first structure with a matching name wins.
    for (const auto* key : {&d.display, &d.name}) {
        if (key->empty()) continue;
        for (const auto& c : controllers)
            for (const auto& s : c.structures)
                if (s.name == *key) return &s;
    }
    return nullptr;
}

DeviceStructure* DeviceConfig::holderOf(const DescribedStructure& d) {
    // The non-const overload reuses the const search; the const_cast removes only the const that
    // std::as_const added.
    return const_cast<DeviceStructure*>(std::as_const(*this).holderOf(d));
}

DataFormatVersion FindTableForDevice(const std::string& deviceName, DeviceConfig& device) {
    // The table problem and the described list are replaced on every call, so a failed lookup
    // leaves described empty and returns a default format.
    const auto found = config::FindDescriptionTableCached(deviceName);
    device.tableProblem = found.bundleProblem;
    device.described.clear();
    device.table = found.table;
    if (!found.table) return {};
    for (const auto& s : found.table->structures)
        device.described.push_back({s.name(), s.displayName()});
    return found.pcFormat;
}

bool ParseConfigImage(const std::vector<uint8_t>& image, std::vector<DeviceStructure>& out,
                      DeviceKind kind, size_t bytesRead) {
    if (kind == DeviceKind::SingleByteConverter) return true;  // no directory to split
    // Only the bytes the controller sent count; the rest of the buffer is padding.
    const size_t valid = std::min(bytesRead, image.size());
    // A leading 0xFF byte shifts the layout by one, so the little-endian directory offset d is
    // read from the two bytes after it.
    const size_t base = valid > 0 && image[0] == 0xFF ? 1 : 0;
    if (valid < base + 2) return false;
    const size_t size = valid - base;
    const size_t d = image[base] | size_t(image[base + 1]) << 8;
    // The directory must start inside the bytes read.
    if (d > kConfigImageMax - 1 || d >= size) return false;

    // The directory ends at its zero byte, or at the end of the bytes read when it has none.
    const auto* first = reinterpret_cast<const char*>(image.data() + base + d);
    const auto* last = reinterpret_cast<const char*>(image.data() + valid);
    const std::string text(first, std::find(first, last, '\0'));

    std::vector<DeviceStructure> parsed;
    size_t sum = 0;
    // The loop needs more than three unread characters, so a short tail after the last '#' is
    // ignored. A longer tail without '#' makes the whole image unreadable.
    for (size_t pos = 0; pos + 2 + 1 < text.size();) {
        const size_t hash = text.find('#', pos);
        if (hash == std::string::npos) return false;
        const std::string entry = text.substr(pos, hash - pos);
        pos = hash + 1;
        const size_t star = entry.find('*');
        // Entries without '*' are skipped, and so is the START entry.
        if (star == std::string::npos) continue;
        const std::string name = entry.substr(0, star);
        if (name == "START") continue;
        const size_t length = leadingNumber(entry.substr(star + 1));
        // The structures lie between the length field and the directory: a directory that
        // claims more is a broken image, and its padding must never be written back.
        if (length > kStructureDataMax || 2 + sum + length > d) return false;
        DeviceStructure s;
        s.name = name;
        s.kindText = name;
        // Example: the directory "START*0#A*10#B*4#" with d 20 gives A start 2 and the 10 bytes
        // after the length field, and B start 12 and the next 4. B passes the check because 2 + 10
        // + 4 = 16 ≤ 20.
        s.start = uint32_t(2 + sum);
        s.data.assign(image.begin() + long(base + 2 + sum),
                      image.begin() + long(base + 2 + sum + length));
        parsed.push_back(std::move(s));
        sum += length;
    }
    // Structures are appended only after the whole directory passed, so a failure adds nothing to
    // out.
    for (auto& s : parsed) out.push_back(std::move(s));
    return true;
}

void HandleUnreadableImage(Link* link, const ControllerConfig& controller, Ui* ui) {
    const auto file =
        paths::stateFile(strformat("LG7_ConfigurationCID0x%2.2X.info", controller.cid));
    if (ask(ui, strformat("Can not read EEPROM [CID=0x%2.2X]\n\nDo you want create a image for "
                          "diagnostics?\n\n[%s]",
                          controller.cid, file.string().c_str())) == Answer::Yes) {
        std::vector<uint8_t> bytes = controller.image;
        // The saved file always has the full image size, padded with zeros.
        bytes.resize(kConfigImageMax, 0);
        if (!writeWhole(file, bytes))
            tell(ui, strformat("Can not save the configuration\n\n[%s]", file.string().c_str()),
                 Icon::Stop);
    }
    // This is asked regardless of the first answer. Without a ui both questions answer No and
    // nothing happens.
    if (ask(ui, strformat("Set configuration to default? [CID=0x%2.2X]", controller.cid)) ==
        Answer::Yes)
        SetDefaultConfiguration(link, controller.cid, ui);
}

bool SetDefaultConfiguration(Link* link, uint8_t cid, Ui* ui) {
    if (!link) {
        tell(ui, "pcComClass==NULL (1364) (CLG7_API_SetDefaultConfig)", Icon::Stop);
        return false;
    }
    if (CLG7_API_SetDefaultConfig(cid).Execute(*link)) return true;
    tell(ui, strformat("Error in Set Defaultconfiguration! [CID=0x%2.2X]", cid), Icon::Stop);
    return false;
}

bool ReadConfiguration(Link* link, ControllerConfig& controller, const TransferContext& ctx) {
    if (!link) return false;
    CLG7_API_GetKonfigLen len(controller.cid);
    if (!len.Execute(*link)) return false;
    uint32_t length = len.m_nConfigLen;
    // An oversized length is reported and cut to the maximum, and the read goes on with that many
    // bytes.
    if (length > kConfigImageMax) {
        tell(ctx.ui, strformat("Error in GetConfigurationlen [%d]", int(length)));
        length = kConfigImageMax;
    }
    controller.configLength = length;
    controller.configVersion = static_cast<uint16_t>(len.m_nConfigVer);
    // A zero length counts as read with no structures, and image and structures keep what they
    // held.
    if (length == 0) {
        controller.configRead = true;
        return true;
    }
    // Read into a fresh buffer: a failed read leaves the previous structures in place.
    std::vector<uint8_t> image(kConfigImageMax, 0);
    if (!CLG7_API_ReadKonfigDatas(controller.cid, image, length).Execute(*link)) return false;
    controller.image = image;
    controller.imageAsRead = image;
    std::vector<DeviceStructure> parsed;
    if (!ParseConfigImage(image, parsed, ctx.kind, length)) {
        // The unreadable-image questions run before false is returned, and this call does not set
        // configRead.
        HandleUnreadableImage(link, controller, ctx.ui);
        return false;
    }
    controller.structures = std::move(parsed);
    controller.configRead = true;
    return true;
}

bool CheckDataFormat(bool haveStructures, DataFormatVersion pc, DataFormatVersion device,
                     bool writing, Ui* ui) {
    if (!haveStructures) return true;
    // Equal known formats pass silently; an unknown program format is reported every time.
    if (pc.known() && pc == device) return true;
    std::string text;
    if (pc.known())
        text = strformat(
            "Ungleiches Datenformat! Datensätze sind dadurch nicht konsistent!\n"
            "(Datenformat PC:%2.2X.%2.2X.%4.4X, xGW:%2.2X.%2.2X.%4.4X)",
            pc.major(), pc.minor(), pc.build(), device.major(), device.minor(), device.build());
    else
        text = strformat(
            "Ungleiches Datenformat! Beschreibungsformat vom PC stimmt evtl.\n"
            "nicht mit dem Format auf dem Gerät überein.\n"
            "(Datenformat xGW:%2.2X.%2.2X.%4.4X, PC:00.00.0000)",
            device.major(), device.minor(), device.build());
    // When reading, a mismatch is only shown and the caller goes on.
    if (!writing) {
        tell(ui, text, Icon::Exclamation);
        return true;
    }
    // When writing, the result is true only on Yes. Without a ui, ask gives No and the write is
    // refused.
    return ask(ui, text + "\n\nTrotzdem schreiben?", Icon::Stop) == Answer::Yes;
}

bool CheckDataFormat(const DeviceConfig& device, bool writing, Ui* ui) {
    const ControllerConfig* shown = nullptr;
    for (const auto& c : device.controllers) {
        if (c.structures.empty()) continue;
        if (!shown) shown = &c;
        // One controller matching a known program format is enough. Otherwise the first controller
        // with structures is compared and reported.
        if (device.pcFormat.known() && c.dataFormat() == device.pcFormat) return true;
    }
    if (!shown) return true;  // nothing with structures: nothing to compare
    return CheckDataFormat(true, device.pcFormat, shown->dataFormat(), writing, ui);
}

std::optional<std::vector<uint8_t>> GetConfigData(const ControllerConfig& controller) {
    // The first two bytes are kept free for the length field, which is filled in at the end.
    std::vector<uint8_t> out(2, 0);
    // Without parsed structures the raw image is sent back as read, up to configLength bytes.
    if (controller.structures.empty()) {
        const size_t n = std::min<size_t>(controller.configLength, controller.image.size());
        out.insert(out.end(), controller.image.begin(), controller.image.begin() + long(n));
    } else {
        for (const auto& s : controller.structures) {
            // Returns nothing rather than a cut image once the structures would pass
            // kConfigImageMax.
            if (out.size() + s.data.size() > kConfigImageMax) return std::nullopt;
            out.insert(out.end(), s.data.begin(), s.data.end());
        }
    }
    if (out.size() > kConfigImageMax) return std::nullopt;
    // The length counts its own two bytes: structures of 10 and 4 bytes give 16, stored as 10 00.
    out[0] = static_cast<uint8_t>(out.size());
    out[1] = static_cast<uint8_t>(out.size() >> 8);
    return out;
}

void RestartDevice(Link& link, Ui* ui, Clock* clock, const std::function<void()>& closeAllLinks) {
    Clock& c = clock ? *clock : link.clock();
    if (ui) ui->progressBegin(kRestartText, 5);
    // The timer event is broadcast once, then five one-second steps follow. closeAllLinks runs at
    // the third step, after about two seconds of waiting.
    CLG7_API_BC_TimerEvent(5000).Execute(link);
    for (int step = 1; step <= 5; ++step) {
        if (ui) ui->progress(step, kRestartText);
        if (step == 3 && closeAllLinks) closeAllLinks();
        c.sleepMs(1000);
    }
    if (ui) ui->progressEnd();
}

WriteResult WriteConfiguration(const std::vector<WriteEntry>& entries,
                               const WriteOptions& options) {
    WriteResult result;
    Ui* ui = options.ui;
    if (options.writeAll)
        tell(ui, "Achtung: Schreibgeschützte Bereiche werden mitüberschrieben!", Icon::Exclamation);
    const uint8_t mode = options.writeAll ? kWriteModeAll : kWriteModeNormal;
    ProgressToUi progress(ui);
    if (options.showProgress && ui) {
        // The progress range is the sum of all image sizes; an entry whose image does not fit adds
        // nothing.
        int64_t total = 0;
        for (const auto& e : entries)
            if (e.controller)
                if (const auto image = GetConfigData(*e.controller))
                    total += int64_t(image->size());
        ui->progressBegin({}, total);
    }

    Link* live = nullptr;
    int lastCid = -1;
    for (const auto& e : entries) {
        if (!e.controller) continue;
        ControllerConfig& c = *e.controller;
        auto clearModified = [&] {
            for (auto& s : c.structures) s.modified = false;
        };
        if (!e.link) {
            tell(ui, "_SendCmdLG7 (pcDevice==NULL)", Icon::Stop);
            continue;
        }
        // The first entry with a link is the one RestartDevice uses later.
        live = live ? live : e.link;
        // An entry with the same cid as the one handled just before is not sent again, and only
        // its modified flags are cleared. Duplicates that are not adjacent are each written.
        if (c.cid == lastCid) {
            clearModified();
            continue;
        }
        lastCid = c.cid;
        const auto image = GetConfigData(c);
        if (!image) {
            // Sending a cut image would leave the controller with a broken configuration.
            tell(ui, "Bufferoverrun in CLG7_API_WriteKonfigDatas::GetConfigData", Icon::Stop);
            result.failed.push_back(c.cid);
            clearModified();
            continue;
        }
        trace::writef("WriteConfiguration CID=0x%2.2X len=%d mode=%d\n", c.cid, int(image->size()),
                      mode);
        // The end command is sent only after the data were accepted. Either failure lists the cid,
        // and the modified flags are cleared in every case.
        if (!CLG7_API_WriteKonfigDatas(c.cid, *image, mode,
                                       options.showProgress ? &progress : nullptr)
                 .Execute(*e.link)) {
            tell(ui, "Error in write configuration", Icon::Stop);
            result.failed.push_back(c.cid);
        } else if (!CLG7_API_WriteKonfigEnd(c.cid).Execute(*e.link)) {
            tell(ui, "Error in write configuration - end", Icon::Stop);
            result.failed.push_back(c.cid);
        }
        clearModified();
    }
    if (options.showProgress && ui) ui->progressEnd();

    // The restart runs once for the whole list, even when some entries failed.
    if (live && options.restart) {
        RestartDevice(*live, ui, options.clock, options.closeAllLinks);
        result.restarted = true;
    }
    return result;
}

bool ConfigStore::readConfiguration(Link& link, ControllerRecord& record) {
    ControllerConfig cc;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_controllers.find({record.port, record.address});
        // Starting from the cached copy means a failed read keeps the structures of an earlier
        // read.
        if (it != m_controllers.end()) cc = it->second;
    }
    cc.cid = record.address;
    cc.ident = record.ident;
    cc.identRead = record.identRead;
    // The context is copied under the lock, and ReadConfiguration then runs unlocked, because it
    // waits for the link and may ask the user.
    TransferContext ctx;
    {
        std::lock_guard lock(m_mutex);
        ctx = m_ctx;
    }
    ctx.kind = DeviceKind::Logger;  // the enumeration only runs for framed devices
    const bool ok = ReadConfiguration(&link, cc, ctx);
    // The record's length and version change when the read succeeded or at least returned a
    // length.
    if (ok || cc.configLength > 0) {
        record.configLength = cc.configLength;
        record.configVersion = cc.configVersion;
    }
    std::lock_guard lock(m_mutex);
    // The result is cached even when the read failed.
    m_controllers[{record.port, record.address}] = std::move(cc);
    return ok;
}

std::optional<DeviceConfig> ConfigStore::device(const DeviceRecord& record) const {
    DeviceConfig dc;
    dc.port = record.port;
    dc.kind = DecideDeviceKind(record);
    DescriptionFinder finder;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& c : record.controllers) {
            // Only entries with the controller role are looked up, and controllers never read are
            // left out.
            if (c.role != kRoleController) continue;
            const auto it = m_controllers.find({record.port, c.address});
            if (it != m_controllers.end()) dc.controllers.push_back(it->second);
        }
        // The finder is copied under the lock and called only after the lock is released.
        finder = m_finder;
    }
    if (dc.controllers.empty()) return std::nullopt;
    const std::string name = dc.deviceName();
    if (finder && !name.empty()) dc.pcFormat = finder(name, dc);
    // Why the bundle was passed over reaches the user once, not with every tree row.
    if (!dc.tableProblem.empty()) {
        Ui* ui = nullptr;
        {
            std::lock_guard lock(m_mutex);
            // insert reports whether the text is new. A repeated problem leaves ui null, so tell
            // shows nothing.
            if (m_reported.insert(dc.tableProblem).second) ui = m_ctx.ui;
        }
        tell(ui, dc.tableProblem, Icon::Stop);
    }
    return dc;
}

void ConfigStore::clear() {
    std::lock_guard lock(m_mutex);
    m_controllers.clear();
}

}  // namespace tav
