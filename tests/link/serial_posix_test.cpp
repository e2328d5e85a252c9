// The serial port against a real pseudo-terminal pair: the test holds the master side (the
// line), CSerial opens the slave as it would open /dev/ttyUSB0.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/trace.h"
#include "common/ui.h"
#include "link/serial.h"

namespace tav {
namespace {

namespace fs = std::filesystem;

class RecordingUi final : public Ui {
public:
    Answer message(const std::string& text, const std::string&, Icon icon, Buttons) override {
        texts.push_back(text);
        icons.push_back(icon);
        return Answer::Ok;
    }
    std::vector<std::string> texts;
    std::vector<Icon> icons;
};

class SerialPty : public ::testing::Test {
protected:
    void SetUp() override {
        char name[256] = {};
        ASSERT_EQ(openpty(&m_master, &m_slave, name, nullptr, nullptr), 0);
        m_path = name;
        m_dir = fs::temp_directory_path() / ("serial_test_" + std::to_string(getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override {
        if (m_master >= 0) close(m_master);
        if (m_slave >= 0) close(m_slave);
        fs::remove_all(m_dir);
    }

    void lineWrite(const std::string& bytes) {
        ASSERT_EQ(write(m_master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        tcdrain(m_master);
    }
    // The next `want` bytes that the port sent (fewer if they do not come).
    std::string lineRead(size_t want) {
        std::string out;
        char buf[4096];
        pollfd p{m_master, POLLIN, 0};
        while (out.size() < want && poll(&p, 1, 2000) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = read(m_master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    termios slaveSettings() {
        termios t{};
        EXPECT_EQ(tcgetattr(m_slave, &t), 0);
        return t;
    }

    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
    fs::path m_dir;
};

TEST_F(SerialPty, OpenCloseAndReopenCarryData) {
    CSerial port(m_path, 7, 115200);
    EXPECT_EQ(port.IsOpen(), 0);
    ASSERT_EQ(port.Open(50), 1);
    EXPECT_EQ(port.IsOpen(), 1);
    EXPECT_EQ(port.GetPortNumber(), 7u);
    port.Close();
    EXPECT_EQ(port.IsOpen(), 0);
    port.Close();  // a second Close is harmless

    port.SetBaudRate(460800);
    ASSERT_EQ(port.Open(50), 1);
    const uint8_t ping[] = {0x56, 0x00, 0xFF};
    EXPECT_EQ(port.Send(ping, sizeof ping), sizeof ping);
    EXPECT_EQ(lineRead(3), std::string("\x56\x00\xFF", 3));
    lineWrite("C");
    uint8_t byte = 0;
    int error = 7;
    EXPECT_EQ(port.ReceiveByte(&byte, &error), 1u);
    EXPECT_EQ(byte, 'C');
    EXPECT_EQ(error, 0);
    port.Close();
}

// A port that is missing, names the USB connection or is not a terminal fails Open without
// leaving the object open.
TEST_F(SerialPty, OpenFailsCleanly) {
    const fs::path plainFile = m_dir / "plain";
    std::ofstream(plainFile) << "x";
    struct Case {
        std::string device;
        uint32_t number;
    } cases[] = {
        {(m_dir / "missing").string(), 3},
        {m_path, 256},
        {plainFile.string(), 4},
        {"", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device + " #" + std::to_string(c.number));
        CSerial port(c.device, c.number, 115200);
        EXPECT_EQ(port.Open(50), 0);
        EXPECT_EQ(port.IsOpen(), 0);
        const uint8_t b = 1;
        EXPECT_EQ(port.Send(&b, 1), 0u);
    }
}

TEST_F(SerialPty, FailedOpenLeavesObjectReusable) {
    const fs::path link = m_dir / "ttyLater";
    CSerial port(link.string(), 9, 115200);
    EXPECT_EQ(port.Open(50), 0);
    fs::create_symlink(m_path, link);  // the adapter is plugged in
    ASSERT_EQ(port.Open(50), 1);
    lineWrite("W");
    std::string got;
    EXPECT_EQ(port.Receive(got), 1u);
    EXPECT_EQ(got, "W");
    port.Close();
}

TEST_F(SerialPty, BusyPortFailsSecondOpenUntilClosed) {
    CSerial first(m_path, 1, 115200);
    CSerial second(m_path, 1, 115200);
    ASSERT_EQ(first.Open(50), 1);
    EXPECT_EQ(second.Open(50), 0);
    EXPECT_EQ(second.IsOpen(), 0);
    first.Close();
    EXPECT_EQ(second.Open(50), 1);
    second.Close();
}

TEST_F(SerialPty, DeletingAnOpenPortReleasesIt) {
    {
        CSerial forgotten(m_path, 1, 115200);
        ASSERT_EQ(forgotten.Open(50), 1);
    }
    CSerial next(m_path, 1, 115200);
    EXPECT_EQ(next.Open(50), 1);
    next.Close();
}

TEST_F(SerialPty, SendOfNothingWritesNothing) {
    CSerial port(m_path, 1, 115200);
    ASSERT_EQ(port.Open(50), 1);
    const uint8_t b = 0x41;
    EXPECT_EQ(port.Send(&b, 0), 0u);
    EXPECT_EQ(port.Send(std::string()), 0u);
    EXPECT_EQ(port.Send(std::string("DEZUZIV")), 7u);
    EXPECT_EQ(port.SendByte(0x76), 1u);
    EXPECT_EQ(lineRead(8), "DEZUZIVv");  // the empty sends put nothing in front
    port.Close();
}

TEST_F(SerialPty, ReceiveWithoutDataTimesOutWithZeros) {
    CSerial port(m_path, 1, 115200);
    ASSERT_EQ(port.Open(20), 1);
    uint8_t buf[8];
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(port.Receive(buf, sizeof buf), 0u);
    for (uint8_t b : buf) EXPECT_EQ(b, 0);

    uint8_t byte = 0x55;
    int error = 1;
    EXPECT_EQ(port.ReceiveByte(&byte, &error), 0u);
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(error, 0);  // a time-out is not a line failure

    std::string s = "old";
    EXPECT_EQ(port.Receive(s), 0u);
    EXPECT_EQ(s, "");
    port.Close();
}

// A read waits only for the first byte and then returns what has arrived; with a long
// time-out a read that waited for the full count would hold the test up.
TEST_F(SerialPty, ReceiveReturnsWhatIsThere) {
    CSerial port(m_path, 1, 115200);
    ASSERT_EQ(port.Open(50), 1);
    ASSERT_EQ(port.SetTimeouts(20000), 1);
    EXPECT_EQ(port.GetTimeouts(), 20000u);
    lineWrite(std::string("\x01\x02\x03", 3));
    uint8_t buf[100];
    std::memset(buf, 0xAA, sizeof buf);
    ASSERT_EQ(port.Receive(buf, sizeof buf), 3u);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[2], 3);
    EXPECT_EQ(buf[3], 0);
    EXPECT_EQ(buf[99], 0);

    // A count smaller than what waits takes only the count; the rest stays queued.
    lineWrite("abcdef");
    EXPECT_EQ(port.Receive(buf, 4), 4u);
    std::string rest;
    EXPECT_EQ(port.Receive(rest), 2u);
    EXPECT_EQ(rest, "ef");

    // Purge drops what has arrived.
    lineWrite("junk");
    pollfd p{m_slave, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    port.SetTimeouts(20);
    port.Purge();
    EXPECT_EQ(port.Receive(rest), 0u);
    port.Close();
}

TEST_F(SerialPty, LineSettingsReachTheTerminal) {
    struct Case {
        const char* name;
        uint32_t baud;
        speed_t speed;
        uint8_t byteSize, parity, stopBits;
        bool cts;
        int xonxoff;
        tcflag_t cflagSet, cflagClear, iflagSet, iflagClear;
    } cases[] = {
        {"default 115200", 115200, B115200, 8, 0, 0, false, 0, CS8 | CREAD | CLOCAL,
         PARENB | CSTOPB | CRTSCTS, 0, IXON | IXOFF | ICRNL | ISTRIP},
        {"CGW rate", 460800, B460800, 8, 0, 0, false, 0, CS8, PARENB, 0, 0},
        {"bootloader 9600 even", 9600, B9600, 8, 2, 0, false, 0, CS8 | PARENB, PARODD, 0, 0},
        {"odd, two stop bits", 19200, B19200, 7, 1, 2, false, 0, CS7 | PARENB | PARODD | CSTOPB, 0,
         0, 0},
        {"mark", 57600, B57600, 8, 3, 0, false, 0, CS8 | PARENB | PARODD | CMSPAR, 0, 0, 0},
        {"space", 57600, B57600, 8, 4, 0, false, 0, CS8 | PARENB | CMSPAR, PARODD, 0, 0},
        {"flow control", 38400, B38400, 8, 0, 0, true, 1, CS8 | CRTSCTS, 0, IXON | IXOFF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSerial port(m_path, 1, c.baud);
        port.SetByteSize(c.byteSize);
        port.SetParity(c.parity);
        port.SetStopBits(c.stopBits);
        port.SetCtsFlow(c.cts);
        port.SetXonXoff(c.xonxoff);
        ASSERT_EQ(port.Open(50), 1);
        const termios t = slaveSettings();
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        // A pseudo-terminal always reports eight bits without PARENB; the rest shows.
        const tcflag_t shown = ~static_cast<tcflag_t>(CSIZE | PARENB);
        EXPECT_EQ(t.c_cflag & c.cflagSet & shown, c.cflagSet & shown);
        EXPECT_EQ(t.c_cflag & c.cflagClear & shown, 0u);
        EXPECT_EQ(t.c_iflag & c.iflagSet, c.iflagSet);
        EXPECT_EQ(t.c_iflag & c.iflagClear, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);  // raw: bytes pass untouched
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        if (c.xonxoff) {
            EXPECT_EQ(t.c_cc[VSTART], 0x31);
            EXPECT_EQ(t.c_cc[VSTOP], 0x30);
        }
        port.Close();
    }
}

TEST_F(SerialPty, SettingsTheLineCannotTakeFailOpen) {
    struct Case {
        const char* name;
        uint32_t baud;
        uint8_t byteSize, parity, stopBits;
    } cases[] = {
        {"odd rate", 12345, 8, 0, 0},
        {"rate preset 6", 6, 8, 0, 0},
        {"nine data bits", 115200, 9, 0, 0},
        {"parity 5", 115200, 8, 5, 0},
        {"one and a half stop bits with eight data bits", 115200, 8, 0, 1},
        {"stop bits 3", 115200, 8, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSerial port(m_path, 1, c.baud);
        port.SetByteSize(c.byteSize);
        port.SetParity(c.parity);
        port.SetStopBits(c.stopBits);
        EXPECT_EQ(port.Open(50), 0);
        EXPECT_EQ(port.IsOpen(), 0);
    }
    CSerial good(m_path, 1, 115200);  // nothing was left locked
    EXPECT_EQ(good.Open(50), 1);
    good.Close();
}

class SerialWithDcb : public CSerial {
public:
    using CSerial::CSerial;
    void setOutXOnly() {
        m_dcb.outX = true;
        m_dcb.inX = false;
    }
};

TEST(SerialSettings, XonXoffNeedsBothDirections) {
    SerialWithDcb port("/dev/null", 1, 115200);
    EXPECT_EQ(port.GetXonXoff(), 0);
    port.SetXonXoff(1);
    EXPECT_EQ(port.GetXonXoff(), 1);
    port.SetXonXoff(2);  // only the low bit counts
    EXPECT_EQ(port.GetXonXoff(), 0);
    port.setOutXOnly();
    EXPECT_EQ(port.GetXonXoff(), 0);
    // Defaults of a new port: 8N1, DTR and RTS on, the link's address bytes.
    EXPECT_EQ(port.GetByteSize(), 8);
    EXPECT_EQ(port.GetParity(), 0);
    EXPECT_EQ(port.GetStopBits(), 0);
    EXPECT_EQ(port.GetDtrControl(), 1);
    EXPECT_EQ(port.GetRtsControl(), 1);
    EXPECT_EQ(port.m_OwnAddress, 3);
    EXPECT_EQ(port.m_DefaultDestination, 1);
}

TEST_F(SerialPty, ModemLinesOnAPseudoTerminalCountAsDone) {
    CSerial port(m_path, 1, 115200);
    EXPECT_FALSE(port.SetRts(true));  // not open
    ASSERT_EQ(port.Open(50), 1);
    EXPECT_TRUE(port.SetRts(true));
    EXPECT_TRUE(port.SetRts(false));
    EXPECT_TRUE(port.SetDtr(false));
    port.Close();
}

// A bootstrap loader sends single bytes at half of 57600, a rate outside the termios list;
// the bytes written before the change leave at the old rate.
TEST_F(SerialPty, TheRateOfAnOpenLineChangesAlsoToUnlistedRates) {
    CSerial port(m_path, 1, 57600);
    EXPECT_FALSE(port.ApplyBaudRate(28800));  // not open
    ASSERT_EQ(port.Open(50), 1);
    const uint8_t before = 0x41;
    ASSERT_EQ(port.Send(&before, 1), 1u);
    for (const uint32_t rate : {28800u, 57600u, 9600u}) {
        ASSERT_TRUE(port.ApplyBaudRate(rate)) << rate;
        EXPECT_EQ(port.GetBaudRate(), rate);
    }
    const termios now = slaveSettings();
    EXPECT_EQ(cfgetospeed(&now), speed_t(B9600));
    EXPECT_EQ(lineRead(1), "A");
    port.Close();
}

class SerialTrace : public ::testing::Test {
protected:
    void SetUp() override {
        m_file = fs::temp_directory_path() / ("serial_trace_" + std::to_string(getpid()));
        fs::remove(m_file);
        trace::setPath(m_file);
        trace::setEnabled(true);
    }
    void TearDown() override {
        trace::setEnabled(false);
        fs::remove(m_file);
    }
    std::string traced() {
        std::ifstream in(m_file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path m_file;
};

TEST_F(SerialTrace, LineErrorReportKeepsTheDriverOrder) {
    CSerial::reportLineErrors(lineerror::Frame | lineerror::Break);
    EXPECT_EQ(traced(),
              "The hardware detected a break condition.The hardware detected a framing error.");

    const auto all = lineErrorTexts(0x1F1F);
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all[0], "The hardware detected a break condition.");
    EXPECT_EQ(all[3], "An I/O error occurred during communications with the device. ");
    EXPECT_EQ(all[5], "A character-buffer overrun has occurred. The next character is lost.");
    EXPECT_EQ(all[8], "The hardware detected a parity error. ");
    EXPECT_EQ(all[9],
              "The application tried to transmit a character, but the output buffer was full. ");
    EXPECT_TRUE(lineErrorTexts(0).empty());
    EXPECT_TRUE(lineErrorTexts(0x20E0).empty());  // bits the report does not know

    trace::setEnabled(false);
    fs::remove(m_file);
    CSerial::reportLineErrors(lineerror::Break);
    EXPECT_FALSE(fs::exists(m_file));
}

// When the other end goes away, reads and writes fail: the caller sees 0 bytes, the byte read
// reports its error flag, the trace gets the I/O error, and the user sees the send error.
TEST_F(SerialTrace, LostLineFailsReadsAndWrites) {
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    CSerial port(name, 1, 115200);
    RecordingUi ui;
    port.setUi(&ui);
    ASSERT_EQ(port.Open(50), 1);
    close(slave);
    close(master);

    uint8_t byte = 0x55;
    int error = 0;
    EXPECT_EQ(port.ReceiveByte(&byte, &error), 0u);
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(error, 1);
    EXPECT_NE(traced().find("An I/O error occurred during communications with the device. "),
              std::string::npos);

    const uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(port.Send(data, sizeof data), 0u);
    ASSERT_EQ(ui.texts.size(), 1u);
    EXPECT_EQ(ui.texts[0], "Error in CSerial::Send");
    EXPECT_EQ(ui.icons[0], Icon::Stop);

    try {
        port.Send(std::string("TESSAROBOOT"));
        ADD_FAILURE() << "no exception";
    } catch (const CSerialException& e) {
        EXPECT_STREQ(e.text(), "CSerial::Send\n   Error: Can'nt \"WriteFile()\"!");
    }
    port.Close();
}

// Nobody reads the line: the output queue fills and stays full. The send gives up after the
// time-out instead of looping for ever.
TEST_F(SerialPty, SendIntoAStuckLineFails) {
    CSerial port(m_path, 1, 115200);
    RecordingUi ui;
    port.setUi(&ui);
    ASSERT_EQ(port.Open(20), 1);
    const std::vector<uint8_t> lots(4 << 20, 0x5A);
    EXPECT_EQ(port.Send(lots.data(), lots.size()), 0u);
    EXPECT_EQ(ui.texts, std::vector<std::string>{"Error in CSerial::Send"});
    port.Purge();
    port.Close();
}

}  // namespace
}  // namespace tav

#endif  // !_WIN32
