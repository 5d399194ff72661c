#include "window/MainFormHost.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "KxVersion.h"
#include "app/BootCommands.h"
#include "app/JobLink.h"
#include "app/Journal.h"
#include "app/RomImage.h"
#include "app/ServiceReport.h"
#include "app/SettingsCopies.h"
#include "app/UpgradeState.h"
#include "link/AccessGate.h"
#include "util/FileIO.h"
#include "util/Hex.h"
#include "util/IniPorts.h"
#include "util/KXError.h"
#include "util/ProcHelpers.h"
#include "util/UserIO.h"

namespace {

namespace fs = std::filesystem;

// One phase's view of the run's one progress window: the phases come and go, the window stays, and a Cancel
// pressed in it holds for every phase after.
class TUpgradePhaseView : public IProgressView {
public:
    explicit TUpgradePhaseView(IProgressView& window) : window_(window) {}
    void Show() override {
        if (!shown_)
            window_.Show();
        shown_ = true;
    }
    void SetLabel(const std::string& text) override { window_.SetLabel(text); }
    void ShowTimedPhase(const std::string& text) override { window_.ShowTimedPhase(text); }
    // The run's own words for the wait name what the user has to see (the device's record or path); the
    // window's fit its progress window and say what to do when the device does not restart by itself.
    void ShowReturnWait(const std::string& /*text*/) override { window_.SetLabel(MsgUpgradeWaiting); }
    void SetGaugeVisible(bool visible) override { window_.SetGaugeVisible(visible); }
    void SetGauge(int percent) override { window_.SetGauge(percent); }
    void SetCancelVisible(bool visible) override { window_.SetCancelVisible(visible); }
    bool Cancelled() const override { return window_.Cancelled(); }

private:
    IProgressView& window_;
    bool shown_ = false;
};

// The user seam while the window runs an upgrade. Each step of the run would close with a box of its own (the
// file saved, the firmware loaded, the settings written) and open a progress window of its own; the window's
// run keeps one progress window from start to end and says everything once, when the run is over. Questions
// and the event pump stay the window's.
class TUpgradeSeam : public IUserInterface {
public:
    TUpgradeSeam() : outer_(UserInterface()) { SetUserInterface(this); }
    ~TUpgradeSeam() override {
        window_.reset();
        SetUserInterface(&outer_);
    }
    TUpgradeSeam(const TUpgradeSeam&) = delete;
    TUpgradeSeam& operator=(const TUpgradeSeam&) = delete;

    void ShowError(const std::string& text) override { lastError_ = text; }
    void ShowInfo(const std::string& /*text*/) override {}
    bool AskYesNo(const std::string& text) override { return outer_.AskYesNo(text); }
    void ProcessMessages() override { outer_.ProcessMessages(); }
    std::unique_ptr<IProgressView> CreateProgressForm() override {
        if (!window_)
            window_ = outer_.CreateProgressForm();
        return std::make_unique<TUpgradePhaseView>(*window_);
    }

    // The last error a step would have shown.
    const std::string& LastError() const { return lastError_; }

private:
    IUserInterface& outer_;
    std::unique_ptr<IProgressView> window_;
    std::string lastError_;
};

// The user seam while a step of the window runs: everything goes to the window as before, and the first error
// shown is kept for the step's journal line.
class TShownErrors : public IUserInterface {
public:
    // A box shown after the computer slept (`suspended` set) says so; `next` gives the line a box adds after the
    // shown text (what the device holds, the next step).
    explicit TShownErrors(const bool& suspended, std::function<std::string()> next = {})
        : outer_(UserInterface()), suspended_(suspended), next_(std::move(next)) {
        SetUserInterface(this);
    }
    ~TShownErrors() override { SetUserInterface(&outer_); }
    TShownErrors(const TShownErrors&) = delete;
    TShownErrors& operator=(const TShownErrors&) = delete;

    void ShowError(const std::string& shown) override {
        const std::string text = suspended_ ? shown + "\n" + MsgSleptDuringStep : shown;
        if (first_.empty())
            first_ = text;
        const std::string next = next_ ? next_() : std::string();
        outer_.ShowError(next.empty() ? text : text + "\n" + next);
    }
    void ShowInfo(const std::string& text) override { outer_.ShowInfo(text); }
    bool AskYesNo(const std::string& text) override { return outer_.AskYesNo(text); }
    void ProcessMessages() override { outer_.ProcessMessages(); }
    std::unique_ptr<IProgressView> CreateProgressForm() override { return outer_.CreateProgressForm(); }

    const std::string& First() const { return first_; }

private:
    IUserInterface& outer_;
    const bool& suspended_;
    std::function<std::string()> next_;
    std::string first_;
};

// Whether the run's end leaves the new firmware in the device (its settings written back or not).
bool FirmwareLoaded(const StepResult& result) {
    return result.Holds == StepResult::SettingsReset || result.Holds == StepResult::Finished;
}

// The port chosen by hand, watched as kxctl watches a port given to it: the port goes and comes back, or, on a
// line that never goes (an adapter between the device and the computer), the device falls silent and answers
// again. Whether the port is there is the system's word (the COM port on Windows, the device path on Linux),
// not a look at a path as a file.
std::unique_ptr<IReturnWatch> PortReturnWatch(TKX_RS& link) {
    const int32_t port = link.PortNumber;
    return std::make_unique<PathReturnWatch>(
        "COM" + std::to_string(port), [&link] { return boot::Answers(link); },
        [&link, port] { return link.Ports().Exists(port); }, [&link, port] { return link.Ports().NodeOf(port); });
}

} // namespace

std::string UpgradeQuestion(const std::string& firmwareFile) {
    return "Прошивка МК будет обновлена из " + firmwareFile +
           "; настройки сохраняются в файл и после перезапуска МК записываются обратно. Продолжить?";
}

std::string UpgradeReportText(const UpgradeReport& r, const std::string& settingsFile) {
    return std::string(MsgUpgradeDone) + "\nТип МК: " + std::to_string(r.DeviceType) +
           "; слово версии: " + VersionWordText(r.OldVersion) + " -> " + VersionWordText(r.NewVersion) +
           ".\nЗаписано записей: " + std::to_string(r.Records) + ", байт: " + std::to_string(r.Bytes) +
           ".\nФайл настроек: " + settingsFile + "\nВремя: чтение настроек " +
           SecondsText(r.Seconds[UpgradeReport::Backup]) + ", загрузка прошивки " +
           SecondsText(r.Seconds[UpgradeReport::Firmware]) + ", ожидание МК " +
           SecondsText(r.Seconds[UpgradeReport::Wait]) + ", запись настроек " +
           SecondsText(r.Seconds[UpgradeReport::Restore]) + ".";
}

std::string UpgradeResumeText(const std::string& settingsFile, bool firmwareLoaded) {
    const std::string saved = "Настройки МК сохранены в файле " + settingsFile + ".";
    if (!firmwareLoaded)
        return saved + " Прошивка загружена не до конца: загрузите её снова кнопкой \"Загрузить прошивку\" (Шаг 2), "
                       "затем запишите настройки из этого файла кнопкой \"Записать настройки в МК\" (Шаг 3).";
    return saved + " Чтобы закончить обновление, запишите их в МК кнопкой \"Записать настройки в МК\" (Шаг 3), "
                   "выбрав этот файл.";
}

namespace {

constexpr const char* AutoBox = "\"Искать МК автоматически\"";
constexpr const char* PortButton = "\"Выбрать СОМ-порт вручную\"";
constexpr const char* Step2Button = "\"Загрузить прошивку\" (Шаг 2)";
constexpr const char* Step3Button = "\"Записать настройки в МК\" (Шаг 3)";

} // namespace

std::string UnfinishedRunQuestion(const std::string& settingsFile, bool firmwareLoaded) {
    return "Обновление этого МК не было закончено. Его настройки сохранены в файле " + settingsFile + "; " +
           (firmwareLoaded ? "прошивка загружена, осталось записать настройки обратно."
                           : "прошивка загружена не до конца.") +
           "\n\nДа (Yes): продолжить с этого места, взяв настройки из этого файла.\nНет (No): начать заново, снова "
           "прочитав настройки из МК.";
}

std::string OtherPortRunQuestion(const std::string& settingsFile, bool firmwareLoaded, const std::string& port) {
    return "Найдено незаконченное обновление МК с тем же файлом прошивки, начатое на другом порту (" + port +
           "); тот ли это МК, проверить нельзя. Его настройки сохранены в файле " + settingsFile + "; " +
           (firmwareLoaded ? "прошивка загружена, осталось записать настройки обратно."
                           : "прошивка загружена не до конца.") +
           "\n\nДа (Yes): это тот МК, продолжить с этого места, взяв настройки из этого файла.\nНет (No): начать "
           "заново, снова прочитав настройки из МК (файл останется на месте).";
}

std::string UnfinishedRunRefusalAdvice(StepResult::Failure why) {
    if (why == StepResult::StateMismatch)
        return "Чтобы обновить МК, прочитав его настройки заново, запустите обновление снова и ответьте \"Нет\" (No) "
               "на вопрос о незаконченном обновлении.";
    return "Запустите обновление снова: программа спросит, продолжить ли незаконченное обновление, назвав его файл "
           "настроек.";
}

std::string StartAgainQuestion(const std::string& settingsFile) {
    return "Прошивка уже загружена, и настройки МК, вероятно, сброшены: прочитанные заново, они будут уже не те, что "
           "в файле " +
           settingsFile + " (файл останется). Всё равно начать заново, прочитав настройки из МК?";
}

std::string NoDeviceAdvice(const std::vector<DeviceOnPort>& nameless) {
    std::string text = "Проверьте кабель USB. Автоматический поиск находит МК по имени изготовителя "
                       "\"Kestravionyx\" в записи его порта, которую пишет драйвер изготовителя. Если МК подключён "
                       "под другим именем, снимите флажок " +
                       std::string(AutoBox) + " и выберите его порт кнопкой " + PortButton + ".";
    for (const DeviceOnPort& device : nameless) {
        std::string line = NamelessDeviceText(device, std::string("снимите флажок ") + AutoBox + " и выберите COM" +
                                                          std::to_string(device.Port) + " кнопкой " + PortButton + ".");
        // A line of its own in the box: it starts as a sentence ("на COM5 ..." is said after a colon elsewhere).
        if (line.rfind("на ", 0) == 0)
            line.replace(0, std::string("на").size(), "На");
        text += "\n" + line;
    }
    return text;
}

std::string ImageMismatchText(uint8_t deviceType, uint16_t versionWord, const std::string& firmwareFile,
                              uint8_t imageType, uint16_t imageVersion) {
    return "МК: тип " + std::to_string(deviceType) + ", слово версии " + VersionWordText(versionWord) + "; файл " +
           firmwareFile + ": тип " + std::to_string(imageType) + ", слово версии " + VersionWordText(imageVersion) +
           ". В МК ничего не записано: выберите файл прошивки для этого МК.";
}

std::string FirmwareUnfinishedText(const std::string& settingsFile) {
    if (settingsFile.empty())
        return std::string("МК остаётся в загрузчике: повторите шаг 2 кнопкой ") + Step2Button + ".";
    return std::string("МК остаётся в загрузчике: повторите шаг 2 кнопкой ") + Step2Button + ", затем шаг 3 кнопкой " +
           Step3Button + " с файлом " + settingsFile + ".";
}

std::string RestoreUnfinishedText(const std::string& settingsFile) {
    return std::string("Настройки в МК записаны не до конца: повторите шаг 3 кнопкой ") + Step3Button +
           (settingsFile.empty() ? std::string(".") : " с файлом " + settingsFile + ".");
}

std::string SettingsResetText(const std::string& settingsFile) {
    return std::string("Настройки МК сброшены новой прошивкой: запишите их кнопкой ") + Step3Button +
           (settingsFile.empty() ? std::string(" из файла, сохранённого шагом 1.") : " из файла " + settingsFile + ".");
}

TMainFormHost::TMainFormHost(Options options, IStepHost& host) : options_(std::move(options)), host_(host) {
    if (options_.IniPath.empty())
        options_.IniPath = TMIniFile::DefaultPath();
    if (options_.InstanceName.empty())
        options_.InstanceName = ExeFileName();
    JustOne1 = std::make_unique<platform::SingleInstanceLock>(options_.InstanceName);
}

TMainFormHost::~TMainFormHost() = default;

bool TMainFormHost::FirstShow() {
    if (started_)
        return false;
    started_ = true;
    Guarded([this] { FormShow(); });
    return true;
}

void TMainFormHost::FormShow() {
    UseDecimalPoint();
    // Beside a program in a folder it may not write to (under "Program Files"), Step 1's files go elsewhere, and
    // its message says where.
    const bool besideProgram = ChangeToExeFolder() == ExeFolder();

    // The port table has to be complete before the link scans its ports for the first time.
    platform::IPortProvider* ports = options_.Ports;
    if (!ports) {
        systemPorts_ = std::make_unique<platform::SystemPortProvider>(PortTableFromIni(options_.IniPath));
        ports = systemPorts_.get();
    }
    link_ = NewJobLink(*ports);
    maintenance_ = std::make_unique<TMaintenance>(*link_, chosen_);
    maintenance_->OnConnected = [this](const IdentifyReply& device) { NoteConnected(device); };
    maintenance_->ConfirmLoad = [this] { return ConfirmWithoutCopy(); };
    maintenance_->OnFailure = [this](const StepResult& failing) { failing_ = failing; };
    maintenance_->OutputFolder = options_.OutputFolder;
    maintenance_->NameWholePath = !besideProgram;
    if (options_.ListDevices)
        maintenance_->ListDevices = options_.ListDevices;
    AutoSearch = true;
    {
        TMIniFile ini(options_.IniPath);
        link_->LoadSettings(ini);
        AutoSearch = ini.ReadBool("Common", "Auto", AutoSearch);
        // Only the state is honoured: the window opens centred whatever position was stored.
        ini.ReadFormPlacement("MainWindow", Placement());
    }
    journalPath_ = journal::PathFromIni(options_.IniPath);
    // The gate's password lives in the same INI; this program opens the gate outright.
    SetAccessStorePath(options_.IniPath);
    AccessGranted = true;
    link_->SetBaudRate(115200);
    link_->SetActive(false);
    SetAutoChecked(AutoSearch);
    UpdateControls();
}

void TMainFormHost::CloseRequested() {
    // A copy that is not the first one leaves the settings to the copy that is.
    if (!closed_ && FirstInstance())
        Guarded([this] { FormClose(); });
    closed_ = true;
    HideClosed();
    // A running step still holds the link and the progress window: the program ends after it.
    if (!stepRunning_ && OnFinished)
        OnFinished();
}

void TMainFormHost::FormClose() {
    UseDecimalPoint();
    ChangeToExeFolder();
    TMIniFile ini(options_.IniPath);
    ini.Update([&] {
        if (link_)
            link_->SaveSettings(ini);
        ini.WriteBool("Common", "Auto", AutoSearch);
        ini.WriteFormPlacement("MainWindow", Placement());
    });
}

void TMainFormHost::cbAutoClick() {
    AutoSearch = AutoChecked();
    UpdateControls();
}

void TMainFormHost::bRS232Click() {
    if (!link_ || stepRunning_)
        return;
    link_->SelectPort(nullptr);
    link_->SetActive(false);
}

void TMainFormHost::bGetParamsClick() {
    RunStep(&TMaintenance::GetParams, journal::job::Backup);
}

void TMainFormHost::bLoadProgClick() {
    RunStep(&TMaintenance::LoadProg, journal::job::Flash);
}

void TMainFormHost::bSetParamsClick() {
    RunStep(&TMaintenance::SetParams, journal::job::Restore);
}

// An error that left the step: the failure report is the front end's, and the journal's line says what it will
// show, with a sleep of the computer during the step and what the device holds and the next step after it.
void TMainFormHost::StepFailed(const std::string& job, const std::exception& e) {
    const auto* error = dynamic_cast<const KXError*>(&e);
    const ErrorKind kind = error ? error->Kind() : ErrorKind::System;
    const std::string text = suspended_ ? std::string(e.what()) + "\n" + MsgSleptDuringStep : std::string(e.what());
    FinishJournal(journal::outcome::Failed, text);
    failing_.reset(); // the box is the failure report's
    const std::string next = NextStepAfter(job);
    if (!next.empty())
        throw KXError(FailureReportText(text) + "\n" + next, kind);
    if (suspended_)
        throw KXError(text, kind, error ? error->SystemReason() : std::string());
    throw;
}

void TMainFormHost::RunStep(StepResult (TMaintenance::*step)(), const char* job) {
    RunJob([this, step, job] {
        maintenance_->AutoSearch = AutoSearch;
        BeginJournal(job);
        suspended_ = false;
        failing_.reset();
        const std::string name = job;
        // A box of the step itself; the journal's own word after the step (its line written) gets nothing.
        TShownErrors shown(suspended_, [this, name] { return jobEntry_ ? NextStepAfter(name) : std::string(); });
        StepResult result;
        try {
            result = (maintenance_.get()->*step)();
        } catch (const std::exception& e) {
            StepFailed(name, e);
        }
        NoteStep(job, result, shown.First());
        if (name == journal::job::Flash && result.Result == StepResult::Done)
            firmwareLoaded_ = true;
        if (name == journal::job::Restore && result.Result == StepResult::Done) {
            firmwareLoaded_ = false;
            EndUpgradeOf(result.SettingsFile); // a Step 3 finishes the upgrade that saved the file
        }
        // Cancelled after a firmware load, the settings are still reset: the box says so and what finishes it.
        if (name != journal::job::Flash && result.Result == StepResult::Cancelled && firmwareLoaded_)
            ShowInfo(SettingsResetText(SettingsCopy()));
    });
}

std::string TMainFormHost::NextStepAfter(const std::string& job) const {
    if (failing_ && failing_->Result == StepResult::NotStarted)
        return NoDeviceAdvice(maintenance_->NamelessSeen);
    if (failing_ && failing_->Why == StepResult::ImageMismatch) {
        try {
            // The image the step refused, as it read it.
            const RomTrailer image = TRomImage(chosen_.FirmwareBytes, chosen_.Firmware).Trailer();
            return ImageMismatchText(failing_->DeviceType, failing_->VersionWord, chosen_.Firmware, image.DeviceType,
                                     image.VersionWord);
        } catch (const KXError&) {
            return {};
        }
    }
    if (job == journal::job::Flash)
        return maintenance_->DeviceWritten ? FirmwareUnfinishedText(SettingsCopy()) : std::string();
    if (job == journal::job::Restore) {
        if (maintenance_->DeviceWritten)
            return RestoreUnfinishedText(WholePath(chosen_.Settings));
        return std::string("Настройки в МК не записывались: повторите шаг 3 кнопкой ") + Step3Button +
               (chosen_.Settings.empty() ? "." : ", выбрав годный файл настроек.");
    }
    if (job == journal::job::Backup)
        return "В МК ничего не записано: повторите шаг 1 кнопкой \"Считать настройки из МК\".";
    return {};
}

std::string TMainFormHost::SettingsCopy(std::optional<std::chrono::seconds> maxAge) const {
    if (journalPath_.empty() || !link_)
        return {};
    journal::Lines lines;
    try {
        lines = journal::Read(journalPath_);
    } catch (const KXError&) {
        return {};
    }
    journal::DeviceKey device;
    const int32_t port = link_->PortNumber;
    device.Port = journal::PortText(port, link_->Ports().PathOf(port));
    if (maintenance_->ListDevices)
        device.Instance = InstanceOnPort(maintenance_->ListDevices(), port);
    const std::string file = journal::LatestSettingsFile(lines, device, maxAge);
    return file.empty() ? file : WholePath(file);
}

bool TMainFormHost::ConfirmWithoutCopy() {
    if (!SettingsCopy(journal::FreshCopyAge).empty())
        return true;
    return AskYesNo(journal::MsgNoFreshCopy);
}

std::vector<uint8_t> TMainFormHost::TChosenFiles::ReadChosenFile(const std::string& path, FileKind kind) {
    std::vector<uint8_t> bytes = host_.ReadChosenFile(path, kind);
    if (kind == FileKind::Firmware)
        FirmwareBytes = bytes;
    return bytes;
}

bool TMainFormHost::TChosenFiles::ChooseFirmwareFile(std::string& path) {
    Firmware.clear();
    FirmwareBytes.clear();
    const bool chosen = host_.ChooseFirmwareFile(path);
    if (chosen)
        Firmware = path;
    return chosen;
}

bool TMainFormHost::TChosenFiles::ChooseSettingsFile(std::string& path) {
    Settings.clear();
    const bool chosen = host_.ChooseSettingsFile(path);
    if (chosen)
        Settings = path;
    return chosen;
}

void TMainFormHost::BeginJournal(const char* job) {
    jobEntry_ = std::make_unique<journal::JobRecord>("kxservice", KX_VERSION, job);
    jobStart_ = std::chrono::steady_clock::now();
    chosen_.Firmware.clear();
    chosen_.FirmwareBytes.clear();
    chosen_.Settings.clear();
}

void TMainFormHost::NoteConnected(const IdentifyReply& device) {
    if (!jobEntry_)
        return;
    jobEntry_->Port(link_->PortNumber, link_->Ports().PathOf(link_->PortNumber));
    jobEntry_->Device(device.DeviceType, device.VersionWord);
    if (maintenance_->ListDevices)
        jobEntry_->Instance(InstanceOnPort(maintenance_->ListDevices(), link_->PortNumber));
}

void TMainFormHost::NoteStep(const char* job, const StepResult& result, const std::string& shownError) {
    // A file chosen that the step did not get to read is noted by its path.
    auto read = [&result](const char* role) {
        return std::any_of(result.Files.begin(), result.Files.end(),
                           [role](const JobFile& f) { return f.Role == role; });
    };
    if (!chosen_.Firmware.empty() && !read(journal::role::Firmware))
        jobEntry_->File(journal::role::Firmware, chosen_.Firmware);
    if (!chosen_.Settings.empty() && !read(journal::role::Settings))
        jobEntry_->File(journal::role::Settings, chosen_.Settings);
    jobEntry_->Step(result);
    jobEntry_->Phase(job, std::chrono::duration<double>(std::chrono::steady_clock::now() - jobStart_).count());
    switch (result.Result) {
    case StepResult::Done:
        FinishJournal(journal::outcome::Done, "");
        break;
    case StepResult::Declined:
    case StepResult::Cancelled:
        FinishJournal(journal::outcome::Cancelled, "");
        break;
    case StepResult::TimedOut:
        FinishJournal(journal::outcome::Failed, result.LastLinkFailure.empty() ? shownError : result.LastLinkFailure);
        break;
    case StepResult::NotStarted:
    case StepResult::PortRefused:
    case StepResult::Failed:
        FinishJournal(journal::outcome::Failed, result.Message.empty() ? shownError : result.Message);
        break;
    }
}

void TMainFormHost::NoteUpgrade(const UpgradeOptions& options, const UpgradeReport& report, const std::string& error) {
    if (report.Result.Files.empty())
        jobEntry_->File(journal::role::Firmware, options.Firmware);
    const bool done = report.Result.Result == StepResult::Done && error.empty();
    const std::string& settings = report.Result.SettingsFile;
    jobEntry_->Upgrade(report,
                       done || settings.empty() ? "" : UpgradeResumeText(settings, FirmwareLoaded(report.Result)));
    leaveReport_ = true;
    if (report.Result.Result == StepResult::Done && error.empty())
        FinishJournal(journal::outcome::Done, "");
    else if (error.empty() && report.Result.Result == StepResult::Cancelled)
        FinishJournal(journal::outcome::Cancelled, "");
    else
        FinishJournal(journal::outcome::Failed, error.empty() ? std::string(MsgUpgradeCancelled) : error);
}

void TMainFormHost::FinishJournal(const char* outcome, const std::string& message) {
    if (!jobEntry_)
        return;
    jobEntry_->End(outcome, message);
    report_.clear();
    reportError_.clear();
    if (leaveReport_)
        report_ = report::LeaveReport(jobEntry_->Line(), reportError_);
    if (!report_.empty())
        jobEntry_->Report(report_);
    leaveReport_ = false;
    std::string error;
    const bool written = journalPath_.empty() || journal::Append(journalPath_, jobEntry_->Line(), error);
    jobEntry_.reset();
    if (!written && !journalWarned_) {
        journalWarned_ = true;
        ShowError(error + "\n\n" + MsgJournalNotWritten);
    }
}

void TMainFormHost::miUpgradeClick() {
    RunJob([this] { Upgrade(); });
}

void TMainFormHost::miLastReportClick() {
    const report::Page page = report::LastJobReport(journalPath_);
    OpenPage(page.Path, page.Why);
}

void TMainFormHost::miJournalClick() {
    const report::Page page = report::JournalPage(journalPath_);
    OpenPage(page.Path, page.Why);
}

void TMainFormHost::OpenPage(const std::string& path, const std::string& why) {
    if (path.empty())
        ShowInfo(why);
    else if (options_.OpenDocument)
        options_.OpenDocument(path);
    else
        OpenInBrowser(path);
}

void TMainFormHost::Act(const TMainFormAction& action) {
    if (action.Guarded)
        Guarded([this, &action] { (this->*action.Click)(); });
    else
        (this->*action.Click)();
}

const TMainFormAction* FindMainFormAction(std::string_view name) {
    for (const TMainFormAction& action : MainFormActions)
        if (name == action.Name)
            return &action;
    return nullptr;
}

void TMainFormHost::RunJob(const std::function<void()>& job) {
    // Jobs share the link and the progress window, so a second one must wait for the first to end.
    if (!maintenance_ || stepRunning_)
        return;
    stepRunning_ = true;
    UpdateControls();
    Guarded(job);
    stepRunning_ = false;
    UpdateControls();
    if (closed_ && OnFinished)
        OnFinished();
}

void TMainFormHost::Upgrade() {
    UpgradeOptions options;
    if (!host_.ChooseFirmwareFile(options.Firmware))
        return;
    // Where Step 1 writes its files; an earlier run's state may lie in any folder it may write into.
    options.BackupFolder = options_.OutputFolder;
    options.MoreStateFolders = StepOneFolders();
    options.ReplugTimeoutSeconds = options_.ReplugTimeoutSeconds;
    BeginJournal(journal::job::Upgrade);
    try {
        // A file that cannot be an image goes to the failure report before the question, as in Step 2. The bytes
        // checked are the ones the run loads: the file is read once.
        options.FirmwareBytes = CheckUpgradeInputs(options).Bytes();
    } catch (const std::exception& e) {
        FinishJournal(journal::outcome::Failed, e.what());
        throw;
    }
    if (!AskYesNo(UpgradeQuestion(options.Firmware)) || !ChooseUnfinishedRun(options)) {
        FinishJournal(journal::outcome::Cancelled, "");
        return;
    }

    TGivenFiles files;
    TMaintenance jobs(*link_, files);
    jobs.AutoSearch = AutoSearch;
    // The one-run upgrade proves the settings went back, as kxctl's does; Step 3 on its own stays as it is.
    jobs.VerifyRestore = true;
    jobs.ListDevices = maintenance_->ListDevices;
    jobs.Now = maintenance_->Now;
    jobs.OnConnected = maintenance_->OnConnected;
    TUpgrade upgrade(*link_, jobs, files);
    if (!AutoSearch)
        upgrade.MakeWatch = [this] { return PortReturnWatch(*link_); };
    UpgradeReport report;
    std::string error;
    {
        TUpgradeSeam seam;
        try {
            report = upgrade.Run(options);
        } catch (const KXError& e) {
            // An image for another device, or a failure before the settings were safe.
            report = upgrade.Report();
            error = e.what();
        }
        if (error.empty() && report.Result.Result != StepResult::Cancelled)
            error = report.Result.Message.empty() ? seam.LastError() : report.Result.Message;
    }
    NoteUpgrade(options, report, error);
    // The progress window has gone: the run says how it ended in one box.
    const StepResult& result = report.Result;
    const bool firmwareLoaded = FirmwareLoaded(result);
    std::string next;
    if (result.Result == StepResult::NotStarted)
        next = NoDeviceAdvice(jobs.NamelessSeen);
    else if (result.Why == StepResult::ImageMismatch)
        next = ImageMismatchText(report.DeviceType, report.OldVersion, options.Firmware, report.ImageType,
                                 report.ImageVersion);
    else if (result.Why == StepResult::StateMismatch || result.Why == StepResult::UnknownRuns ||
             result.Why == StepResult::SeveralRuns)
        next = UnfinishedRunRefusalAdvice(result.Why);
    ReportUpgrade(report, error, firmwareLoaded, next);
}

void TMainFormHost::DeviceInSight(std::string& instance, std::string& portPath, int& port) const {
    const std::vector<platform::UsbDeviceRecord> records =
        maintenance_->ListDevices ? maintenance_->ListDevices() : std::vector<platform::UsbDeviceRecord>{};
    if (AutoSearch) {
        const std::vector<DeviceOnPort> devices = SearchableDevices(records);
        if (devices.empty())
            return;
        port = devices.front().Port;
        instance = devices.front().Record.InstanceName;
    } else {
        port = link_->PortNumber;
        instance = InstanceOnPort(records, port);
    }
    portPath = link_->Ports().PathOf(port);
}

bool TMainFormHost::ChooseUnfinishedRun(UpgradeOptions& options) {
    std::string instance;
    std::string portPath;
    int port = 0;
    DeviceInSight(instance, portPath, port);
    if (instance.empty() && portPath.empty())
        return true;
    // The newest run of this device, found where the run itself looks; another device's states are none of this
    // run's business. The device's type is not known before it is asked.
    std::string firmwareSha256;
    try {
        if (options.FirmwareBytes)
            firmwareSha256 = Sha256Hex(*options.FirmwareBytes);
    } catch (const KXError&) {
    }
    bool thisDevice = false;
    const UnfinishedRuns runs = FindUnfinishedRuns(options, instance, portPath, 0, firmwareSha256);
    const UnfinishedRun* run = NewestUnfinishedRun(runs, thisDevice);
    if (!run)
        return true;
    const std::string settings = WholePath(run->SettingsFile);
    const bool loaded = run->State.Reached == UpgradeState::FirmwareLoaded;
    if (AskYesNo(thisDevice ? UnfinishedRunQuestion(settings, loaded)
                            : OtherPortRunQuestion(settings, loaded, run->State.Port))) {
        options.ResumeState = run->StatePath;
        return true;
    }
    if (loaded && !AskYesNo(StartAgainQuestion(settings)))
        return false;
    options.Fresh = true;
    // Perhaps another device's: it stays.
    if (thisDevice)
        options.DroppedState = run->StatePath;
    return true;
}

void TMainFormHost::ReportUpgrade(const UpgradeReport& report, const std::string& error, bool firmwareLoaded,
                                  const std::string& next) {
    const std::string& settings = report.Result.SettingsFile;
    if (report.Result.Result == StepResult::Done && error.empty()) {
        ShowInfo(UpgradeReportText(report, settings) + ReportLine("\n"));
        return;
    }
    // Before the backup the device holds what it held: the run ends as a step would, silent after Cancel.
    if (settings.empty()) {
        if (!error.empty())
            ShowError(next.empty() ? error : error + "\n" + next);
        return;
    }
    ShowError((error.empty() ? std::string(MsgUpgradeCancelled) : error) + "\n\n" +
              UpgradeResumeText(settings, firmwareLoaded) + ReportLine("\n\n"));
}

std::string TMainFormHost::ReportLine(const char* before) const {
    if (!report_.empty())
        return before + std::string("Отчёт о работе: ") + report_;
    return reportError_.empty() ? "" : before + std::string("Отчёт о работе не записан: ") + reportError_;
}

void TMainFormHost::UpdateControls() {
    const bool idle = !stepRunning_;
    EnableControls(idle, idle && !AutoSearch);
}
