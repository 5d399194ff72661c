// Identify (kxctl identify), and what a listener to the connection hears.

#include "tests/unit/StepFixture.h"

// Runs the identify step and a one-page load against the emulated device and checks who gets its
// reply. Identify fills two output arguments from a single request. In the load, the OnConnected
// hook receives the type and version without taking them away from the step.
TEST_F(StepFixture, IdentifyReadsTheConnectReplyAndSendsNothingElse) {
    device.DeviceType = 9;
    device.VersionWord = 0x8001;
    uint8_t type = 0;
    uint16_t version = 0;

    StepResult r = jobs->Identify(type, version);

    EXPECT_EQ(r.Result, StepResult::Done);
    EXPECT_EQ(type, 9);
    EXPECT_EQ(version, 0x8001);
    EXPECT_EQ(Commands(), std::vector<uint8_t>{cmdIdentify});
    EXPECT_TRUE(ui.Messages.empty());
    ExpectCleanedUp();
}

TEST_F(StepFixture, AListenerToTheConnectionHearsTheDeviceAndLeavesItsReplyToTheStep) {
    device.DeviceType = 5;
    device.VersionWord = 0x1234;
    host.Firmware = WriteInput("new.rom", Firmware(1, 5, 0x1234));
    // A list rather than a single value, so that a second call of the hook would show.
    std::vector<std::pair<int, int>> heard;
    jobs->OnConnected = [&](const IdentifyReply& d) { heard.push_back({d.DeviceType, d.VersionWord}); };

    StepResult r = jobs->LoadProg();

    EXPECT_EQ(r.Result, StepResult::Done) << r.Message << ": the step still reads the device's type itself";
    EXPECT_EQ(heard, (std::vector<std::pair<int, int>>{{5, 0x1234}}));
}
