// The Win32 main window against the in-process device on COM7: its layout at two DPIs, the three steps through
// the real buttons and dialogs, what the window shows while a step runs, refused input, Cancel and the failure
// report.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "WinDriver.h"
#include "app/KestFile.h"
#include "app/Maintenance.h"
#include "app/RomImage.h"
#include "app/ServiceReport.h"
#include "app/SettingsCopies.h"
#include "emu/EmuDevice.h"
#include "emu/LoopbackPort.h"
#include "forms/Forms.h"
#include "link/KX_RS232.h"
#include "platform/Clock.h"
#include "platform/win32/WinText.h"
#include "tests/support/AwakeRecorder.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestImages.h"
#include "util/FileIO.h"
#include "util/IniFls.h"
#include "util/KXError.h"
#include "util/ProcHelpers.h"
#include "util/UserIO.h"
#include "win32gui/Main32.h"
#include "win32gui/WinMenuItem.h"
#include "win32gui/WinProgress.h"

using namespace wintest;

using kxtest::Firmware;
using kxtest::Flashed;
using kxtest::Pattern;
using kxtest::PutLE;
using kxtest::TwoRecordSettingsImage;
using kxtest::TwoRecordTable;

namespace {

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadText(const std::string& path) {
    std::vector<uint8_t> bytes = ReadWholeFile(path, FileKind::Ini);
    return std::string(bytes.begin(), bytes.end());
}

// What the main window and the progress window showed at one moment of a step.
struct StepView {
    bool Seen = false;
    bool AnyEnabled = false; // of the step buttons, the check box and bRS232
    bool Progress = false;
    std::string ProgressCaption;
    std::string CancelCaption;
    bool Topmost = false;
    bool SystemMenu = false;
    bool ProgressVisible = false;
};

// The place of a control of a form's table in the window's client area at 96 dpi: Win32 makes the controls of a
// group box children of the window, so they stand offset by the box's corner.
RECT PlacedInWindow(const forms::Form& form, const forms::Control& control) {
    long left = control.Bounds.Left;
    long top = control.Bounds.Top;
    for (const char* parent = control.Parent; parent; parent = form.Find(parent).Parent) {
        left += form.Find(parent).Bounds.Left;
        top += form.Find(parent).Bounds.Top;
    }
    return {left, top, left + control.Bounds.Width, top + control.Bounds.Height};
}

// A place at `dpi`: corner and size each scaled, as the layout scales them.
RECT ScaledRect(const RECT& r, int dpi) {
    auto scale = [dpi](long v) { return std::lround(static_cast<double>(v) * dpi / 96.0); };
    const long left = scale(r.left);
    const long top = scale(r.top);
    return {left, top, left + scale(r.right - r.left), top + scale(r.bottom - r.top)};
}

// How many colours a control shows on the screen: one for an empty box, many for a picture.
size_t ColoursShown(HWND control) {
    RedrawWindow(control, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    RECT box{};
    GetClientRect(control, &box);
    HDC dc = GetDC(control);
    std::set<COLORREF> colours;
    for (int y = 0; y < box.bottom; y += 2)
        for (int x = 0; x < box.right; x += 2)
            colours.insert(GetPixel(dc, x, y));
    ReleaseDC(control, dc);
    return colours.size();
}

std::string Describe(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
           std::to_string(r.bottom - r.top);
}

} // namespace

class MainWindowTest : public testing::Test {
protected:
    void SetUp() override {
        ports.Attach(7, &device);
        static int tests = 0;
        instance = "kxservice-wintest-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++tests);
    }

    std::string IniPath() const { return dir / "kxservice.ini"; }

    // COM7 is the link's port; `rest` follows as further INI text.
    void Start(const std::string& rest = "[Common]\r\nAuto=0\r\n") {
        std::ofstream(IniPath(), std::ios::binary) << "[RS232]\r\nPort=7\r\n" << rest;
        form = Open();
    }

    // A window on the INI as it is, under this test's single-instance name. Settings files go to the test's
    // folder, or with `outputFolder` empty to the current directory, as in the shipped program.
    std::unique_ptr<wingui::TWinMainForm> Open(std::optional<std::string> outputFolder = std::nullopt) {
        wingui::TWinMainForm::Options options;
        options.IniPath = IniPath();
        options.InstanceName = instance;
        options.OutputFolder = outputFolder.value_or(dir.String());
        options.Ports = &ports;
        options.ListDevices = listDevices;
        options.ReplugTimeoutSeconds = replugTimeoutSeconds;
        auto window = std::make_unique<wingui::TWinMainForm>(options);
        window->OnFinished = [this] { ++finished; };
        window->Show();
        return window;
    }

    // Runs the step or switch behind `button` as a click does; a step runs to its end inside.
    static void Click(HWND button) { SendMessageW(button, BM_CLICK, 0, 0); }

    StepView Observe() const {
        StepView view;
        view.Seen = true;
        for (HWND control : {form->Get("bGetParams"), form->Get("bLoadProg"), form->Get("bSetParams"),
                             form->Get("cbAuto"), form->Get("bRS232")})
            view.AnyEnabled = view.AnyEnabled || IsWindowEnabled(control);
        if (wingui::TWinProgressForm* progress = wingui::TWinProgressForm::Current()) {
            HWND window = progress->Window();
            view.Progress = true;
            view.ProgressVisible = IsWindowVisible(window);
            view.ProgressCaption = wingui::WindowText(window);
            view.CancelCaption = wingui::WindowText(progress->BitBtn1);
            view.Topmost = (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
            view.SystemMenu = (GetWindowLongPtrW(window, GWL_STYLE) & WS_SYSMENU) != 0;
        }
        return view;
    }

    // A handler for the box that ends a step: looks at the windows, then presses the box's OK.
    ModalDriver::Handler ObserveThenOk(StepView& view, const std::string& screenshot = {}) {
        return [this, &view, screenshot](HWND box) {
            view = Observe();
            if (!screenshot.empty() && wingui::TWinProgressForm::Current())
                SaveScreenshot(wingui::TWinProgressForm::Current()->Window(), screenshot);
            PostClick(box, IDOK);
        };
    }

    static void ExpectBusy(const StepView& view) {
        ASSERT_TRUE(view.Seen);
        EXPECT_FALSE(view.AnyEnabled);
        ASSERT_TRUE(view.Progress);
        EXPECT_TRUE(view.ProgressVisible);
        EXPECT_EQ(view.ProgressCaption, forms::ProgressForm.Caption);
        EXPECT_EQ(view.CancelCaption, forms::ProgressForm.Find("BitBtn1").Caption);
        EXPECT_TRUE(view.Topmost);
        EXPECT_FALSE(view.SystemMenu); // no close box
    }

    void ExpectIdle() {
        EXPECT_FALSE(form->StepRunning());
        EXPECT_EQ(wingui::TWinProgressForm::Current(), nullptr);
        ASSERT_NE(form->Link(), nullptr);
        EXPECT_FALSE(form->Link()->Active());
        EXPECT_FALSE(ports.Line(7)->Open);
        EXPECT_TRUE(IsWindowEnabled(form->Get("bGetParams")));
        EXPECT_TRUE(IsWindowEnabled(form->Get("bLoadProg")));
        EXPECT_TRUE(IsWindowEnabled(form->Get("bSetParams")));
        EXPECT_TRUE(IsWindowEnabled(form->Get("cbAuto")));
        EXPECT_EQ(IsWindowEnabled(form->Get("bRS232")) != FALSE,
                  SendMessageW(form->Get("cbAuto"), BM_GETCHECK, 0, 0) != BST_CHECKED);
        EXPECT_TRUE(driver.Unexpected.empty()) << driver.Unexpected.front();
        EXPECT_FALSE(driver.TimedOut);
        EXPECT_EQ(driver.Pending(), 0u);
    }

    // Every control of the main form at its place scaled to `dpi`, with its caption and weight.
    void ExpectLayout(int dpi) {
        for (const forms::Control& control : forms::MainForm.Controls) {
            SCOPED_TRACE(control.Name);
            HWND window = form->Get(control.Name);
            EXPECT_EQ(GetParent(window), form->Handle());
            EXPECT_EQ(Describe(RectIn(window, form->Handle())),
                      Describe(ScaledRect(PlacedInWindow(forms::MainForm, control), dpi)));
            EXPECT_EQ(wingui::WindowText(window), control.Caption);
            EXPECT_EQ(IsBold(window), control.Bold);
            EXPECT_TRUE(IsWindowVisible(window));
        }
    }

    kxtest::TempFolder dir{"kx_wingui"};
    emu::TEmuDevice device;
    emu::LoopbackPortProvider ports{platform::SystemClock()};
    ModalDriver driver;
    std::string instance;
    std::unique_ptr<wingui::TWinMainForm> form;
    int finished = 0;
    std::function<std::vector<platform::UsbDeviceRecord>()> listDevices; // null: the system's
    double replugTimeoutSeconds = 120;
};

TEST_F(MainWindowTest, StartsWithEveryControlInPlaceInAFixedFrame) {
    Start("");
    const std::string caption = wingui::WindowText(form->Handle());
    const std::string version = "  (Версия 18.04.13)";
    ASSERT_GT(caption.size(), version.size());
    EXPECT_EQ(caption.substr(caption.size() - version.size()), version);

    RECT client{};
    GetClientRect(form->Handle(), &client);
    EXPECT_EQ(client.right - client.left, 810);
    EXPECT_EQ(client.bottom - client.top, 249);
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(form->Handle(), GWL_STYLE));
    EXPECT_TRUE(style & WS_MINIMIZEBOX);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    EXPECT_FALSE(style & WS_THICKFRAME);
    EXPECT_TRUE(IsWindowVisible(form->Handle()));
    EXPECT_FALSE(IsIconic(form->Handle()));
    ExpectLayout(96);
    EXPECT_GT(ColoursShown(form->Get("Image1")), 20u); // the banner from the executable's resources
    EXPECT_EQ(form->Link()->PortNumber, 7);
    EXPECT_FALSE(form->Link()->Active());
    EXPECT_TRUE(driver.Boxes.empty());
    EXPECT_TRUE(SaveScreenshot(form->Handle(), "main_window"));
}

TEST_F(MainWindowTest, AutoSearchDecidesWhetherThePortCanBeChosen) {
    const struct {
        const char* Name;
        const char* Ini;
        bool Checked;
    } cases[] = {
        {"no Auto in the file", "", true},
        {"Auto=1", "[Common]\r\nAuto=1\r\n", true},
        {"Auto=0", "[Common]\r\nAuto=0\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Start(c.Ini);
        EXPECT_EQ(SendMessageW(form->Get("cbAuto"), BM_GETCHECK, 0, 0), c.Checked ? BST_CHECKED : BST_UNCHECKED);
        EXPECT_EQ(form->AutoSearch, c.Checked);
        EXPECT_EQ(IsWindowEnabled(form->Get("bRS232")) != FALSE, !c.Checked);
        for (HWND always :
             {form->Get("cbAuto"), form->Get("bGetParams"), form->Get("bLoadProg"), form->Get("bSetParams")})
            EXPECT_TRUE(IsWindowEnabled(always));

        // The switch turns the manual choice on and off at once; the file learns of it only at close.
        const std::string before = ReadText(IniPath());
        Click(form->Get("cbAuto"));
        EXPECT_EQ(form->AutoSearch, !c.Checked);
        EXPECT_EQ(IsWindowEnabled(form->Get("bRS232")) != FALSE, c.Checked);
        EXPECT_EQ(ReadText(IniPath()), before);
        SendMessageW(form->Handle(), WM_CLOSE, 0, 0);
        EXPECT_EQ(TMIniFile(IniPath()).ReadBool("Common", "Auto", c.Checked), !c.Checked);
        form.reset();
    }
    EXPECT_EQ(finished, 3);
}

TEST_F(MainWindowTest, AHigherDpiScalesEveryControl) {
    Start();
    // Where the system suggests the window go on the other screen: not where it stands now.
    RECT suggested{10, 20, 1310, 470};
    SendMessageW(form->Handle(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    ExpectLayout(144);
    EXPECT_EQ(form->Form().Dpi(), 144u);
    RECT moved{};
    GetWindowRect(form->Handle(), &moved);
    EXPECT_EQ(moved.left, suggested.left);
    EXPECT_EQ(moved.top, suggested.top);
    // The client area grows with the DPI; the frame around it is the system's at 96 dpi here.
    RECT client{};
    GetClientRect(form->Handle(), &client);
    EXPECT_NEAR(client.right - client.left, 1215, 40);
    EXPECT_NEAR(client.bottom - client.top, 374, 40);
    EXPECT_GT(client.right - client.left, 810 + 200);
    SaveScreenshot(form->Handle(), "main_window_144dpi");
}

TEST_F(MainWindowTest, Step1SavesTheDeviceSettings) {
    const std::vector<uint8_t> settings = Pattern(emu::SettingsSize, 3);
    device.SetSettings(settings);
    Start();
    StepView during;
    driver.Then(ObserveThenOk(during, "step1_done"));
    Click(form->Get("bGetParams"));

    ExpectBusy(during);
    ASSERT_EQ(driver.Boxes.size(), 1u);
    EXPECT_EQ(driver.Boxes[0].Caption, "Information");
    EXPECT_EQ(driver.Boxes[0].Buttons, std::vector<std::string>{"OK"});
    ASSERT_EQ(driver.Boxes[0].Text.rfind(MsgSettingsSaved, 0), 0u) << driver.Boxes[0].Text;
    const std::string name = driver.Boxes[0].Text.substr(std::string(MsgSettingsSaved).size());
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{name, "kxservice.ini"}));
    const std::vector<uint8_t> file = ReadWholeFile(dir / name, FileKind::Settings);
    EXPECT_EQ(Scramble(file), std::vector<uint8_t>(settings.begin() + 32, settings.end()));
    EXPECT_FALSE(device.Finished());
    ExpectIdle();
}

TEST_F(MainWindowTest, Step2LoadsOnlyFirmwareMadeForTheDevice) {
    const struct {
        const char* Name;
        std::vector<uint8_t> Rom;
        const char* Caption;
        std::string Text; // empty: the failure report names the file
        size_t Pages;     // flashed
        bool InStep;      // the box comes while the step's frame stands, not after it failed
    } cases[] = {
        {"matching", Firmware(2, 5, 0x1234), "Information", MsgLoadingDone, 2, true},
        {"another device type", Firmware(2, 6, 0x1234), "Error", MsgTypeMismatch, 0, true},
        {"another version", Firmware(2, 5, 0x1235), "Error", MsgTypeMismatch, 0, true},
        {"shorter than its trailer", std::vector<uint8_t>(6, 5), "win32gui_tests", "", 0, false},
    };
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        emu::TEmuDevice fresh;
        ports.Attach(7, &fresh);
        const std::string path = dir / (std::string(c.Name) + ".rom");
        WriteBytes(path, c.Rom);
        driver.Boxes.clear();
        StepView during;
        driver.Then(ChooseFile(path));
        // A fitting image, and no copy of the device's settings from the last day: asked before the first page.
        if (c.Pages > 0)
            driver.Then(Press(IDYES));
        driver.Then(ObserveThenOk(during));
        Click(form->Get("bLoadProg"));

        if (c.InStep) {
            ExpectBusy(during);
        } else {
            ASSERT_TRUE(during.Seen);
            EXPECT_FALSE(during.AnyEnabled);
            EXPECT_FALSE(during.Progress);
        }
        ASSERT_EQ(driver.Boxes.size(), c.Pages > 0 ? 2u : 1u);
        if (c.Pages > 0) {
            EXPECT_EQ(driver.Boxes[0].Text, journal::MsgNoFreshCopy);
        }
        const auto& box = driver.Boxes.back();
        EXPECT_EQ(box.Caption, c.Caption);
        EXPECT_EQ(box.Buttons, std::vector<std::string>{"OK"});
        if (c.Text.empty())
            EXPECT_NE(box.Text.find(std::string(c.Name) + ".rom"), std::string::npos) << box.Text;
        else // the box's own text first; a refused image adds both sides' type and version word
            EXPECT_EQ(box.Text.rfind(c.Text, 0), 0u) << box.Text;
        EXPECT_EQ(fresh.Flash(), Flashed(c.Rom, c.Pages));
        EXPECT_EQ(fresh.Finished(), c.Pages > 0);
        ExpectIdle();
    }
}

TEST_F(MainWindowTest, Step3AsksFirstAndWritesTheFileOnlyAfterYes) {
    device.SetFat(2, {{128, 40}, {256, 36}});
    // A file made by the same firmware: the same two records, its own contents.
    const std::vector<uint8_t> image = TwoRecordSettingsImage(77);
    WriteBytes(dir / "saved.kest", Scramble(image));
    const std::vector<uint8_t> before = device.Settings();
    Start();

    // Esc in the question is No: nothing is asked or written after it.
    driver.Then(PressEscape());
    Click(form->Get("bSetParams"));
    ASSERT_EQ(driver.Boxes.size(), 1u);
    EXPECT_EQ(driver.Boxes[0].Caption, "Confirm");
    EXPECT_EQ(driver.Boxes[0].Text, MsgReconnectQuestion);
    EXPECT_EQ(driver.Boxes[0].Buttons, (std::vector<std::string>{"&Yes", "&No"}));
    EXPECT_TRUE(device.Records().empty());
    EXPECT_EQ(device.Settings(), before);
    EXPECT_EQ(device.RequestCount(), 0u);
    ExpectIdle();

    StepView during;
    driver.Then(Press(IDYES)).Then(ChooseFile(dir / "saved.kest")).Then(ObserveThenOk(during));
    Click(form->Get("bSetParams"));
    ExpectBusy(during);
    ASSERT_EQ(driver.Boxes.size(), 3u);
    EXPECT_EQ(driver.Boxes[1].Caption, "Confirm");
    EXPECT_EQ(driver.Boxes[2].Caption, "Information");
    EXPECT_EQ(driver.Boxes[2].Text, MsgSettingsWritten);
    const std::vector<uint8_t>& area = device.Settings();
    ASSERT_EQ(area.size(), emu::SettingsSize);
    // Each record but its last four bytes, from the file's copy at device offset - 32.
    EXPECT_EQ(std::vector<uint8_t>(area.begin() + 128, area.begin() + 164),
              std::vector<uint8_t>(image.begin() + 96, image.begin() + 132));
    EXPECT_EQ(std::vector<uint8_t>(area.begin() + 256, area.begin() + 288),
              std::vector<uint8_t>(image.begin() + 224, image.begin() + 256));
    ExpectIdle();
}

TEST_F(MainWindowTest, NoDeviceFoundIsShownAndTheWindowStaysUsable) {
    device.SetSettings(Pattern(emu::SettingsSize, 9));
    Start(""); // auto-search: no device of the maker is plugged in here
    driver.Then(Press(IDOK));
    Click(form->Get("bGetParams"));
    ASSERT_EQ(driver.Boxes.size(), 1u);
    EXPECT_EQ(driver.Boxes[0].Caption, "Error");
    EXPECT_EQ(driver.Boxes[0].Text.rfind(std::string(MsgNoDevice) + "\n", 0), 0u) << driver.Boxes[0].Text;
    EXPECT_EQ(driver.Boxes[0].Buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(device.RequestCount(), 0u);
    ExpectIdle();

    Click(form->Get("cbAuto"));
    driver.Then(Press(IDOK));
    Click(form->Get("bGetParams"));
    ASSERT_EQ(driver.Boxes.size(), 2u);
    EXPECT_EQ(driver.Boxes[1].Caption, "Information");
    EXPECT_EQ(dir.Names().size(), 2u);
    ExpectIdle();
}

struct CancelCase {
    const char* Name;
    bool UseEscape;
};

class CancelTest : public MainWindowTest, public testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, CancelStopsTheFirmwareLoadBeforeTheNextPage) {
    // Replies take a moment, so that the load is still going when the driver acts.
    device.Faults.ReplyDelayMs = 1;
    const std::vector<uint8_t> rom = Firmware(12, 5, 0x1234);
    WriteBytes(dir / "new.rom", rom);
    Start();
    bool pressed = false;
    std::string label;
    driver.OnTick = [&] {
        wingui::TWinProgressForm* progress = wingui::TWinProgressForm::Current();
        if (pressed || !progress || device.Flash().empty())
            return;
        label = wingui::WindowText(progress->ProgressLabel);
        label = label.substr(0, label.find('\n')); // the time left may follow on a line of its own
        pressed = true;
        SaveScreenshot(progress->Window(), std::string("progress_window_") + GetParam().Name);
        if (GetParam().UseEscape) {
            SetFocus(progress->BitBtn1);
            PressEscapeIn(progress->Window());
        } else {
            SendMessageW(progress->BitBtn1, BM_CLICK, 0, 0);
        }
    };
    driver.Then(ChooseFile(dir / "new.rom")).Then(Press(IDYES));
    Click(form->Get("bLoadProg"));
    driver.OnTick = nullptr;

    ASSERT_TRUE(pressed);
    EXPECT_EQ(label, MsgLoadingFirmware);
    ASSERT_EQ(driver.Boxes.size(), 1u); // only the question before the first page
    EXPECT_EQ(driver.Boxes[0].Text, journal::MsgNoFreshCopy);
    // The page under way was finished, nothing after it sent: no closing, no reset of the settings.
    const size_t pages = device.Flash().size();
    EXPECT_GE(pages, 1u);
    EXPECT_LT(pages, 12u);
    EXPECT_EQ(device.Flash(), Flashed(rom, pages));
    EXPECT_FALSE(device.Finished());
    EXPECT_TRUE(device.Records().empty());
    ExpectIdle();
}

INSTANTIATE_TEST_SUITE_P(ButtonAndEscape, CancelTest,
                         testing::Values(CancelCase{"Button", false}, CancelCase{"Escape", true}),
                         [](const testing::TestParamInfo<CancelCase>& info) { return info.param.Name; });

TEST_F(MainWindowTest, AnErrorAfterTheConnectionReachesTheFailureReport) {
    device.Faults.StopAfter = 3;
    Start();
    driver.Then(Press(IDOK));
    Click(form->Get("bGetParams"));
    ASSERT_EQ(driver.Boxes.size(), 1u);
    EXPECT_EQ(driver.Boxes[0].Caption, "win32gui_tests");
    // The report's text first, then what the device holds and the next step.
    EXPECT_EQ(driver.Boxes[0].Text.rfind(FailureReportText(MsgNoConnection) + "\n", 0), 0u) << driver.Boxes[0].Text;
    EXPECT_EQ(driver.Boxes[0].Buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"kxservice.ini"});
    ExpectIdle();

    // Still usable: the next step runs against a device that answers.
    emu::TEmuDevice fresh;
    ports.Attach(7, &fresh);
    driver.Then(Press(IDOK));
    Click(form->Get("bGetParams"));
    ASSERT_EQ(driver.Boxes.size(), 2u);
    EXPECT_EQ(driver.Boxes[1].Caption, "Information");
    ExpectIdle();
}

// The lid closed during a step: the computer slept whatever the program asked, and the step's failure says so; the
// next step, without a sleep, does not.
TEST_F(MainWindowTest, AFailureAfterTheComputerSleptSaysSo) {
    device.Faults.StopAfter = 3;
    Start();
    bool slept = false;
    driver.OnTick = [&] {
        if (!slept && wingui::TWinProgressForm::Current()) {
            SendMessageW(form->Handle(), WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
            slept = true;
        }
    };
    driver.Then(Press(IDOK));
    Click(form->Get("bGetParams"));
    driver.OnTick = nullptr;
    ASSERT_TRUE(slept);
    ASSERT_EQ(driver.Boxes.size(), 1u);
    // The failure, the sleep, then what the device holds and the next step.
    EXPECT_EQ(driver.Boxes[0].Text.rfind(
                  FailureReportText(std::string(MsgNoConnection) + "\n" + MsgSleptDuringStep) + "\n", 0),
              0u)
        << driver.Boxes[0].Text;

    emu::TEmuDevice silentLater;
    silentLater.Faults.StopAfter = 3;
    ports.Attach(7, &silentLater);
    driver.Then(Press(IDOK));
    Click(form->Get("bGetParams"));
    ASSERT_EQ(driver.Boxes.size(), 2u);
    EXPECT_EQ(driver.Boxes[1].Text.rfind(FailureReportText(MsgNoConnection) + "\n", 0), 0u) << driver.Boxes[1].Text;
    EXPECT_EQ(driver.Boxes[1].Text.find(MsgSleptDuringStep), std::string::npos) << driver.Boxes[1].Text;
    ExpectIdle();
}

TEST_F(MainWindowTest, MenuCommandsReachTheirItemsAndAThrowingOneIsReported) {
    Start();
    HMENU bar = CreateMenu();
    HMENU popup = CreatePopupMenu();
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), L"Сервис");
    SetMenu(form->Handle(), bar);
    wingui::TWinMenuItem service(popup, "Сервис");
    int clicks = 0;
    IMenuItem* counted = service.AddItem("Счёт");
    counted->SetOnClick([&] { ++clicks; });
    IMenuItem* failing = service.AddItem("Сбой");
    failing->SetOnClick([] { throw KXError("Нет связи (COM7)"); });

    PostMessageW(form->Handle(), WM_COMMAND,
                 static_cast<WPARAM>(static_cast<wingui::TWinMenuItem*>(counted)->CommandId()), 0);
    EXPECT_TRUE(WaitFor([&] { return clicks == 1; }));

    driver.Then(Press(IDOK));
    PostMessageW(form->Handle(), WM_COMMAND,
                 static_cast<WPARAM>(static_cast<wingui::TWinMenuItem*>(failing)->CommandId()), 0);
    EXPECT_TRUE(WaitFor([&] { return driver.Boxes.size() == 1 && !driver.Pending(); }));
    ASSERT_EQ(driver.Boxes.size(), 1u);
    EXPECT_EQ(driver.Boxes[0].Caption, "win32gui_tests");
    EXPECT_EQ(driver.Boxes[0].Text, "Нет связи (COM7)");

    // The window goes on: the next command still arrives.
    PostMessageW(form->Handle(), WM_COMMAND,
                 static_cast<WPARAM>(static_cast<wingui::TWinMenuItem*>(counted)->CommandId()), 0);
    EXPECT_TRUE(WaitFor([&] { return clicks == 2; }));
    ExpectIdle();
    SetMenu(form->Handle(), nullptr);
    DestroyMenu(bar);
}

TEST_F(MainWindowTest, ThePortIsChosenByHandAndLeftClosed) {
    ports.Attach(3, nullptr);
    Start();
    const struct {
        const char* Name;
        int Button;
        int Port; // the link's afterwards
    } cases[] = {
        {"Cancel keeps the port", IDCANCEL, 7},
        {"OK takes the one selected", IDOK, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> entries;
        std::string selected;
        driver.Then([&](HWND dialog) {
            HWND list = GetWindow(dialog, GW_CHILD);
            while (list && ClassOf(list) != "combobox")
                list = GetWindow(list, GW_HWNDNEXT);
            ASSERT_NE(list, nullptr);
            wchar_t text[256] = {};
            for (int i = 0; i < SendMessageW(list, CB_GETCOUNT, 0, 0); ++i) {
                SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
                entries.push_back(platform::win32::Utf8(std::wstring(text)));
            }
            selected = wingui::WindowText(list);
            SendMessageW(list, CB_SETCURSEL, 0, 0);
            PostClick(dialog, c.Button);
        });
        Click(form->Get("bRS232"));
        EXPECT_EQ(entries, (std::vector<std::string>{forms::PortEntryText(3, ports.PathOf(3)),
                                                     forms::PortEntryText(7, ports.PathOf(7))}));
        EXPECT_EQ(selected, forms::PortEntryText(7, ports.PathOf(7)));
        EXPECT_EQ(form->Link()->PortNumber, c.Port);
        EXPECT_FALSE(ports.Line(3)->Open);
        EXPECT_TRUE(driver.Boxes.empty());
        ExpectIdle();
        // Put back for the next case.
        form->Link()->PortNumber = 7;
    }
}

TEST_F(MainWindowTest, ClosingDuringAStepSavesAtOnceAndEndsAfterTheStep) {
    device.Faults.Silent = true;
    Start();
    bool savedDuringStep = false;
    int finishedDuringStep = -1;
    driver.OnTick = [&] {
        wingui::TWinProgressForm* progress = wingui::TWinProgressForm::Current();
        if (!progress)
            return;
        if (IsWindowVisible(form->Handle())) {
            SendMessageW(form->Handle(), WM_CLOSE, 0, 0);
            savedDuringStep = TMIniFile(IniPath()).ValueExists("MainWindow", "State");
            finishedDuringStep = finished;
            return;
        }
        SendMessageW(progress->BitBtn1, BM_CLICK, 0, 0);
    };
    Click(form->Get("bGetParams"));
    driver.OnTick = nullptr;
    EXPECT_TRUE(savedDuringStep);
    EXPECT_EQ(finishedDuringStep, 0);
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(form->Closed());
    EXPECT_FALSE(form->Link()->Active());
    EXPECT_TRUE(driver.Boxes.empty());
}

// A shutdown or log-off during a step is refused (and the step goes on to its end); outside one it is let through,
// and the end of the session saves the settings as a close does. The computer is held awake for the step alone.
TEST_F(MainWindowTest, TheSessionEndsOnlyOutsideAStep) {
    device.Faults.Silent = true;
    Start();
    kxtest::AwakeRecorder awake([] { return size_t{0}; });
    LRESULT duringStep = -1;
    int depthDuringStep = -1;
    driver.OnTick = [&] {
        wingui::TWinProgressForm* progress = wingui::TWinProgressForm::Current();
        if (!progress)
            return;
        if (duringStep == -1) {
            duringStep = SendMessageW(form->Handle(), WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP);
            depthDuringStep = awake.Depth();
            return;
        }
        SendMessageW(progress->BitBtn1, BM_CLICK, 0, 0);
    };
    Click(form->Get("bGetParams"));
    driver.OnTick = nullptr;
    EXPECT_EQ(duringStep, FALSE);
    EXPECT_EQ(depthDuringStep, 1);
    EXPECT_EQ(awake.Depth(), 0);
    EXPECT_FALSE(form->Closed()) << "the step ran to its end";
    ExpectIdle();

    const std::string before = ReadText(IniPath());
    EXPECT_EQ(SendMessageW(form->Handle(), WM_QUERYENDSESSION, 0, 0), TRUE);
    EXPECT_EQ(ReadText(IniPath()), before) << "a query alone writes nothing: the session may go on";
    Click(form->Get("cbAuto"));
    SendMessageW(form->Handle(), WM_ENDSESSION, TRUE, 0);
    EXPECT_TRUE(TMIniFile(IniPath()).ValueExists("MainWindow", "State"));
    EXPECT_TRUE(TMIniFile(IniPath()).ReadBool("Common", "Auto", false));
}

TEST_F(MainWindowTest, ASecondCopyStartsButWritesNothing) {
    Start();
    const std::string before = ReadText(IniPath());
    ASSERT_TRUE(form->FirstInstance());
    auto second = Open();
    EXPECT_FALSE(second->FirstInstance());
    ASSERT_NE(second->Link(), nullptr); // its start-up ran
    Click(second->Get("cbAuto"));
    SendMessageW(second->Handle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(ReadText(IniPath()), before);
    SendMessageW(form->Handle(), WM_CLOSE, 0, 0);
    EXPECT_NE(ReadText(IniPath()), before);
    EXPECT_EQ(finished, 2);
}

TEST_F(MainWindowTest, SettingsFilesFollowTheFolderOfTheLastFileChosen) {
    const std::string elsewhere = dir / "firmware";
    std::filesystem::create_directory(elsewhere);
    // Made for another device: chosen, then refused with nothing sent after the identify request.
    WriteBytes(elsewhere + "/other.rom", Firmware(1, 6, 0x1234));
    std::ofstream(IniPath(), std::ios::binary) << "[RS232]\r\nPort=7\r\n[Common]\r\nAuto=0\r\n";
    form = Open("");

    driver.Then(ChooseFile(elsewhere + "\\other.rom")).Then(Press(IDOK));
    Click(form->Get("bLoadProg"));
    ASSERT_EQ(driver.Boxes.size(), 1u);
    EXPECT_EQ(driver.Boxes[0].Text.rfind(std::string(MsgTypeMismatch) + "\n", 0), 0u) << driver.Boxes[0].Text;

    driver.Then(Press(IDOK));
    Click(form->Get("bGetParams"));
    ASSERT_EQ(driver.Boxes.size(), 2u);
    ASSERT_EQ(driver.Boxes[1].Text.rfind(MsgSettingsSaved, 0), 0u) << driver.Boxes[1].Text;
    const std::string name = driver.Boxes[1].Text.substr(std::string(MsgSettingsSaved).size());
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(elsewhere) / name)) << name;
    const std::filesystem::path stray = std::filesystem::path(ExeFolder()) / name;
    EXPECT_FALSE(std::filesystem::exists(stray)) << name;
    std::filesystem::remove(stray);
    ExpectIdle();
    ChangeToExeFolder(); // the folder chosen goes with the test
}

TEST_F(MainWindowTest, StoredStateIsRestoredButNotThePosition) {
    Start("[Common]\r\nAuto=0\r\n[MainWindow]\r\nState=1\r\nLeft=3\r\nTop=5\r\nWidth=50\r\nHeight=50\r\n");
    EXPECT_TRUE(IsIconic(form->Handle()));
    EXPECT_EQ(SendMessageW(form->Get("cbAuto"), BM_GETCHECK, 0, 0), BST_UNCHECKED);

    // Brought back, the window stands in the middle of the screen's work area, at its own size.
    ShowWindow(form->Handle(), SW_RESTORE);
    ASSERT_FALSE(IsIconic(form->Handle()));
    RECT frame{};
    GetWindowRect(form->Handle(), &frame);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(form->Handle(), MONITOR_DEFAULTTOPRIMARY), &monitor));
    const RECT& work = monitor.rcWork;
    EXPECT_NEAR(frame.left - work.left, work.right - frame.right, 1);
    EXPECT_NEAR(frame.top - work.top, work.bottom - frame.bottom, 1);
    RECT client{};
    GetClientRect(form->Handle(), &client);
    EXPECT_EQ(client.right - client.left, 810);
    EXPECT_EQ(client.bottom - client.top, 249);

    SendMessageW(form->Handle(), WM_CLOSE, 0, 0);
    TMIniFile ini(IniPath());
    EXPECT_EQ(ini.ReadSection("MainWindow"), (std::vector<std::string>{"State", "Left", "Top", "Width", "Height"}));
    EXPECT_EQ(ini.ReadInteger("MainWindow", "State", -1), 0);
    EXPECT_EQ(ini.ReadInteger("MainWindow", "Left", -1), frame.left);
    EXPECT_EQ(ini.ReadInteger("MainWindow", "Top", -1), frame.top);
    EXPECT_EQ(ini.ReadInteger("MainWindow", "Width", -1), frame.right - frame.left);
    EXPECT_EQ(ini.ReadInteger("MainWindow", "Height", -1), frame.bottom - frame.top);
}

// The report of the last job and the journal page sit in the system menu with their keys; with the journal
// switched off each says so in an information box and opens nothing.
TEST_F(MainWindowTest, ReportCommandsSayAJournalSwitchedOff) {
    Start("[Common]\r\nAuto=0\r\nJournal=\r\n");
    const std::pair<const char*, const char*> commands[] = {{"miLastReport", "Отчёт о последней работе...\tCtrl+R"},
                                                            {"miJournal", "Журнал работ...\tCtrl+J"}};
    for (const auto& [name, caption] : commands) {
        const UINT id = form->SystemCommandId(name);
        ASSERT_NE(id, 0u) << name;
        wchar_t entry[128] = {};
        GetMenuStringW(GetSystemMenu(form->Handle(), FALSE), id, entry, 128, MF_BYCOMMAND);
        EXPECT_EQ(platform::win32::Utf8(entry, wcslen(entry)), caption);
        driver.Then(Press(IDOK));
        SendMessageW(form->Handle(), WM_SYSCOMMAND, id, 0);
    }
    EXPECT_TRUE(driver.Unexpected.empty());
    ASSERT_EQ(driver.Boxes.size(), 2u);
    for (const SeenDialog& box : driver.Boxes) {
        EXPECT_EQ(box.Caption, "Information");
        EXPECT_EQ(box.Text, report::MsgJournalOff);
    }
}

// The one-run upgrade, reached as the user reaches it (the system menu, the context menu, Ctrl+U), against the
// in-process device found by its USB record, which goes while the device restarts and comes back.
class UpgradeWindowTest : public MainWindowTest {
protected:
    static constexpr int GoneLooks = 25; // half a second at the wait's pace

    // What the run showed between its boxes.
    struct RunWatch {
        std::vector<std::string> Labels;
        int Windows = 0;
        bool AnyEnabled = false; // a step button, the switch, or the command in either menu
        bool CancelWhileWaiting = false;
    };

    void SetUp() override {
        MainWindowTest::SetUp();
        device.SetFat(2, {{128, 40}, {400, 20}});
        image = Firmware(2, 5, 0x1234);
        WriteBytes(dir / "new.rom", image);
        listDevices = [this] { return Records(); };
    }

    // The device's record as the system lists it: gone for a while once the firmware has finished, then back as
    // the new firmware with its own record table; never back when `comesBack` is false.
    std::vector<platform::UsbDeviceRecord> Records() {
        if (device.Finished() && !restarted) {
            if (!comesBack || ++goneLooks < GoneLooks)
                return {};
            device.Restart(static_cast<int32_t>(newFat.size()), newFat);
            restarted = true;
        }
        return {{"USB\\VID_04D8&PID_000A\\1&2B3C", "Kestravionyx Bootloader (COM7)"}};
    }

    bool CommandEnabled(HMENU menu, UINT id) const {
        const UINT state = GetMenuState(menu, id, MF_BYCOMMAND);
        return state != static_cast<UINT>(-1) && !(state & (MF_GRAYED | MF_DISABLED));
    }

    // Watches the windows on every tick between boxes; `act` sees the progress window.
    void Watch(RunWatch& watch, const std::function<void(wingui::TWinProgressForm&)>& act = {}) {
        driver.OnTick = [this, &watch, act] {
            if (!form->StepRunning())
                return;
            for (HWND control : {form->Get("bGetParams"), form->Get("bLoadProg"), form->Get("bSetParams"),
                                 form->Get("cbAuto"), form->Get("bRS232")})
                watch.AnyEnabled = watch.AnyEnabled || IsWindowEnabled(control);
            watch.AnyEnabled =
                watch.AnyEnabled ||
                CommandEnabled(GetSystemMenu(form->Handle(), FALSE), form->SystemCommandId("miUpgrade")) ||
                CommandEnabled(form->ContextMenu(), form->ContextCommandId("miUpgrade"));
            wingui::TWinProgressForm* progress = wingui::TWinProgressForm::Current();
            if (!progress)
                return;
            if (progress != seen_) {
                seen_ = progress;
                ++watch.Windows;
            }
            // The phase's text; the time left may follow it on a line of its own.
            const std::string whole = wingui::WindowText(progress->ProgressLabel);
            const std::string label = whole.substr(0, whole.find('\n'));
            if (watch.Labels.empty() || watch.Labels.back() != label)
                watch.Labels.push_back(label);
            if (label == MsgUpgradeWaiting && !watch.CancelWhileWaiting) {
                watch.CancelWhileWaiting = IsWindowVisible(progress->BitBtn1) != FALSE;
                SaveScreenshot(progress->Window(), "upgrade_waiting");
            }
            if (act)
                act(*progress);
        };
    }

    // Takes the box's picture, then presses `id`.
    static ModalDriver::Handler ShootThenPress(const std::string& name, int id) {
        return [name, id](HWND box) {
            SaveScreenshot(box, name);
            PostClick(box, id);
        };
    }

    // The box of a run that ended after its backup: the reason, then the file and Step 3.
    void ExpectResumable(const SeenDialog& box, const std::string& reason) {
        EXPECT_EQ(box.Caption, "Error");
        EXPECT_EQ(box.Text.rfind(reason + "\n\n", 0), 0u) << box.Text;
        // One settings file beside the INI (with its lock), the image and the run's state file.
        std::vector<std::string> kests;
        for (const std::string& n : dir.Names())
            if (n.size() > 5 && n.substr(n.size() - 5) == ".kest")
                kests.push_back(n);
        ASSERT_EQ(kests.size(), 1u);
        const std::string kest = kests[0];
        EXPECT_NE(box.Text.find("Настройки МК сохранены в файле "), std::string::npos) << box.Text;
        EXPECT_NE(box.Text.find(kest + "."), std::string::npos) << box.Text;
        EXPECT_NE(box.Text.find("кнопкой \"Записать настройки в МК\" (Шаг 3)"), std::string::npos) << box.Text;
    }

    std::vector<uint8_t> image;
    std::vector<emu::FatEntry> newFat{{200, 40}, {300, 24}, {500, 64}};
    bool comesBack = true;
    bool restarted = false;
    int goneLooks = 0;

private:
    wingui::TWinProgressForm* seen_ = nullptr;
};

TEST_F(UpgradeWindowTest, WholeRunThroughTheSystemMenu) {
    Start("[Common]\r\nAuto=1\r\n"); // automatic search: the device is known by its record
    const UINT id = form->SystemCommandId("miUpgrade");
    ASSERT_NE(id, 0u);
    wchar_t entry[128] = {};
    GetMenuStringW(GetSystemMenu(form->Handle(), FALSE), id, entry, 128, MF_BYCOMMAND);
    EXPECT_EQ(platform::win32::Utf8(entry, wcslen(entry)), "Обновить прошивку с сохранением настроек...\tCtrl+U");

    RunWatch watch;
    Watch(watch);
    driver.Then(ChooseFile(dir / "new.rom"))
        .Then(ShootThenPress("upgrade_question", IDYES))
        .Then(ShootThenPress("upgrade_report", IDOK));
    // As the system menu delivers the entry chosen.
    SendMessageW(form->Handle(), WM_SYSCOMMAND, id, 0);

    ASSERT_EQ(driver.Boxes.size(), 2u);
    const std::string question = driver.Boxes[0].Text;
    EXPECT_EQ(driver.Boxes[0].Caption, "Confirm");
    EXPECT_EQ(question.rfind("Прошивка МК будет обновлена из ", 0), 0u) << question;
    const std::string rest = "new.rom; настройки сохраняются в файл и после перезапуска МК записываются обратно. "
                             "Продолжить?";
    ASSERT_GT(question.size(), rest.size());
    EXPECT_EQ(question.substr(question.size() - rest.size()), rest);
    EXPECT_EQ(driver.Boxes[1].Caption, "Information");
    const std::string& report = driver.Boxes[1].Text;
    EXPECT_EQ(report.rfind(std::string(MsgUpgradeDone) + "\nТип МК: 5; слово версии: 0x1234 -> 0x1234.\n"
                                                         "Записано записей: 2, байт: 52.\nФайл настроек: ",
                           0),
              0u)
        << report;
    EXPECT_NE(report.find(".kest\nВремя: чтение настроек "), std::string::npos) << report;

    EXPECT_EQ(watch.Windows, 1);
    EXPECT_FALSE(watch.AnyEnabled);
    EXPECT_TRUE(watch.CancelWhileWaiting);
    EXPECT_NE(std::find(watch.Labels.begin(), watch.Labels.end(), MsgUpgradeWaiting), watch.Labels.end());
    ExpectIdle();
    EXPECT_TRUE(CommandEnabled(GetSystemMenu(form->Handle(), FALSE), id));

    // The backup went back onto the new record table as a restore of that file would write it.
    EXPECT_EQ(device.Flash(), Flashed(image, 2));
    const std::vector<std::string> names = dir.Names();
    const auto kest = std::find_if(names.begin(), names.end(), [](const std::string& n) {
        return n.size() > 5 && n.substr(n.size() - 5) == ".kest";
    });
    ASSERT_NE(kest, names.end());
    EXPECT_NE(report.find(*kest), std::string::npos);
    const std::vector<uint8_t> backup = Scramble(ReadWholeFile(dir / *kest, FileKind::Settings));
    const std::vector<uint8_t>& settings = device.Settings();
    EXPECT_TRUE(kxtest::HoldsBackup(settings, backup, 2));
}

TEST_F(UpgradeWindowTest, CtrlUWithADeviceThatNeverComesBack) {
    comesBack = false;
    replugTimeoutSeconds = 1;
    Start("[Common]\r\nAuto=1\r\n");
    ASSERT_EQ(GetActiveWindow(), form->Handle());
    // Ctrl held while U goes down, as the keyboard reports it; released once the run has begun.
    BYTE keys[256] = {};
    GetKeyboardState(keys);
    keys[VK_CONTROL] = 0x80;
    SetKeyboardState(keys);
    const auto release = [] {
        BYTE state[256] = {};
        GetKeyboardState(state);
        state[VK_CONTROL] = 0;
        SetKeyboardState(state);
    };
    driver.Then([&](HWND dialog) {
        release();
        ChooseFile(dir / "new.rom")(dialog);
    });
    driver.Then(Press(IDYES)).Then(ShootThenPress("upgrade_never_back", IDOK));
    PostMessageW(GetFocus() ? GetFocus() : form->Handle(), WM_KEYDOWN, 'U', 0x00160001);
    ASSERT_TRUE(WaitFor([&] { return driver.Pending() == 0 && !form->StepRunning(); }, std::chrono::seconds(30)));
    release();

    ASSERT_EQ(driver.Boxes.size(), 2u);
    ExpectResumable(driver.Boxes[1], "МК не вернулся за 1 с.");
    ExpectIdle();
    EXPECT_EQ(device.Flash(), Flashed(image, 2));
}

// The entry of the context menu picked with the keyboard by another thread, as a user would: the menu runs a
// loop of its own until then.
TEST_F(UpgradeWindowTest, CancelDuringTheWaitFromTheContextMenu) {
    comesBack = false;
    Start("[Common]\r\nAuto=1\r\n");
    RunWatch watch;
    Watch(watch, [](wingui::TWinProgressForm& progress) {
        if (wingui::WindowText(progress.ProgressLabel) == MsgUpgradeWaiting && !progress.Cancelled())
            PostClick(progress.Window(), IDCANCEL);
    });
    driver.Then(ChooseFile(dir / "new.rom")).Then(Press(IDYES)).Then(ShootThenPress("upgrade_cancelled", IDOK));

    std::string menuEntry;
    std::thread user([&menuEntry] {
        for (int i = 0; i < 500; ++i) {
            HWND menu = FindWindowW(L"#32768", nullptr);
            if (menu && IsWindowVisible(menu)) {
                auto handle = reinterpret_cast<HMENU>(SendMessageW(menu, 0x01E1 /* MN_GETHMENU */, 0, 0));
                wchar_t text[128] = {};
                GetMenuStringW(handle, 0, text, 128, MF_BYPOSITION);
                menuEntry = platform::win32::Utf8(text, wcslen(text));
                PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
                PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
                return;
            }
            Sleep(10);
        }
    });
    RECT banner{};
    GetWindowRect(form->Get("Image1"), &banner);
    // A right click on the banner reaches the window as this message (the picture takes no clicks of its own).
    SendMessageW(form->Handle(), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(form->Get("Image1")),
                 MAKELPARAM((banner.left + banner.right) / 2, (banner.top + banner.bottom) / 2));
    user.join();
    EXPECT_EQ(menuEntry, "Обновить прошивку с сохранением настроек...\tCtrl+U");
    ASSERT_TRUE(WaitFor([&] { return driver.Pending() == 0 && !form->StepRunning(); }, std::chrono::seconds(30)));

    ASSERT_EQ(driver.Boxes.size(), 2u);
    ExpectResumable(driver.Boxes[1], MsgUpgradeCancelled);
    EXPECT_EQ(watch.Windows, 1);
    ExpectIdle();
}
