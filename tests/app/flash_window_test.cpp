// The flash progress window: an update of a simulated controller runs on its worker thread
// while the window follows the pages; Cancel stops it between pages. With
// TAV_SCREENSHOT_DIR set, the window is saved half-way as flash-progress.png.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "app/flash_window.h"
#include "firmware/flash_rig.h"

namespace {

// Returns 0 to n-1; pages(40) gives forty page indices.
std::vector<int> pages(int n) {
    std::vector<int> p;
    for (int i = 0; i < n; ++i) p.push_back(i);
    return p;
}

TEST(FlashWindow, FollowsTheUpdateToItsEndAndSavesAScreenshotHalfWay) {
    tavtest::FlashRig rig;
    const auto image = tavtest::markedImage(pages(40), 6, 1);
    const std::string file = rig.writeHex(image);
    tav::UpdateItem item;
    item.m_nAddress = tavtest::kFlashCid;
    tav::UpdateOptions options;
    options.commandLine = true;
    // CFlashRun runs the update on a worker thread. The loop below pumps the GUI thread so the
    // window can follow the pages.
    tavview::CFlashRun run(rig.link, rig.ui);
    run.start(item, file, options);
    auto* bar = run.dialog().findChild<QProgressBar*>();
    ASSERT_NE(bar, nullptr);
    bool shot = false;
    int seenMiddle = 0;
    while (run.running()) {
        // Processes events for at most 20 ms per turn, so running() is checked often.
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        // The bar ends at 1000, so 400 to 700 is the middle stretch. shot is set even without a
        // directory, so the grab happens at most once.
        if (bar->maximum() > 0 && bar->value() >= 400 && bar->value() <= 700) {
            ++seenMiddle;
            const QByteArray dir = qgetenv("TAV_SCREENSHOT_DIR");
            if (!shot && !dir.isEmpty())
                run.dialog().grab().save(QString::fromUtf8(dir) + "/flash-progress.png");
            shot = true;
        }
    }
    // One more pass delivers the last queued updates before the bar and the labels are read.
    QApplication::processEvents();
    EXPECT_EQ(run.result(), 1) << item.m_StatusText;
    EXPECT_EQ(bar->value(), 1000);
    // Some label of the window must carry the success text.
    bool ended = false;
    for (auto* label : run.dialog().findChildren<QLabel*>())
        ended = ended || label->text() == QString::fromUtf8(tav::kUpdateSuccessText);
    EXPECT_TRUE(ended);
    EXPECT_EQ(rig.differingPages(image), std::vector<int>{});
}

TEST(FlashWindow, CancelStopsBetweenPagesWithItsOwnStatus) {
    tavtest::FlashRig rig;
    const auto image = tavtest::markedImage(pages(40), 6, 1);
    const std::string file = rig.writeHex(image);
    tav::UpdateItem item;
    item.m_nAddress = tavtest::kFlashCid;
    tav::UpdateOptions options;
    options.commandLine = true;
    tavview::CFlashRun run(rig.link, rig.ui);
    run.start(item, file, options);
    auto* bar = run.dialog().findChild<QProgressBar*>();
    auto* button = run.dialog().findChild<QPushButton*>();
    // Cancel is clicked once progress has begun and the button is enabled, and again on later
    // turns while it stays enabled.
    while (run.running()) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (bar->maximum() > 0 && bar->value() > 0 && button->isEnabled()) button->click();
    }
    QApplication::processEvents();
    // A cancelled run ends with result 0 and its own status text.
    EXPECT_EQ(run.result(), 0);
    EXPECT_EQ(item.m_StatusText, tav::kCancelledText);
    EXPECT_EQ(rig.requests().back()[3], 0x25);  // the last page went through whole
}

}  // namespace
