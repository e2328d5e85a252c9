// The line to the controller is cut at each request of the update (silence, or a power cut
// after which the controller comes back in its bootloader). Every such run must end as an
// error with the name of that step, and a second run of the same update against the same
// controller must then leave its flash equal to the image.
#include <gtest/gtest.h>

#include "flash_rig.h"

namespace {

using tavtest::FlashRig;
using tavtest::kFlashCid;

enum class Cut { Silence, PowerCut };

struct Step {
    const char* name;
    uint8_t cmd;  // the request's command code
    int nth;      // which of the requests with this code (1 = first, -1 = last)
    const char* statusText;
};

// Pages 0, 100, 445 (the marker) and 479: page writes are WriteStart requests.
const Step kSteps[] = {
    {"identity", 0x1B, 1, tav::kStepGetCIDBIDSW},
    {"processor_id", 0x19, 1, tav::kStepProzessorID},
    {"bootloader_switch", 0x1E, 1, tav::kStepGoBootloader},
    {"page_size", 0x22, 1, tav::kStepGetPageSize},
    {"chip_erase", 0x24, 1, tav::kStepChipErase},
    {"page_erase", 0x23, 1, tav::kStepPageErase},
    {"first_page_write", 0x1F, 1, tav::kStepHexImage},
    {"middle_page_write", 0x1F, 2, tav::kStepHexImage},
    {"last_page_write", 0x1F, -1, tav::kStepHexImage},
    {"first_flash_page", 0x25, 1, tav::kStepHexImage},
    {"last_flash_page", 0x25, -1, tav::kStepHexImage},
    {"reset", 0x18, 1, tav::kStepReset},
};

constexpr uint32_t kPowerUpMs = 400000;  // longer than every retry window of the host

std::vector<uint8_t> image() {
    return tavtest::markedImage({0, 100, 479}, 5, 1);
}

// The 1-based number, among the requests to the controller, of the step's request in a
// clean update.
uint32_t requestNumber(const Step& step) {
    tavtest::FlashScenario s;
    s.powerUpMs = kPowerUpMs;
    FlashRig rig(s);
    tav::UpdateItem item;
    EXPECT_EQ(rig.flash(rig.writeHex(image()), item), 1) << item.m_StatusText;
    std::vector<uint32_t> matches;
    uint32_t n = 0;
    for (const auto& f : rig.requests()) {
        if (f[1] != kFlashCid) continue;
        ++n;
        if (f[3] == step.cmd) matches.push_back(n);
    }
    if (matches.empty()) return 0;
    return step.nth < 0 ? matches.back() : matches.at(size_t(step.nth - 1));
}

class InterruptionMatrix : public ::testing::TestWithParam<std::tuple<Step, Cut>> {};

TEST_P(InterruptionMatrix, CutEndsAsThatStepsErrorAndASecondRunCompletes) {
    const auto [step, cut] = GetParam();
    const uint32_t at = requestNumber(step);
    ASSERT_GT(at, 0u);

    tavtest::FlashScenario s;
    s.powerUpMs = kPowerUpMs;
    FlashRig rig(s);
    tavsim::FlashFault fault;
    if (cut == Cut::Silence)
        fault.silentFrom = at;
    else
        fault.powerCutAt = at;
    rig.device->setFlashFault(kFlashCid, fault);
    const auto img = image();
    const std::string file = rig.writeHex(img);

    tav::UpdateItem first;
    EXPECT_EQ(rig.flash(file, first), 0);
    EXPECT_EQ(first.m_nStatus, tav::kUpdateError);
    EXPECT_EQ(first.m_StatusText, step.statusText);

    // The line is mended, or the controller has come back from its power cut.
    if (cut == Cut::Silence)
        rig.device->setFlashFault(kFlashCid, {});
    else
        rig.clock.sleepMs(kPowerUpMs);

    tav::UpdateItem second;
    ASSERT_EQ(rig.flash(file, second), 1) << second.m_StatusText;
    EXPECT_EQ(second.m_nStatus, tav::kUpdateReady);
    EXPECT_EQ(rig.differingPages(img), std::vector<int>{});
    EXPECT_EQ(second.m_Ident[4], 5);
    EXPECT_EQ(second.m_Ident[5], 1);
}

INSTANTIATE_TEST_SUITE_P(EveryRequest, InterruptionMatrix,
                         ::testing::Combine(::testing::ValuesIn(kSteps),
                                            ::testing::Values(Cut::Silence, Cut::PowerCut)),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param).name) +
                                    (std::get<1>(p.param) == Cut::Silence ? "_silence"
                                                                          : "_power_cut");
                         });

}  // namespace
