/*
 * Updates the firmware of one controller over the command link. UpdateController asks the
 * controller who it is, loads the file into the item's CHexData, switches the controller into its
 * bootloader, reads the page geometry and erases the flash. It then hands the pages to one upload
 * loop chosen by file kind, resets the controller and waits until the device is back. Every upload
 * loop writes through writePage, which programs a page and compares its CRC. pageUsed decides
 * which pages are sent. m_pItem must point at the item before any loop runs; UpdateController sets
 * it, and direct callers use setItem. m_Stats and the cancel flag are cleared only by
 * UpdateController.
 */
#include "firmware/page_flash.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "bundle/bundle.h"
#include "common/crc.h"
#include "common/progress.h"
#include "common/strformat.h"
#include "common/trace.h"
#include "protocol/cmd_broadcast.h"
#include "protocol/cmd_flash.h"
#include "protocol/cmd_identity.h"

namespace tav {

namespace fs = std::filesystem;

namespace {

// Errors are reset to 0 after each verified page, so this limit counts consecutive failures of a
// single page.
constexpr int kMaxImagePageErrors = 5;   // a sixth failure on one page ends the walk
// The loop ends on the eighth consecutive failure, or on the next turn after a No answer sets the
// count to 10.
constexpr int kMaxBinaryPageErrors = 7;  // above this the binary loop stops
// The byte is written into the image's first byte only after every page has verified.
constexpr uint8_t kBinaryValidMarker = 0xC2;

// Bytes that equal the erased value count as empty. A page is treated as carrying data as soon as
// one byte differs from it.
bool anyByteOtherThan(const uint8_t* p, size_t n, uint8_t erased) {
    return std::any_of(p, p + n, [erased](uint8_t b) { return b != erased; });
}

// The extension keeps its dot, for example "FW.RBF" gives ".rbf". A name without an extension
// gives an empty string.
std::string lowerExtension(const std::string& fileName) {
    std::string ext = fs::path(fileName).extension().string();
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

}  // namespace

// Each pair of digits becomes one byte, in order: "0A1B2C3D" gives {0x0A, 0x1B, 0x2C, 0x3D}. A
// text of another length, or any non-hex character, returns kBootloaderKey as a whole, so a
// half-parsed key is never sent.
std::array<uint8_t, 4> BootloaderKeyFromProfile(const Profile& profile) {
    const std::string text = profile.getString("Firmware", "BootloaderKey", "");
    std::array<uint8_t, 4> key{};
    if (text.size() != 8) return kBootloaderKey;
    for (size_t i = 0; i < 4; ++i) {
        int v = 0;
        for (size_t k = 0; k < 2; ++k) {
            const char c = text[2 * i + k];
            // '0'..'9' map to 0..9, and hex letters of either case map to 10..15 through toupper.
            // Any other character gives -1.
            const int d = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : (std::isxdigit(static_cast<unsigned char>(c))
                                     ? std::toupper(static_cast<unsigned char>(c)) - 'A' + 10
                                     : -1);
            if (d < 0) return kBootloaderKey;
            v = v * 16 + d;
        }
        key[i] = uint8_t(v);
    }
    return key;
}

CPageFlash::CPageFlash(Link& link, Ui& ui, UpdateOptions options)
    : m_Link(link), m_Ui(ui), m_Options(std::move(options)) {}

// The flag latches: once the UI reports a cancel, it stays set for the rest of the run, even if
// the UI stops reporting it.
bool CPageFlash::cancelRequested() {
    if (m_Ui.cancelled()) m_bCancelled = true;
    return m_bCancelled;
}

// Stores the start time and the total, which stepProgress needs to compute the rate and the time
// left.
void CPageFlash::beginProgress(const std::string& title, int64_t total) {
    m_ProgressTitle = title;
    m_nProgressTotal = total;
    m_ProgressStartMs = m_Link.clock().nowMs();
    m_Ui.progressBegin(title, total);
}

// The time left is a linear extrapolation. For example, 10 s spent on 20 of 100 pages gives 10 ×
// 80 / 20 = 40 s. Until the first page is done it shows "?". The rate uses bytesWritten for the
// whole run.
void CPageFlash::stepProgress(int64_t done) {
    const double seconds = (m_Link.clock().nowMs() - m_ProgressStartMs) / 1000.0;
    const double kib = double(m_Stats.bytesWritten) / 1024.0;
    const double rate = seconds > 0 ? kib / seconds : 0;
    const double left = done > 0 ? seconds * double(m_nProgressTotal - done) / double(done) : -1.0;
    m_Ui.progress(done, strformat("%lld/%lld pages, %.1f KiB/s, %s left", (long long)done,
                                  (long long)m_nProgressTotal, rate,
                                  left < 0 ? "?" : ProgressMeter::formatDuration(left).c_str()));
}

// This is a blocking wait shown as a progress bar of steps × ms, for example 35 × 1000 ms = 35 s.
void CPageFlash::waitSteps(const std::string& title, int steps, int ms) {
    m_Ui.progressBegin(title, steps);
    for (int i = 1; i <= steps; ++i) {
        m_Link.clock().sleepMs(ms);
        m_Ui.progress(i, {});
    }
    m_Ui.progressEnd();
}

// Does nothing without a USB connection. Otherwise it disconnects if connected, pauses 100 ms and
// connects again.
void CPageFlash::reopenUsb() {
    if (!m_Link.m_pUsb) return;
    if (m_Link.m_pUsb->IsConnected()) m_Link.m_pUsb->Disconnect();
    m_Link.clock().sleepMs(100);
    m_Link.m_pUsb->Connect();
}

// A page takes two commands: WritePage carries the bytes to `target`, and FlashPage programs them
// and reports the device's CRC. The result is Ok only when that CRC equals the CRC-16/XMODEM of
// the same bytes. On a command failure both CRC outputs are left as they were.
CPageFlash::PageResult CPageFlash::writePage(uint8_t address, uint32_t target, const uint8_t* data,
                                             size_t length, int kind, uint16_t& deviceCrc,
                                             uint16_t& expectedCrc) {
    const std::span<const uint8_t> bytes(data, length);
    CLG7_API_WritePage write(address, target, bytes);
    if (!write.Execute(m_Link)) {
        trace::write(strformat("Error in CLG7_API_WritePage nPage=%u\n", target));
        return PageResult::WriteFailed;
    }
    CLG7_API_FlashPage flash(address, kind);
    if (!flash.Execute(m_Link)) {
        trace::write(strformat("Error in CLG7_API_FlashPage nPage=%u\n", target));
        return PageResult::FlashFailed;
    }
    deviceCrc = flash.m_nCRC;
    expectedCrc = crc16Xmodem(bytes);
    return deviceCrc == expectedCrc ? PageResult::Ok : PageResult::CrcMismatch;
}

// With 256-byte pages among the first 512, the loader's flags decide. Other pages are scanned
// against the erased value, 0xFF for the general image and 0x00 for the boot image. For example,
// page 3 of 128-byte pages covers bytes 384..511.
bool CPageFlash::pageUsed(bool boot, uint32_t pageSize, uint32_t n) const {
    const CHexData& hex = m_pItem->m_HexData;
    const std::vector<uint8_t>& image = boot ? hex.m_BootImage : hex.m_Image;
    // Pages are device pages of pageSize bytes; with 256 they are the loader's page flags.
    if (pageSize == kFlashPageBytes && n < uint32_t(kFlashPageCount))
        return (boot ? hex.m_BootPageFlags[n] : hex.m_PageFlags[n]) != 0;
    // A page that would reach past the end of the image is never sent.
    if (size_t(n + 1) * pageSize > image.size()) return false;
    // The boot image's last page carries its CRC and is always sent.
    if (boot && n == uint32_t(kBootImageSize / pageSize) - 1) return true;
    return anyByteOtherThan(image.data() + size_t(n) * pageSize, pageSize, boot ? 0x00 : 0xFF);
}

// Runs before the erase. A binary or bitstream counts as non-empty by its loaded length. Other
// kinds scan pages 0..range-1, with range clamped to 480 just as in uploadPages.
bool CPageFlash::hasPagesToSend(int kind, uint32_t pageSize, uint32_t range) const {
    if (kind == kKindBinary || kind == kKindBitstream)
        return m_pItem->m_HexData.m_nLoadedLength > 0;
    if (range == 0 || range > uint32_t(kMaxApplicationPages)) range = kMaxApplicationPages;
    for (uint32_t n = 0; n < range; ++n)
        if (pageUsed(kind == kKindBootHex, pageSize, n)) return true;
    return false;
}

// Range 0, or one above 480, is clamped to 480, with a message except for binaries. Used pages are
// counted within the range, and with none the upload ends before anything is written.
int CPageFlash::uploadPages(uint8_t address, uint32_t pageSize, uint32_t range, int kind,
                            bool boot) {
    if (range == 0) {
        m_Ui.message(kRangeCode1);
        range = kMaxApplicationPages;
    } else if (range > kMaxApplicationPages) {
        if (kind != kKindBinary) m_Ui.message(kRangeCode2);
        range = kMaxApplicationPages;
    }
    CHexData& hex = m_pItem->m_HexData;
    const std::vector<uint8_t>& image = boot ? hex.m_BootImage : hex.m_Image;
    const uint32_t imagePages = uint32_t(kBootImageSize / pageSize);
    auto used = [&](uint32_t n) { return pageUsed(boot, pageSize, n); };
    int inRange = 0;
    for (uint32_t n = 0; n < range; ++n) inRange += used(n) ? 1 : 0;
    if (inRange < 1) {
        m_Ui.message(kNoPageFound);
        return 0;
    }
    // The boot image is walked over its full kBootImageSize / pageSize pages, for example 512
    // pages of 256 bytes, whatever the range. The progress total counts only the used pages of
    // this walk.
    const uint32_t last = boot ? imagePages : range;
    int total = 0;
    for (uint32_t n = 0; n < last; ++n) total += used(n) ? 1 : 0;
    beginProgress(boot ? "Flash (Boot-Image)" : "Flash", total);

    // For example, a base value of 0x1E0 gives 0x1E000, so boot page 2 of 256 bytes goes to
    // 0x1E200.
    const uint32_t base = boot ? hex.m_nBaseUpperAddress * 256u : 0u;
    int errors = 0;
    int done = 0;
    // n advances only past an unused page or a verified one. A failed page is written again with
    // `errors` one higher.
    for (uint32_t n = 0; n < last;) {
        if (errors > kMaxImagePageErrors) break;
        if (!used(n)) {
            ++n;
            continue;
        }
        // A cancel is honoured only when no retry is pending, so a failing page is not abandoned
        // halfway.
        if (errors == 0 && cancelRequested()) break;
        if (errors > 0) ++m_Stats.retries;
        const uint32_t target = base + n * pageSize;
        uint16_t deviceCrc = 0, expectedCrc = 0;
        const PageResult r = writePage(address, target, image.data() + size_t(n) * pageSize,
                                       pageSize, kind, deviceCrc, expectedCrc);
        if (r == PageResult::Ok) {
            ++done;
            ++m_Stats.pagesWritten;
            m_Stats.bytesWritten += pageSize;
            stepProgress(done);
            errors = 0;
            ++n;
            continue;
        }
        if (r == PageResult::CrcMismatch) {
            const std::string text =
                strformat(kCrcErrorFormat, deviceCrc, expectedCrc, int(n), target, errors);
            trace::write(text + "\n");
            // The message box appears only from the fifth attempt on a page, when `errors` is 4 or
            // 5. Earlier CRC errors go only to the trace.
            if (errors > 3) m_Ui.message(text, {}, Icon::Exclamation);
        }
        ++errors;
    }
    m_Ui.progressEnd();
    // A cancel returns 0 without an error message, and the caller turns it into kCancelledText.
    if (m_bCancelled && errors == 0) return 0;
    if (errors != 0) {
        m_Ui.message(kUploadFailed, {}, Icon::Stop);
        return 0;
    }
    return 1;
}

int CPageFlash::UploadImagePages(uint8_t address, uint32_t pageSize, uint32_t range, int kind) {
    return uploadPages(address, pageSize, range, kind, false);
}

int CPageFlash::UploadBootImagePages(uint8_t address, uint32_t pageSize, uint32_t range, int kind) {
    return uploadPages(address, pageSize, range, kind, true);
}

int CPageFlash::UploadBinaryImage(uint8_t address, uint32_t pageSize, int kind,
                                  const std::string& fileName) {
    CHexData& hex = m_pItem->m_HexData;
    const uint32_t length = hex.m_nLoadedLength;
    // Raw Cyclone files carry no boot marker.
    if (lowerExtension(fileName) == ".rbf") kind = 6;
    // An empty load succeeds without sending anything.
    if (length == 0) return 1;
    // Rounds up, so 1000 bytes at 256 per page give 4 pages, the last one holding 232 bytes.
    const uint32_t pages = (length + pageSize - 1) / pageSize;
    beginProgress("Flash", length / pageSize + 1);
    // The application is marked valid (0xC2 in its first byte) only once all of it is in.
    if (kind == kKindBinary) hex.m_Image[0] = 0xFF;
    int errors = 0;
    int done = 0;
    for (uint32_t n = 0; n < pages;) {
        if (errors > kMaxBinaryPageErrors) {
            m_Ui.message(kNoReactionAvr, {}, Icon::Stop);
            break;
        }
        if (errors == 0 && cancelRequested()) break;
        if (errors > 0) ++m_Stats.retries;
        const uint32_t at = n * pageSize;
        // The last piece is only as long as the bytes that remain, so no data past m_nLoadedLength
        // is sent.
        const size_t piece = std::min<size_t>(pageSize, length - at);
        uint16_t deviceCrc = 0, expectedCrc = 0;
        const PageResult r =
            writePage(address, at, hex.m_Image.data() + at, piece, kind, deviceCrc, expectedCrc);
        if (r == PageResult::Ok) {
            ++done;
            ++m_Stats.pagesWritten;
            m_Stats.bytesWritten += int64_t(piece);
            stepProgress(done);
            errors = 0;
            ++n;
            continue;
        }
        if (r == PageResult::CrcMismatch) {
            const Answer a =
                m_Ui.message(strformat(kCrcRepeatFormat, deviceCrc, expectedCrc, int(n), at), {},
                             Icon::Stop, Buttons::YesNo);
            // Yes retries the same page. No makes errors 11 after the increment, and the next turn
            // stops with the no-reaction message.
            if (a == Answer::No) errors = 10;
        } else {
            // Command failures are retried after 10 ms without asking the user.
            m_Link.clock().sleepMs(10);
        }
        ++errors;
    }
    m_Ui.progressEnd();
    if (m_bCancelled && errors == 0) return 0;
    // Page 0 is written again with the full page size and 0xC2 in its first byte. The image keeps
    // the marker afterwards.
    if (errors == 0 && kind == kKindBinary) {
        hex.m_Image[0] = kBinaryValidMarker;
        uint16_t deviceCrc = 0, expectedCrc = 0;
        // A marker page that does not verify leaves an application that will not start.
        if (writePage(address, 0, hex.m_Image.data(), pageSize, kind, deviceCrc, expectedCrc) !=
            PageResult::Ok)
            errors = 1;
    }
    if (errors != 0) {
        m_Ui.message(kUpdateIncorrect, {}, Icon::Stop);
        return 0;
    }
    return 1;
}

// Acts only when ident byte 0 is 6 or 7 and ident byte 2 is 3; every other controller succeeds
// without writing. The .bsh file next to `fileName` is read, or else the member of that name in
// the newest bundle.
int CPageFlash::SetDeviceHardwareFile_(uint8_t address, uint32_t pageSize,
                                       const std::string& fileName) {
    const auto& id = m_pItem->m_Ident;
    if (!((id[0] == 6 || id[0] == 7) && id[2] == 3)) return 1;
    const fs::path bsh = fs::path(fileName).replace_extension(".bsh");
    std::vector<uint8_t> file;
    std::error_code ec;
    if (fs::exists(bsh, ec)) {
        std::ifstream in(bsh, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.eof() && in.fail()) file.clear();
    } else {
        const fs::path bundle = FindNewestBundle();
        BundleEntry entry;
        if (bundle.empty() || !FindBundleMember(bundle, bsh.filename().string(), entry, m_Ui) ||
            ReadBundleMember(bundle, entry, file) != BundleStatus::Ok) {
            m_Ui.message(strformat(kCannotOpenFormat, bsh.string().c_str()), {}, Icon::Exclamation);
            return 0;
        }
    }
    // The file length must fit the two-byte length header, and the header plus the file must fit
    // kHardwareBlockMax.
    if (file.size() + 2 > kHardwareBlockMax || file.size() > 0xFFFF) {
        m_Ui.message(kUpdateIncorrect, {}, Icon::Stop);
        return 0;
    }
    // The block is the length in little-endian order, then the file, zero-padded to whole pages.
    // For example, a 300-byte file becomes 302 bytes and is padded to 512 with 256-byte pages,
    // written from 0x1B800.
    std::vector<uint8_t> block;
    block.push_back(uint8_t(file.size()));
    block.push_back(uint8_t(file.size() >> 8));
    block.insert(block.end(), file.begin(), file.end());
    block.resize((block.size() + pageSize - 1) / pageSize * pageSize, 0);
    int errors = 0;
    for (size_t at = 0; at < block.size();) {
        if (errors > kMaxBinaryPageErrors) {
            m_Ui.message(kNoReactionAvr, {}, Icon::Stop);
            break;
        }
        if (errors > 0) ++m_Stats.retries;
        uint16_t deviceCrc = 0, expectedCrc = 0;
        const PageResult r =
            writePage(address, kHardwareFileAddress + uint32_t(at), block.data() + at, pageSize,
                      kKindBitstream, deviceCrc, expectedCrc);
        if (r == PageResult::Ok) {
            errors = 0;
            at += pageSize;
            continue;
        }
        m_Link.clock().sleepMs(10);
        ++errors;
    }
    if (errors != 0) {
        m_Ui.message(kUpdateIncorrect, {}, Icon::Stop);
        return 0;
    }
    return 1;
}

// `fail` sets the error status and the step name, removes both temporary copies and closes the
// progress display. `failOrCancelled` replaces the step name with kCancelledText after a cancel.
int CPageFlash::UpdateController(UpdateItem& item, std::string fileName) {
    m_pItem = &item;
    m_Stats = {};
    m_bCancelled = false;
    const std::string originalName = fileName;
    const uint8_t address = item.m_nAddress;
    auto fail = [&](const char* step) {
        item.m_nStatus = kUpdateError;
        item.m_StatusText = step;
        item.m_HexData.RemoveTemporaryCopy();
        item.m_HexData.RemoveExtractedHex();
        m_Ui.progressEnd();
        return 0;
    };
    auto failOrCancelled = [&](const char* step) {
        return fail(m_bCancelled ? kCancelledText : step);
    };

    // 1-2: who is there
    m_Ui.progressBegin("Update", 0);
    CLG7_API_GetCIDBIDSW ident(address);
    if (!ident.Execute(m_Link)) return fail(kStepGetCIDBIDSW);
    // Outside command-line mode, only the first four ident bytes must match the stored ones, so a
    // different software version is accepted.
    if (m_Options.commandLine) {
        item.m_Ident = ident.m_Bytes;
    } else if (!std::equal(item.m_Ident.begin(), item.m_Ident.begin() + 4, ident.m_Bytes.begin())) {
        return fail(kStepIdentDiffers);
    }

    // 3: the file
    int kind = 0, replaced = 0;
    // The board id in ident byte 0 lets the loader pick the boot image (0x10) or the XC164 kind
    // (0x16).
    if (!item.m_HexData._ParseHexFile_(fileName, kind, replaced, item.m_Ident[0], m_Ui))
        return fail(kStepParse);
    m_Stats.kind = kind;
    item.m_nStatus = kUpdateDoing;
    if (cancelRequested()) return fail(kCancelledText);

    if (kind == kKindXc164) {
        // 4: the XC164 goes through its bootstrap loader with the switches set by hand.
        m_Ui.message(kSwitchesToUpdate, {}, Icon::Information);
        // A description file's extracted HEX text takes precedence over the file itself. Without a
        // C16x loader this path fails.
        const std::string hexFile = item.m_HexData.extractedHex().empty()
                                        ? fileName
                                        : item.m_HexData.extractedHex().string();
        const int ok = m_Options.c16x ? m_Options.c16x->Flash(hexFile, item.m_HexData, m_Ui) : 0;
        item.m_HexData.RemoveExtractedHex();
        m_Ui.message(ok ? kC16xSuccess : kC16xFailure, {}, ok ? Icon::Information : Icon::Stop);
        if (m_Options.closeMainWindow) m_Options.closeMainWindow();
        // A failed load must not end as ready.
        if (!ok) return fail(kStepBootImage);
    } else {
        // 5-7: into the bootloader, page geometry
        CLG7_API_GetProzessorID proc(address);
        if (!proc.Execute(m_Link)) return fail(kStepProzessorID);
        const uint8_t processor = proc.m_ProzessorID[0];
        // A second ProzessorID byte of 2 is taken to mean the bootloader already runs, so
        // GoBootloader is skipped.
        if (proc.m_ProzessorID[1] != 2) {
            CLG7_API_GoBootloader boot(address, m_Options.bootloaderKey);
            if (!boot.Execute(m_Link)) return fail(kStepGoBootloader);
        }
        CLG7_API_GetPageSize geometry(address);
        if (!geometry.Execute(m_Link)) return fail(kStepGetPageSize);
        if (geometry.m_nPageSize == 0) return fail(kStepPageSizeZero);
        if (geometry.m_nApplicationPages == 0) return fail(kStepRangeZero);
        // Nothing is erased for a page the write command cannot carry.
        if (geometry.m_nPageSize > kFlashPageBytes) return fail(kStepPageSizeTooLarge);
        if (cancelRequested()) return fail(kCancelledText);

        // A file with nothing to send must not cost the controller its application.
        const uint32_t ps = geometry.m_nPageSize;
        const uint32_t range = geometry.m_nApplicationPages;
        // Checked before the erase, so a file with no used page leaves the flash untouched.
        if (!hasPagesToSend(kind, ps, range)) {
            m_Ui.message(kNoPageFound);
            return fail(kind == kKindBootHex                              ? kStepBootImage
                        : (kind == kKindBinary || kind == kKindBitstream) ? kStepBinary
                                                                          : kStepHexImage);
        }

        // 8-9: erase
        const double eraseStart = m_Link.clock().nowMs();
        CLG7_API_ChipErase erase(address);
        if (!erase.Execute(m_Link)) return fail(kStepChipErase);
        // Processors 1 and 4 get an extra PageErase with 0xFF after the chip erase.
        if (processor == 1 || processor == 4) {
            CLG7_API_PageErase pageErase(address, 0xFF);
            if (!pageErase.Execute(m_Link)) return fail(kStepPageErase);
        }

        // 10: the pages
        switch (kind) {
            case kKindBootHex:
                if (!UploadBootImagePages(address, ps, range, kind))
                    return failOrCancelled(kStepBootImage);
                break;
            case kKindBinary:
            case kKindBitstream:
                if (!UploadBinaryImage(address, ps, kind, fileName))
                    return failOrCancelled(kStepBinary);
                // Uses the name passed in, because `fileName` may have become the temporary bundle
                // copy, while the .bsh is looked up next to the original.
                if (kind == kKindBitstream && !SetDeviceHardwareFile_(address, ps, originalName))
                    return fail(kStepHardwareFile);
                break;
            default:
                if (!UploadImagePages(address, ps, range, kind))
                    return failOrCancelled(kStepHexImage);
                break;
        }
        m_Stats.uploadMs = m_Link.clock().nowMs() - eraseStart;

        // 11: restart into the new application
        CLG7_API_ResetController reset(address);
        if (!reset.Execute(m_Link)) return fail(kStepReset);
    }

    // 12: boards with id 0x10 are followed by their own device's restart handling.
    if (item.m_Ident[0] == kBoardBootImage) {
        // This path returns right after the reset command, without the restart waits or the check
        // that the controller left its bootloader.
        m_Ui.progressEnd();
        return 1;
    }
    const double restartStart = m_Link.clock().nowMs();
    // 13-15: the device restarts and enumerates its controllers again.
    if (address < 0x27) {
        if (m_Link.m_pUsb && m_Link.m_pUsb->IsConnected()) m_Link.m_pUsb->Disconnect();
        waitSteps("Neustart", 35, 1000);
    }
    reopenUsb();
    // Addresses other than 0x20 and 0x01 wait 12.1 s and then restart the controller enumeration
    // with two broadcasts 100 ms apart.
    if (address != 0x20 && address != 0x01) {
        m_Link.clock().sleepMs(12000);
        m_Link.clock().sleepMs(100);
        CLG7_API_BC_EnumReset enumReset;
        if (!enumReset.Execute(m_Link)) return fail(kStepEnumReset);
        m_Link.clock().sleepMs(100);
        CLG7_API_BC_EnumStart enumStart;
        if (!enumStart.Execute(m_Link)) return fail(kStepEnumStart);
    }
    // 16
    waitSteps("Neustart", 7, 500);
    m_Stats.restartMs = m_Link.clock().nowMs() - restartStart;
    item.m_HexData.RemoveTemporaryCopy();
    reopenUsb();
    if (kind != kKindXc164) {
        // The controller must have left its bootloader: one that still runs it (or is gone)
        // did not take the reset, whatever the pages said.
        CLG7_API_GetProzessorID after(address);
        // A controller that still reports 2, or does not answer, is a failed reset even though
        // every page verified.
        if (!after.Execute(m_Link) || after.m_ProzessorID[1] == 2) return fail(kStepReset);
    }
    item.m_nStatus = kUpdateReady;
    item.m_StatusText.clear();
    CLG7_API_GetCIDBIDSW again(address);
    // A failed re-read still counts as done, but with status kUpdateNoIdent and the old identity
    // kept.
    if (again.Execute(m_Link))
        item.m_Ident = again.m_Bytes;
    else
        item.m_nStatus = kUpdateNoIdent;
    m_Ui.progressEnd();
    return 1;
}

}  // namespace tav
