/*
 * Stands in for the user during a test: messages and questions are logged instead of shown, and
 * each progress view writes what it is told into a record that it shares with the recorder. Data
 * flows both ways through that record: the job's calls land in it, and PressCancel sets a flag
 * there that the job reads back through Cancelled(). A view uses the recorder while it is being
 * destroyed, so the recorder must outlive the views it hands out.
 */
#include "tests/support/RecordingUI.h"

class RecordingUI::View : public IProgressView {
public:
    View(RecordingUI& ui, std::shared_ptr<ProgressRecord> record) : ui_(ui), record_(std::move(record)) {}
    ~View() override {
        // The hook runs first, so inside it ViewAlive() is still true for the newest view and
        // PressCancel() still works.
        if (ui_.OnViewDestroyed)
            ui_.OnViewDestroyed();
        record_->Destroyed = true;
        ui_.Events.push_back("view destroyed");
    }
    void Show() override { record_->Shown = true; }
    void SetLabel(const std::string& text) override { record_->Labels.push_back(text); }
    void SetGaugeVisible(bool visible) override { record_->GaugeVisible = visible; }
    void SetGauge(int percent) override { record_->Gauges.push_back(percent); }
    void SetCancelVisible(bool visible) override { record_->CancelVisible = visible; }
    bool Cancelled() const override { return record_->Cancelled; }

private:
    RecordingUI& ui_;
    std::shared_ptr<ProgressRecord> record_;
};

RecordingUI::RecordingUI() {
    SetUserInterface(this);
}
RecordingUI::~RecordingUI() {
    SetUserInterface(nullptr);
}

bool RecordingUI::ViewAlive() const {
    // Looks at the newest view alone; an older one that is still open does not count.
    return !Views.empty() && !Views.back()->Destroyed;
}

bool RecordingUI::PressCancel() {
    if (!ViewAlive())
        return false;
    Views.back()->Cancelled = true;
    return true;
}

std::vector<std::string> RecordingUI::Texts(Kind kind) const {
    std::vector<std::string> texts;
    for (const auto& m : Messages)
        if (m.What == kind)
            texts.push_back(m.Text);
    return texts;
}

void RecordingUI::ShowError(const std::string& text) {
    Messages.push_back({Kind::Error, text});
    Events.push_back("error: " + text);
}

void RecordingUI::ShowInfo(const std::string& text) {
    Messages.push_back({Kind::Info, text});
    Events.push_back("info: " + text);
}

bool RecordingUI::AskYesNo(const std::string& text) {
    Messages.push_back({Kind::Question, text});
    Events.push_back("question: " + text);
    if (Answers.empty())
        return false;
    bool yes = Answers.front();
    Answers.pop_front();
    return yes;
}

void RecordingUI::ProcessMessages() {
    ++ProcessCalls;
    // After CancelAfter(2) the first call leaves 1 and the second reaches 0 and presses. At 0 the
    // countdown rests; a press that finds no live view is lost, not retried.
    if (cancelCountdown_ > 0 && --cancelCountdown_ == 0)
        PressCancel();
    if (OnProcessMessages)
        OnProcessMessages();
}

std::unique_ptr<IProgressView> RecordingUI::CreateProgressForm() {
    Views.push_back(std::make_shared<ProgressRecord>());
    Events.push_back("view created");
    return std::make_unique<View>(*this, Views.back());
}
