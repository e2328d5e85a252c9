// Splitting configuration images, the unreadable-image handling and the data-format check.
#include <gtest/gtest.h>

#include <string>

#include "common/paths.h"
#include "common/scripted_ui.h"
#include "common/test_dir.h"
#include "config/transfer.h"

namespace {

// Builds an image with an optional leading 0xFF, a little-endian position D = 2 + dataBytes, the
// data bytes 0x10, 0x11, and so on, the directory text and a 0, all padded with zeros. For
// example, 20 data bytes give D = 22, stored as 0x16 0x00.
std::vector<uint8_t> image(bool leadingFF, const std::string& directory, size_t dataBytes) {
    std::vector<uint8_t> out;
    if (leadingFF) out.push_back(0xFF);
    const size_t d = 2 + dataBytes;
    out.push_back(uint8_t(d));
    out.push_back(uint8_t(d >> 8));
    for (size_t i = 0; i < dataBytes; ++i) out.push_back(uint8_t(0x10 + i));
    out.insert(out.end(), directory.begin(), directory.end());
    out.push_back(0);
    // Zero padding up to the full buffer size, as a read buffer would hold.
    out.resize(tav::kConfigImageMax, 0);
    return out;
}

TEST(ParseConfigImage, DirectoryGivesStructuresAtTheirPositions) {
    // The leading 0xFF must not shift the offsets: both variants expect TEMP at 2.
    for (bool ff : {false, true}) {
        std::vector<tav::DeviceStructure> out;
        // TEMP takes 4 bytes from 2 (0x10..0x13) and NAME takes 16 bytes from 6, starting at 0x14;
        // 2 + 4 + 16 = 22 = D. The START entry yields no structure.
        ASSERT_TRUE(tav::ParseConfigImage(image(ff, "START*0#TEMP*4#NAME*16#", 20), out));
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].name, "TEMP");
        EXPECT_EQ(out[0].start, 2u);
        EXPECT_EQ(out[0].data, (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x13}));
        EXPECT_EQ(out[1].name, "NAME");
        EXPECT_EQ(out[1].start, 6u);
        ASSERT_EQ(out[1].data.size(), 16u);
        EXPECT_EQ(out[1].data.front(), 0x14);
        EXPECT_EQ(out[1].kind, tav::kStructureFromImage);
    }
}

TEST(ParseConfigImage, BrokenImagesAreRefusedWithoutReadingPastThem) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        // Cases that give no count pass SIZE_MAX unchanged.
        size_t read = SIZE_MAX;  // bytes the controller sent
    };
    auto farDirectory = image(false, "START*0#", 0);
    farDirectory[0] = 0x00;
    // The bytes 0x00, 0x10 give D = 0x1000 = 4096, one past the highest position the parser
    // allows.
    farDirectory[1] = 0x10;  // D = 4096
    // 24 bytes from the device: a 4000-byte structure "A" would be the buffer's padding.
    const std::vector<uint8_t> padded = {0x08, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                         0x53, 0x54, 0x41, 0x52, 0x54, 0x2A, 0x30, 0x23,
                                         0x41, 0x2A, 0x34, 0x30, 0x30, 0x30, 0x23, 0x00};
    auto paddedBuffer = padded;
    paddedBuffer.resize(tav::kConfigImageMax, 0);
    // The NAME*17 case ends at 2 + 4 + 17 = 23, which is past D = 22 and so overlaps the
    // directory.
    const Case cases[] = {
        {"structure beyond the bytes read", padded},
        {"structure into the buffer's padding", paddedBuffer, padded.size()},
        {"structure overlapping the directory", image(false, "START*0#TEMP*4#NAME*17#", 20)},
        {"entry without '#'", image(false, "START*0#TEMP*4", 4)},
        {"length beyond the image", image(false, "START*0#HUGE*5000#", 0)},
        {"directory position above 4095", farDirectory},
        {"too short", {0x02}},
    };
    for (const auto& c : cases) {
        std::vector<tav::DeviceStructure> out;
        EXPECT_FALSE(tav::ParseConfigImage(c.bytes, out, tav::DeviceKind::Logger, c.read))
            << c.what;
        // On failure the output stays empty, so callers never see some of the structures.
        EXPECT_TRUE(out.empty()) << c.what;
    }
}

// The directory may only be found within the bytes the controller sent.
TEST(ParseConfigImage, OnlyTheBytesReadCount) {
    // D = 2 + 4 = 6, so the directory text of 15 characters and its 0 end at byte 6 + 15 + 1 = 22.
    const auto full = image(false, "START*0#TEMP*4#", 4);
    std::vector<tav::DeviceStructure> out;
    EXPECT_TRUE(tav::ParseConfigImage(full, out, tav::DeviceKind::Logger, 6 + 15 + 1));
    out.clear();
    // With only 6 bytes read, the directory lies beyond the bytes read, so the image is refused
    // even though the buffer holds it.
    EXPECT_FALSE(tav::ParseConfigImage(full, out, tav::DeviceKind::Logger, 6));
}

TEST(HandleUnreadableImage, WritesTheDiagnosticImageAndOffersTheDefaults) {
    tavtest::TempDir dir;
    // The diagnostic file goes into the temporary directory. The override is cleared at the end so
    // later tests do not write into the removed directory.
    tav::paths::setStateOverride(dir.path());
    tav::ControllerConfig c;
    c.cid = 0x7E;
    c.image = image(false, "BROKEN", 0);
    tav::ScriptedUi ui;
    // Two Yes answers: one to writing the diagnostic image, one to restoring the defaults.
    ui.script({tav::Answer::Yes, tav::Answer::Yes});
    tav::HandleUnreadableImage(nullptr, c, &ui);
    const auto file = dir / "LG7_ConfigurationCID0x7E.info";
    const auto texts = ui.texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0],
              "Can not read EEPROM [CID=0x7E]\n\nDo you want create a image for "
              "diagnostics?\n\n[" +
                  file.string() + "]");
    EXPECT_EQ(texts[1], "Set configuration to default? [CID=0x7E]");
    // With no communication object passed, accepting the defaults ends in this error text instead
    // of a device call.
    EXPECT_EQ(texts[2], "pcComClass==NULL (1364) (CLG7_API_SetDefaultConfig)");
    // The file holds the full buffer as passed, padding included.
    EXPECT_EQ(tavtest::readBytes(file).size(), tav::kConfigImageMax);
    tav::paths::setStateOverride({});
}

TEST(CheckDataFormat, MessagesAndAnswers) {
    // make(1, 2, 0x0102) is printed as "01.02.0102" in the messages.
    const auto v = tav::DataFormatVersion::make(1, 2, 0x0102);
    const auto other = tav::DataFormatVersion::make(1, 3, 0x0007);
    struct Case {
        tav::DataFormatVersion pc;
        bool writing;
        tav::Answer answer;
        bool proceed;
        std::string text;  // empty: no message
    };
    const std::string differ =
        "Ungleiches Datenformat! Datensätze sind dadurch nicht konsistent!\n"
        "(Datenformat PC:01.03.0007, xGW:01.02.0102)";
    const std::string unknown =
        "Ungleiches Datenformat! Beschreibungsformat vom PC stimmt evtl.\nnicht mit dem Format "
        "auf dem Gerät überein.\n(Datenformat xGW:01.02.0102, PC:00.00.0000)";
    const Case cases[] = {
        {v, true, tav::Answer::No, true, ""},
        {other, false, tav::Answer::Ok, true, differ},
        {other, true, tav::Answer::No, false, differ + "\n\nTrotzdem schreiben?"},
        {other, true, tav::Answer::Yes, true, differ + "\n\nTrotzdem schreiben?"},
        {{}, true, tav::Answer::No, false, unknown + "\n\nTrotzdem schreiben?"},
    };
    for (const auto& c : cases) {
        tav::ScriptedUi ui(c.answer);
        EXPECT_EQ(tav::CheckDataFormat(true, c.pc, v, c.writing, &ui), c.proceed) << c.text;
        const auto texts = ui.texts();
        if (c.text.empty()) {
            EXPECT_TRUE(texts.empty());
        } else {
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0], c.text);
            // Writing asks a Yes/No question and the answer decides; reading only informs with Ok
            // and always proceeds.
            EXPECT_EQ(ui.messages()[0].buttons, c.writing ? tav::Buttons::YesNo : tav::Buttons::Ok);
        }
    }
}

}  // namespace

// One table describes the device: a device one of whose controllers has the table's format
// does not warn for its other controllers, whose software differs; a device none of whose
// controllers fits warns once, with the format of its first controller.
TEST(CheckDataFormat, OnceForTheDeviceAndNotForItsOtherControllers) {
    // Each controller carries one structure named after its id and marked modified, with the given
    // software version and configuration version.
    auto controller = [](uint8_t cid, uint8_t major, uint8_t minor, uint16_t configVersion) {
        tav::ControllerConfig c;
        c.cid = cid;
        c.ident.softwareMajor = major;
        c.ident.softwareMinor = minor;
        c.configVersion = configVersion;
        tav::DeviceStructure s;
        s.name = s.kindText = "S" + std::to_string(cid);
        s.modified = true;
        c.structures.push_back(s);
        return c;
    };
    struct Case {
        const char* what;
        uint8_t mainMajor;
        size_t messages;
    };
    const Case cases[] = {
        {"consistent device, other software on the other controllers", 2, 0},
        {"no controller has the table's format", 3, 1},
    };
    for (const auto& c : cases) {
        tav::DeviceConfig d;
        d.pcFormat = tav::DataFormatVersion::make(2, 0x11, 0x0345);
        // The order of an enumeration over a serial line: controller 128 comes first.
        d.controllers = {controller(0x80, 1, 5, 0x100), controller(0x7E, c.mainMajor, 0x11, 0x0345),
                         controller(0x7F, 1, 0, 7)};
        tav::ScriptedUi ui(tav::Answer::Yes);
        // The result is true in both cases because the scripted UI answers Yes to any question.
        EXPECT_TRUE(tav::CheckDataFormat(d, true, &ui)) << c.what;
        ASSERT_EQ(ui.texts().size(), c.messages) << c.what;
        if (c.messages) {
            EXPECT_NE(ui.texts()[0].find("xGW:01.05.0100"), std::string::npos) << ui.texts()[0];
        }
    }
}
