#pragma once
#include <windows.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

// Drives the Win32 windows of the program from inside its own thread: modal loops (message boxes, the link's
// dialogs, the open-file dialog) keep dispatching the thread's timer messages, so a thread timer can see each
// dialog come up and answer it while the code under test waits in its loop.
namespace wintest {

// What a dialog showed when it came up. Text is the longest static text: a message box's message.
struct SeenDialog {
    std::string Caption;
    std::string Text;
    std::vector<std::string> Buttons; // captions of the visible buttons, "&" included, in creation order
    bool MessageBox = false;          // no field to type into or choose from
};

// Answers each dialog of the thread as it comes up with the next queued handler and records every message box.
// A dialog nobody expected is recorded and cancelled, so a broken program fails instead of hanging; past the
// time limit every dialog is cancelled and the running step's Cancel pressed, and the test sees TimedOut.
class ModalDriver {
public:
    using Handler = std::function<void(HWND dialog)>;
    explicit ModalDriver(std::chrono::milliseconds limit = std::chrono::seconds(60));
    ~ModalDriver();
    ModalDriver(const ModalDriver&) = delete;
    ModalDriver& operator=(const ModalDriver&) = delete;

    ModalDriver& Then(Handler handler);
    size_t Pending() const { return queue_.size(); }

    // Runs on every tick on which no new dialog came up: for acting on the progress window while a step runs.
    std::function<void()> OnTick;
    std::vector<SeenDialog> Boxes;       // message boxes, in the order they came up
    std::vector<std::string> Unexpected; // captions of dialogs nobody answered
    bool TimedOut = false;

private:
    static void CALLBACK TimerProc(HWND, UINT, UINT_PTR, DWORD);
    void Tick();

    UINT_PTR timer_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    std::deque<Handler> queue_;
    std::vector<HWND> handled_;
    bool inTick_ = false;
    ModalDriver* previous_ = nullptr;
};

// What a dialog shows now.
SeenDialog Inspect(HWND dialog);

// Ready-made handlers. A button press is posted as the button's own notification, so the dialog ends in its
// own loop after the handler returned.
ModalDriver::Handler Press(int id);
// Types the path into the open-file dialog's file-name box and presses Open.
ModalDriver::Handler ChooseFile(const std::string& path);
// Esc as the keyboard gives it: a key press at the focused control, turned into Cancel by the dialog manager.
ModalDriver::Handler PressEscape();

void PressEscapeIn(HWND window);
// Each character of `text` as a WM_CHAR to `control`, as typing gives it after translation.
void TypeText(HWND control, const std::string& text);
// Posts a button's click to its parent, as a mouse click on it would.
void PostClick(HWND dialog, int id);

// Handles the thread's messages until `done` holds or `limit` passed; false on the limit.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The window's class name in lower case and a control's rectangle in its parent's client coordinates.
std::string ClassOf(HWND window);
RECT RectIn(HWND control, HWND parent);
bool IsBold(HWND control);

// <build>/screenshots; created on first use.
std::string ScreenshotDir();
// The window with its frame, written as a .bmp; false when nothing could be captured.
bool SaveScreenshot(HWND window, const std::string& name);

} // namespace wintest
