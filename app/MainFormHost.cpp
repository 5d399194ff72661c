#include "app/MainFormHost.h"

#include "link/AccessGate.h"
#include "util/IniPorts.h"
#include "util/ProcHelpers.h"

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
    ChangeToExeFolder();

    // The port table has to be complete before the link scans its ports for the first time.
    platform::IPortProvider* ports = options_.Ports;
    if (!ports) {
        systemPorts_ = std::make_unique<platform::SystemPortProvider>(PortTableFromIni(options_.IniPath));
        ports = systemPorts_.get();
    }
    link_ = std::make_unique<TKX_RS>(nullptr, nullptr, TLinkPlatform{ports, nullptr});
    link_->SetLineMode(0);
    maintenance_ = std::make_unique<TMaintenance>(*link_, host_);
    maintenance_->OutputFolder = options_.OutputFolder;
    AutoSearch = true;
    {
        TMIniFile ini(options_.IniPath);
        link_->LoadSettings(ini);
        AutoSearch = ini.ReadBool("Common", "Auto", AutoSearch);
        // Only the state is honoured: the window opens centred whatever position was stored.
        ini.ReadFormPlacement("MainWindow", Placement());
    }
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
    ChangeToExeFolder();
    TMIniFile ini(options_.IniPath);
    ini.BeginUpdate(); // one write of the file for all the keys
    if (link_)
        link_->SaveSettings(ini);
    ini.WriteBool("Common", "Auto", AutoSearch);
    ini.WriteFormPlacement("MainWindow", Placement());
    ini.EndUpdate();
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
    RunStep(&TMaintenance::GetParams);
}

void TMainFormHost::bLoadProgClick() {
    RunStep(&TMaintenance::LoadProg);
}

void TMainFormHost::bSetParamsClick() {
    RunStep(&TMaintenance::SetParams);
}

void TMainFormHost::RunStep(StepResult (TMaintenance::*step)()) {
    // Steps share the link and the progress window, so a second one must wait for the first to end.
    if (!maintenance_ || stepRunning_)
        return;
    stepRunning_ = true;
    UpdateControls();
    Guarded([this, step] {
        maintenance_->AutoSearch = AutoSearch;
        (maintenance_.get()->*step)();
    });
    stepRunning_ = false;
    UpdateControls();
    if (closed_ && OnFinished)
        OnFinished();
}

void TMainFormHost::UpdateControls() {
    const bool idle = !stepRunning_;
    EnableControls(idle, idle && !AutoSearch);
}
