/*
 * Puts messages, yes/no questions and progress on screen by handing each request to the window
 * functions, and turns an exception that ends a guarded handler into an error box.
 */
#include "app/WindowUserIO.h"

#include <exception>

#include "forms/Forms.h"
#include "util/ProcHelpers.h"

void TWindowUserInterface::ShowError(const std::string& text) {
    ShowWindowBox(BoxKind::Error, forms::Messages.ErrorCaption, text);
}

void TWindowUserInterface::ShowInfo(const std::string& text) {
    ShowWindowBox(BoxKind::Information, forms::Messages.InfoCaption, text);
}

bool TWindowUserInterface::AskYesNo(const std::string& text) {
    return ShowWindowBox(BoxKind::Question, forms::Messages.ConfirmCaption, text);
}

void TWindowUserInterface::ProcessMessages() {
    PumpWindowEvents();
}

std::unique_ptr<IProgressView> TWindowUserInterface::CreateProgressForm() {
    return CreateProgressWindow();
}

// Calls the box directly, so a report needs no TWindowUserInterface object.
void ShowFailureReport(const std::string& message) {
    ShowWindowBox(BoxKind::Error, FailureReportCaption(ExeFileName()), FailureReportText(message));
}

// After a reported exception the caller continues as if the handler had returned; the handler's
// remaining steps are skipped.
void RunGuarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) { // KXError and everything else of the library
        ShowFailureReport(e.what());
    }
}
