#pragma once
// The user seam of the two window front ends (gui/ with Qt, win32gui/ with Win32), said once: which box shows
// which text under which caption, the report of a failure that no handler caught, and the guard around event
// handlers. A program links one front end, which supplies the three things only a toolkit can do (the box
// itself, its event pump, its progress window), as platform/ supplies a system's calls for one header.
#include <functional>
#include <memory>
#include <string>

#include "util/UserIO.h"

enum class BoxKind {
    Error,       // OK, the error icon
    Information, // OK, the information icon
    Question,    // Yes (the default) and No; Esc answers No
};

// Defined by the front end. A modal box over the window in front (the progress window while a step runs);
// true when the user answered Yes to a Question.
bool ShowWindowBox(BoxKind kind, const std::string& caption, const std::string& text);
// Defined by the front end: handles the events that are waiting (repaints, Cancel) and returns.
void PumpWindowEvents();
// Defined by the front end: its progress window of a running step.
std::unique_ptr<IProgressView> CreateProgressWindow();

class TWindowUserInterface : public IUserInterface {
public:
    void ShowError(const std::string& text) override;
    void ShowInfo(const std::string& text) override;
    bool AskYesNo(const std::string& text) override;
    void ProcessMessages() override;
    std::unique_ptr<IProgressView> CreateProgressForm() override;
};

// The program's report of a failure that no handler caught: a modal box captioned after the executable.
void ShowFailureReport(const std::string& message);

// Runs an event handler; whatever escapes it goes to the failure report, and the program goes on.
void RunGuarded(const std::function<void()>& handler);
