#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/UserIO.h"

// Everything a job did with one progress view. Kept by the recorder after the job destroyed the view.
struct ProgressRecord {
    bool Shown = false;
    bool CancelVisible = false;
    bool GaugeVisible = true;
    bool Cancelled = false;
    bool Destroyed = false;
    std::vector<std::string> Labels; // every text set, in order
    std::vector<int> Gauges;         // every position set, in order
};

// A user interface for tests: installs itself as the backend for its lifetime, records every message and
// progress view, answers questions from a queue and presses Cancel on cue.
class RecordingUI : public IUserInterface {
public:
    enum class Kind { Error, Info, Question };
    struct Message {
        Kind What;
        std::string Text;
    };

    RecordingUI();
    ~RecordingUI() override;
    RecordingUI(const RecordingUI&) = delete;
    RecordingUI& operator=(const RecordingUI&) = delete;

    // Answers for AskYesNo, taken from the front; No once they run out.
    std::deque<bool> Answers;
    std::vector<Message> Messages;
    // One line per message and per creation or destruction of a view ("error: ...", "info: ...",
    // "question: ...", "view created", "view destroyed"), to check what happened in which order.
    std::vector<std::string> Events;
    std::vector<std::shared_ptr<ProgressRecord>> Views;
    int ProcessCalls = 0;
    // Called at every ProcessMessages, after the count was taken.
    std::function<void()> OnProcessMessages;
    // Called as a view is destroyed, before the record is marked.
    std::function<void()> OnViewDestroyed;

    // Presses Cancel on the live view at the `calls`-th ProcessMessages from now.
    void CancelAfter(int calls) { cancelCountdown_ = calls; }
    // Presses Cancel on the live view now; false when there is none.
    bool PressCancel();
    bool ViewAlive() const;

    std::vector<std::string> Texts(Kind kind) const;

    void ShowError(const std::string& text) override;
    void ShowInfo(const std::string& text) override;
    bool AskYesNo(const std::string& text) override;
    void ProcessMessages() override;
    std::unique_ptr<IProgressView> CreateProgressForm() override;

private:
    class View;
    int cancelCountdown_ = 0;
};
