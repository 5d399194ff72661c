#pragma once
#include <exception>
#include <functional>
#include <string>

#include "util/UserIO.h"

// The message boxes, the event pump and the progress window of the Qt front end.
class TQtUserInterface : public IUserInterface {
public:
    void ShowError(const std::string& text) override;
    void ShowInfo(const std::string& text) override;
    bool AskYesNo(const std::string& text) override;
    void ProcessMessages() override;
    std::unique_ptr<IProgressView> CreateProgressForm() override;
};

// Installs a TQtUserInterface for the life of the object and restores the previous backend afterwards.
class TQtUserInterfaceScope {
public:
    TQtUserInterfaceScope();
    ~TQtUserInterfaceScope();
    TQtUserInterfaceScope(const TQtUserInterfaceScope&) = delete;
    TQtUserInterfaceScope& operator=(const TQtUserInterfaceScope&) = delete;

private:
    TQtUserInterface ui_;
    IUserInterface* previous_;
};

// The application's report of a failure that no handler caught: a modal box captioned after the executable.
void ShowFailureReport(const std::string& message);

// Runs an event handler; whatever escapes it goes to the failure report, and the program goes on.
void RunGuarded(const std::function<void()>& handler);
