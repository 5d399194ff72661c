/*
 * Drives modal dialogs from within the thread that they block: a ModalDriver starts a thread
 * timer, and a modal loop dispatches its messages, so Tick still runs while the code under test
 * waits for an answer. Tick inspects a newly found dialog and passes it to the next handler queued
 * with Then; with no handler left, it records the dialog as unexpected and cancels it. The driver
 * has to be created on the thread that shows the dialogs, and nested drivers have to end in
 * reverse order, since they share one thread-local pointer. The free functions supply handlers,
 * simulated input, waiting and screenshots.
 */
#include "WinDriver.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "platform/Process.h"
#include "platform/win32/WinText.h"
#include "win32gui/WinForm.h"
#include "win32gui/WinControls.h"
#include "win32gui/WinMessageBox.h"
#include "win32gui/WinMessagePump.h"
#include "win32gui/WinProgress.h"

namespace wintest {

using platform::win32::Wide;

namespace {

// The driver whose timer runs on this thread; timer callbacks carry no pointer of their own.
thread_local ModalDriver* current = nullptr;

// The open-file dialog's file-name box.
constexpr int FileNameBox = 0x47C;

std::vector<HWND> ThreadDialogs() {
    std::vector<HWND> found;
    // The callback must convert to a plain function pointer, so it captures nothing and receives
    // the vector through the LPARAM.
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM list) -> BOOL {
            if (ClassOf(window) == "#32770")
                reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

HWND ProgressWindow() {
    wingui::TWinProgressForm* progress = wingui::TWinProgressForm::Current();
    return progress ? progress->Window() : nullptr;
}

} // namespace

std::string ClassOf(HWND window) {
    wchar_t name[64] = {};
    const int n = GetClassNameW(window, name, 64);
    // A failed call gives 0 and so an empty name. Where there is no "!", find returns npos and
    // adding 1 wraps to 0, so the erase below removes nothing; "x!Button" ends up as "button".
    std::string kind = platform::win32::Utf8(name, static_cast<size_t>(std::max(n, 0)));
    // A class of the common controls 6 may carry its assembly's version before a "!".
    kind.erase(0, kind.find('!') + 1);
    std::transform(kind.begin(), kind.end(), kind.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return kind;
}

RECT RectIn(HWND control, HWND parent) {
    RECT rect{};
    GetWindowRect(control, &rect);
    // Passing two points converts both corners of the rectangle from screen to parent coordinates
    // in one call.
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// A control that was never given a font answers WM_GETFONT with null and counts as not bold.
bool IsBold(HWND control) {
    auto font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
    LOGFONTW info{};
    return font && GetObjectW(font, sizeof info, &info) && info.lfWeight >= FW_BOLD;
}

// Looks at direct children only. The longest static text is taken as the message, which passes
// over an icon's static with its short or empty text.
SeenDialog Inspect(HWND dialog) {
    SeenDialog seen;
    seen.Caption = wingui::WindowText(dialog);
    seen.MessageBox = true;
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        const std::string kind = ClassOf(child);
        if (kind == "static") {
            const std::string text = wingui::WindowText(child);
            if (text.size() > seen.Text.size())
                seen.Text = text;
        } else if (kind == "button") {
            if (IsWindowVisible(child))
                seen.Buttons.push_back(wingui::WindowText(child));
        } else {
            // A message box holds texts, its icon and buttons, nothing to type into or choose from.
            seen.MessageBox = false;
        }
    }
    return seen;
}

ModalDriver::ModalDriver(std::chrono::milliseconds limit)
    : deadline_(std::chrono::steady_clock::now() + limit), previous_(current) {
    current = this;
    // With no window the system chooses the timer's id, which the destructor needs to stop it.
    timer_ = SetTimer(nullptr, 0, 10, &ModalDriver::TimerProc);
}

ModalDriver::~ModalDriver() {
    KillTimer(nullptr, timer_);
    current = previous_;
}

ModalDriver& ModalDriver::Then(Handler handler) {
    queue_.push_back(std::move(handler));
    return *this;
}

// Timers of nested drivers all end up here, so the innermost driver gets every tick until it is
// destroyed.
void CALLBACK ModalDriver::TimerProc(HWND, UINT, UINT_PTR, DWORD) {
    if (current)
        current->Tick();
}

// Serves at most one new dialog per tick. OnTick runs only when no new dialog was found and the
// deadline has not passed.
void ModalDriver::Tick() {
    // A handler that runs a modal loop itself gets no second tick inside it.
    if (inTick_)
        return;
    inTick_ = true;
    // Clears the flag on every way out, including an exception from a handler.
    struct Leave {
        bool& Flag;
        ~Leave() { Flag = false; }
    } leave{inTick_};

    // Windows may reuse the handle of a destroyed window, and a stale entry would make a new
    // dialog look already handled.
    handled_.erase(std::remove_if(handled_.begin(), handled_.end(), [](HWND w) { return !IsWindow(w); }),
                   handled_.end());
    const bool late = std::chrono::steady_clock::now() > deadline_;
    if (late && !TimedOut) {
        TimedOut = true;
        // With the queue emptied, a dialog that first shows up after the deadline takes the
        // unexpected branch and is cancelled.
        queue_.clear();
    }
    const HWND progress = ProgressWindow();
    for (HWND dialog : ThreadDialogs()) {
        // An owner under a modal dialog is disabled: the enabled one is the dialog the user faces.
        if (dialog == progress || !IsWindowVisible(dialog) || !IsWindowEnabled(dialog) ||
            std::find(handled_.begin(), handled_.end(), dialog) != handled_.end())
            continue;
        // A posted click leaves the dialog standing for a while; without this entry the next tick
        // would spend another handler on it.
        handled_.push_back(dialog);
        const SeenDialog seen = Inspect(dialog);
        if (seen.MessageBox)
            Boxes.push_back(seen);
        if (queue_.empty()) {
            Unexpected.push_back(seen.Caption + ": " + seen.Text);
            PostClick(dialog, IDCANCEL);
            return;
        }
        // Taken off the queue before the call, so a handler may itself add further steps with
        // Then.
        Handler handler = std::move(queue_.front());
        queue_.pop_front();
        handler(dialog);
        return;
    }
    if (late) {
        // Whatever still stands goes, answered or not, so that the code under test returns.
        for (HWND dialog : ThreadDialogs())
            if (dialog != progress && IsWindowVisible(dialog))
                EndDialog(dialog, IDCANCEL);
        if (progress)
            PostClick(progress, IDCANCEL);
        return;
    }
    if (OnTick)
        OnTick();
}

// Imitates the notification a clicked button sends to its dialog. It is posted, so the caller
// returns before the dialog reacts.
void PostClick(HWND dialog, int id) {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

ModalDriver::Handler Press(int id) {
    return [id](HWND dialog) { PostClick(dialog, id); };
}

ModalDriver::Handler ChooseFile(const std::string& path) {
    return [path](HWND dialog) {
        if (!GetDlgItem(dialog, FileNameBox)) {
            PostClick(dialog, IDCANCEL); // not the open-file dialog: the test sees the step end without a file
            return;
        }
        SetDlgItemTextW(dialog, FileNameBox, Wide(path).c_str());
        PostClick(dialog, IDOK);
    };
}

// Aims at the focused control if it lies in the window, otherwise at the window itself. Posting
// takes the keys through the message loop, where dialog key handling can see them.
void PressEscapeIn(HWND window) {
    HWND focus = GetFocus();
    HWND target = focus && (focus == window || IsChild(window, focus)) ? focus : window;
    PostMessageW(target, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
    PostMessageW(target, WM_KEYUP, VK_ESCAPE, static_cast<LPARAM>(0xC0010001u));
}

ModalDriver::Handler PressEscape() {
    return [](HWND dialog) { PressEscapeIn(dialog); };
}

// Sends one message per UTF-16 unit, so a character beyond the basic plane arrives as two. Each is
// processed before the next is sent.
void TypeText(HWND control, const std::string& text) {
    for (wchar_t c : Wide(text))
        SendMessageW(control, WM_CHAR, static_cast<WPARAM>(c), 1);
}

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// limit. Pumping lets the windows of this thread make progress meanwhile.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        wingui::PumpPendingMessages();
        Sleep(5);
    }
    return true;
}

std::string ScreenshotDir() {
    // The test executable lives in <build>/bin.
    const std::filesystem::path dir =
        std::filesystem::path(platform::ExecutablePath()).parent_path().parent_path() / "screenshots";
    std::filesystem::create_directories(dir);
    return dir.string();
}

bool SaveScreenshot(HWND window, const std::string& name) {
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
    // A window just moved or resized reaches the screen only after the display has caught up.
    for (int i = 0; i < 10; ++i) {
        wingui::PumpPendingMessages();
        Sleep(10);
    }
    RECT frame{};
    GetWindowRect(window, &frame);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    if (width <= 0 || height <= 0)
        return false;
    // The window's own pixels, whatever lies over it on the screen.
    HDC screen = GetWindowDC(window);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = width;
    format.bmiHeader.biHeight = height; // bottom-up, as a .bmp file keeps its rows
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 24;
    format.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP canvas = CreateDIBSection(screen, &format, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool saved = false;
    if (canvas && bits) {
        HGDIOBJ old = SelectObject(memory, canvas);
        BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
        // GDI may batch drawing calls; the flush completes the copy before the pixels are read
        // directly from memory.
        GdiFlush();
        SelectObject(memory, old);
        // Rows of a bitmap are padded to four bytes: a width of 5 needs 15 bytes, and (15 + 3) &
        // ~3 gives 16.
        const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
        const DWORD size = stride * static_cast<DWORD>(height);
        BITMAPFILEHEADER header{};
        header.bfType = 0x4D42; // "BM"
        header.bfOffBits = sizeof header + sizeof format.bmiHeader;
        header.bfSize = header.bfOffBits + size;
        std::ofstream out(std::filesystem::path(ScreenshotDir()) / (name + ".bmp"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(&header), sizeof header);
        out.write(reinterpret_cast<const char*>(&format.bmiHeader), sizeof format.bmiHeader);
        // The pixels belong to the canvas, so they are written before it is deleted.
        out.write(static_cast<const char*>(bits), size);
        saved = static_cast<bool>(out);
        DeleteObject(canvas);
    }
    DeleteDC(memory);
    ReleaseDC(window, screen);
    return saved;
}

} // namespace wintest
