// tavctl firmware info: what the firmware loader makes of a file, without any device.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "cli/session.h"
#include "common/strformat.h"
#include "firmware/hex_data.h"

namespace tav::cli {

namespace {

// Keeps the loader's messages; the last one is the reason for a failed load.
class CollectingUi final : public Ui {
public:
    // Answers every message No, so any question the loader asks is declined; the text is kept for
    // last().
    Answer message(const std::string& text, const std::string&, Icon, Buttons) override {
        m_texts.push_back(text);
        return Answer::No;
    }
    // Empty when the loader sent no message.
    std::string last() const { return m_texts.empty() ? std::string() : m_texts.back(); }

private:
    std::vector<std::string> m_texts;
};

struct InfoOptions {
    std::string file;
    std::string boardId;
    bool json = false;
};

// "0-3, 5, 7-9" for the human-readable summary.
std::string pageRanges(const std::vector<int>& pages) {
    std::string out;
    // j extends over each run of consecutive values and i then jumps past it: [0,1,2,3,5,7,8,9]
    // gives "0-3, 5, 7-9", and an empty list gives "none".
    for (size_t i = 0; i < pages.size();) {
        size_t j = i;
        while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1) ++j;
        if (!out.empty()) out += ", ";
        out += j == i ? std::to_string(pages[i])
                      : std::to_string(pages[i]) + "-" + std::to_string(pages[j]);
        i = j + 1;
    }
    return out.empty() ? "none" : out;
}

int runInfo(Context& ctx, const InfoOptions& o) {
    // -1 stands for no board id given.
    const int board = o.boardId.empty() ? -1 : parseByteValue(o.boardId, "--board-id");
    CollectingUi ui;
    CHexData hex;
    // The parser gets a copy, so o.file stays as given for the messages and output.
    std::string name = o.file;
    int kind = 0, replaced = 0;
    // On failure the last collected loader message is the reason, or a generic text when there was
    // none.
    if (!hex._ParseHexFile_(name, kind, replaced, board, ui)) {
        const std::string why = ui.last();
        throw Failure(why.empty() ? o.file + ": cannot be loaded" : why);
    }
    const bool boot = kind == kKindBootHex;
    const std::vector<int> pages = hex.usedPages(boot);
    // Only binary and bitstream files report a loaded length; every other kind reports 0.
    const uint32_t length =
        (kind == kKindBinary || kind == kKindBitstream) ? hex.m_nLoadedLength : 0;
    const bool identified = hex.identified();
    if (o.json) {
        nlohmann::json j{{"file", o.file},
                         {"kind", kind},
                         {"pages", pages},
                         {"length", length},
                         {"identified", identified}};
        // boot_crc is four hex digits for a boot hex file and null for every other kind.
        j["boot_crc"] = boot ? nlohmann::json(strformat("%04X", hex.bootCrc())) : nlohmann::json();
        printJson(ctx.out, j);
        return kExitOk;
    }
    // A nonzero replaced adds the note after the file name.
    ctx.out << "file:       " << o.file << (replaced ? " (from the settings bundle)" : "") << "\n"
            << "kind:       " << kind << "\n";
    if (kind == kKindBinary || kind == kKindBitstream) {
        ctx.out << "length:     " << length << " bytes\n";
    } else {
        ctx.out << "pages:      " << pages.size() << " (" << pageRanges(pages) << ")\n";
    }
    if (boot) ctx.out << "boot CRC:   " << strformat("%04X", hex.bootCrc()) << "\n";
    ctx.out << "identified: " << (identified ? "yes" : "no") << "\n";
    return kExitOk;
}

}  // namespace

// The "firmware" command needs a subcommand; "info" is its only one here and requires FILE.
void addFirmwareCommand(CLI::App& app, Context& ctx) {
    auto* fw = app.add_subcommand("firmware", "Firmware files");
    fw->require_subcommand(1);
    auto options = std::make_shared<InfoOptions>();
    auto* info = fw->add_subcommand("info", "Show what the loader makes of a firmware file");
    info->add_option("FILE", options->file, "Firmware file (.hex, .bin, .rbf, .bst, .imt)")
        ->required();
    info->add_option("--board-id", options->boardId,
                     "Board id of the controller (0x10: boot image, 0x16: XC164)");
    info->add_flag("--json", options->json, "One JSON object on stdout");
    info->callback(
        [&ctx, options] { ctx.action = [&ctx, options] { return runInfo(ctx, *options); }; });
}

}  // namespace tav::cli
