#include "util/UserIO.h"

#include <cctype>

namespace {

class SilentProgress : public IProgressView {
public:
    void Show() override {}
    void SetLabel(const std::string&) override {}
    void SetGaugeVisible(bool) override {}
    void SetGauge(int) override {}
    void SetCancelVisible(bool) override {}
    bool Cancelled() const override { return false; }
};

// Used until a front end installs its own: says nothing and answers No.
class SilentInterface : public IUserInterface {
public:
    void ShowError(const std::string&) override {}
    void ShowInfo(const std::string&) override {}
    bool AskYesNo(const std::string&) override { return false; }
    void ProcessMessages() override {}
    std::unique_ptr<IProgressView> CreateProgressForm() override { return SilentProgressView(); }
};

SilentInterface silentInterface;
// One backend per thread: a job runs on one thread and talks to the user its host installed there, so several
// jobs can run side by side (one device each) with their own output.
thread_local IUserInterface* current = &silentInterface;

} // namespace

std::unique_ptr<IProgressView> SilentProgressView() {
    return std::make_unique<SilentProgress>();
}

void SetUserInterface(IUserInterface* ui) {
    current = ui ? ui : &silentInterface;
}
IUserInterface& UserInterface() {
    return *current;
}

void ShowError(const std::string& text) {
    current->ShowError(text);
}
void ShowInfo(const std::string& text) {
    current->ShowInfo(text);
}
bool AskYesNo(const std::string& text) {
    return current->AskYesNo(text);
}
void ProcessMessages() {
    current->ProcessMessages();
}
std::unique_ptr<IProgressView> CreateProgressForm() {
    return current->CreateProgressForm();
}

std::string FailureReportText(const std::string& message) {
    // Compared as bytes: the last byte of a Cyrillic letter in UTF-8 sorts after "." as the letter itself would.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > static_cast<unsigned char>('.'))
        return message + ".";
    return message;
}

std::string FailureReportCaption(const std::string& exeFileName) {
    std::string title = exeFileName.substr(0, exeFileName.find('.'));
    for (size_t i = 1; i < title.size(); ++i)
        title[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(title[i])));
    return title;
}

int GaugePercent(long long done, long long total) {
    const long long scaled = done * 100;
    long long q = scaled / total;
    const long long twiceRest = 2 * (scaled % total);
    if (twiceRest > total || (twiceRest == total && q % 2 != 0))
        ++q;
    return static_cast<int>(q);
}
