#pragma once
#include <memory>
#include <string>

#include "util/SeamScope.h"

// The one seam through which core code talks to the user. The front end installs a backend at start
// (Qt windows, terminal, or a test recorder); core code never prints or opens a window itself.

// The progress window of a running job: status text, percent gauge, Cancel button and its flag.
class IProgressView {
public:
    virtual ~IProgressView() = default;
    virtual void Show() = 0; // not modal
    virtual void SetLabel(const std::string& text) = 0;
    // The job waits for the device to answer and says `text` meanwhile; the next SetLabel ends the wait. A view
    // that shows the wait its own way (to which port, for how long) overrides this; any other shows the text.
    virtual void ShowConnecting(const std::string& text) { SetLabel(text); }
    // A long phase whose share done tells the time left (the firmware load, the writing of the settings). A view
    // that shows the time left overrides this; any other shows the text.
    virtual void ShowTimedPhase(const std::string& text) { SetLabel(text); }
    // The wait for the device to come back from its restart, `text` naming what is watched. A view with words of
    // its own for the wait overrides this; any other shows the text.
    virtual void ShowReturnWait(const std::string& text) { SetLabel(text); }
    virtual void SetGaugeVisible(bool visible) = 0;
    virtual void SetGauge(int percent) = 0; // 0..100
    virtual void SetCancelVisible(bool visible) = 0;
    // Set once the user pressed Cancel; stays set for the life of the view.
    virtual bool Cancelled() const = 0;
};

// Gauge position after `done` of `total` units (total > 0): the percentage rounded to the nearest integer,
// halves to the even neighbour.
int GaugePercent(long long done, long long total);

class IUserInterface {
public:
    virtual ~IUserInterface() = default;
    virtual void ShowError(const std::string& text) = 0;
    virtual void ShowInfo(const std::string& text) = 0;
    virtual bool AskYesNo(const std::string& text) = 0; // true only for Yes
    // Lets the front end handle pending events (repaints, Cancel). Called often during every wait; may throw
    // OperationAborted when the user insists on stopping at once.
    virtual void ProcessMessages() = 0;
    virtual std::unique_ptr<IProgressView> CreateProgressForm() = 0;
};

// Thrown by a front end's ProcessMessages to stop a job at once (a second Ctrl-C). Deliberately not derived
// from std::exception: retry loops and connect loops catch errors, never this.
struct OperationAborted {};

// A progress view that shows nothing and is never cancelled, for backends without a window of their own.
std::unique_ptr<IProgressView> SilentProgressView();

// Installs the backend for the calling thread (a job talks to the backend of the thread it runs on); null
// restores the silent default (no output, every question answered No).
void SetUserInterface(IUserInterface* ui);
IUserInterface& UserInterface();
// A front end's backend, installed for the life of the object.
template <class Backend> using TUserInterfaceScope = TSeamScope<Backend, &UserInterface, &SetUserInterface>;

void ShowError(const std::string& text);
void ShowInfo(const std::string& text);
bool AskYesNo(const std::string& text);
void ProcessMessages();
std::unique_ptr<IProgressView> CreateProgressForm();

// Text of the top-level failure report: the message with "." appended when its last character sorts after
// "." (a text ending in a letter gets one; ".", ")" or a space get none).
std::string FailureReportText(const std::string& message);
// Caption of the top-level failure report: the executable's file name cut before its first ".", every
// letter after the first in lower case.
std::string FailureReportCaption(const std::string& exeFileName);
