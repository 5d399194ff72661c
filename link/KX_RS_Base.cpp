/*
 * Keeps one serial port open for the link and holds its number and line settings in fields that
 * outlive the handle. A scan fills PortAvailable, OpenPort picks a number from that table, and
 * OpenHandle opens it and applies the stored settings. The line setters record their value even
 * while no port is open, so a later open picks it up. Both the stored INI settings and the port
 * dialog end in OpenPort.
 */
#include "link/KX_RS_Base.h"

#include <algorithm>
#include <cmath>

#include "link/AccessGate.h"
#include "link/LinkDialogs.h"
#include "util/IniFls.h"
#include "util/KXError.h"
#include "util/UserIO.h"

namespace {

platform::IPortProvider& SystemPorts() {
    static platform::SystemPortProvider provider;
    return provider;
}

constexpr uint32_t QueueSize = 1048576;

} // namespace

// Scanning here only picks a number; no port stays open until OpenPort, SetActive or LoadSettings
// is called. ClosePort, reached through ScanPorts, runs this class's version, since the derived
// part does not exist yet.
TKX_RS_Base::TKX_RS_Base(IMenuItem* primaryMenu, IMenuItem* secondaryMenu, TLinkPlatform platform)
    : TKXBaseInterface(primaryMenu, secondaryMenu), ports_(platform.Ports ? platform.Ports : &SystemPorts()),
      clock_(platform.Clock ? platform.Clock : &platform::SystemClock()) {
    if (ScanPorts() == 0) {
        ShowError(MsgNoFreePort);
        return;
    }
    PortNumber = FirstFreePort();
    BaudRate = 115200;
    ByteSize = 8;
    Parity = 0;
    StopBits = 2;
    SettingsSection = "RS232Base";
}

TKX_RS_Base::~TKX_RS_Base() {
    ClosePort();
}

uint8_t TKX_RS_Base::ScanPorts() {
    ClosePort();
    PortCount = 0;
    PortAvailable.fill(false);
    // Only the ports the system lists are probed: a number without a port is never opened.
    std::vector<int> listed = ports_->Listed();
    // The numbers index PortAvailable directly, so anything outside 1..MaxPortNumber must go
    // before the probe results are stored.
    std::erase_if(listed, [](int n) { return n < 1 || n > platform::MaxPortNumber; });
    for (int n : ports_->ProbeAll(listed)) {
        PortAvailable[static_cast<size_t>(n)] = true;
        ++PortCount;
    }
    return static_cast<uint8_t>(std::min<int32_t>(PortCount, 255)); // a count of 256 must not read as none
}

int32_t TKX_RS_Base::FirstFreePort() const {
    for (int n = 1; n <= platform::MaxPortNumber; ++n)
        if (PortAvailable[n])
            return n;
    return 0;
}

// Zero or a negative number means no port and is ignored. Availability comes from the last
// ScanPorts, not from a fresh probe. If 7 is asked for but only 3 and 5 were found, PortNumber
// becomes 3, and SaveSettings then stores 3.
void TKX_RS_Base::OpenPort(int32_t n) {
    if (n <= 0)
        return;
    PortNumber = n;
    // Must come before the table lookup below, which has no bounds check of its own.
    if (n > platform::MaxPortNumber)
        throw ERangeError();
    if (!PortAvailable[PortNumber])
        PortNumber = FirstFreePort();
    if (PortNumber == 0) {
        ShowError(MsgNoFreePort);
        return;
    }
    OpenHandle();
}

bool TKX_RS_Base::ReopenPort() {
    if (PortNumber <= 0 || PortNumber > platform::MaxPortNumber)
        return false;
    OpenHandle();
    return Active();
}

// ClosePort is virtual, so a derived link also resets its own line state before the new handle
// arrives. The setters run even after a refused open, where they merely store the fields again.
void TKX_RS_Base::OpenHandle() {
    ClosePort();
    // A refused open leaves no handle: exchanges then fail as with a silent device.
    LastOpenError = {};
    Handle = ports_->Open(PortNumber, &LastOpenError);
    if (Handle)
        Handle->SetQueues(QueueSize, QueueSize);
    SetBaudRate(BaudRate);
    SetByteSize(ByteSize);
    SetParity(Parity);
    SetStopBits(StopBits);
    SetDTR();
    if (Handle)
        Handle->PurgeReceive();
}

void TKX_RS_Base::ClosePort() {
    Handle.reset();
}

void TKX_RS_Base::SetActive(bool open) {
    if (open)
        OpenPort(PortNumber);
    else
        ClosePort();
}

// BaudRate ends as the speed the port reports, not the one requested: if 100000 is asked for and
// the port reads back 115200, the field holds 115200. When the read-back fails or gives 0, the
// requested value stays.
void TKX_RS_Base::SetBaudRate(uint32_t rate) {
    BaudRate = rate;
    if (!Handle)
        return;
    platform::LineSettings line;
    if (!Handle->GetLine(line))
        return;
    // Only the speed changes in the settings just read, so byte size, parity and stop bits
    // survive.
    line.BaudRate = rate;
    Handle->SetLine(line);
    platform::LineSettings readBack;
    readBack.BaudRate = 0;
    if (Handle->GetLine(readBack) && readBack.BaudRate != 0)
        BaudRate = readBack.BaudRate;
}

void TKX_RS_Base::SetByteSize(uint8_t v) {
    ByteSize = v;
    platform::LineSettings line;
    if (Handle && Handle->GetLine(line)) {
        line.ByteSize = v;
        Handle->SetLine(line);
    }
}

void TKX_RS_Base::SetParity(uint8_t v) {
    Parity = v;
    platform::LineSettings line;
    if (Handle && Handle->GetLine(line)) {
        line.Parity = v;
        Handle->SetLine(line);
    }
}

void TKX_RS_Base::SetStopBits(uint8_t v) {
    StopBits = v;
    platform::LineSettings line;
    if (Handle && Handle->GetLine(line)) {
        line.StopBits = v;
        Handle->SetLine(line);
    }
}

void TKX_RS_Base::SetDTR() {
    if (Handle)
        Handle->SetDTR(true);
}

void TKX_RS_Base::SetRTS() {
    if (Handle)
        Handle->SetRTS(true);
}

void TKX_RS_Base::ClearRTS() {
    if (Handle)
        Handle->SetRTS(false);
}

void TKX_RS_Base::PurgeReceive() {
    if (Handle)
        Handle->PurgeReceive();
}

void TKX_RS_Base::PurgeTransmit() {
    if (Handle)
        Handle->PurgeTransmit();
}

void TKX_RS_Base::LoadSettings(TMIniFile& store) {
    TKXBaseInterface::LoadSettings(store);
    // Without a stored value the current PortNumber serves as the default, so the port found at
    // construction is opened.
    OpenPort(store.ReadInteger(SettingsSection, "Port", PortNumber));
}

void TKX_RS_Base::SaveSettings(TMIniFile& store) {
    TKXBaseInterface::SaveSettings(store);
    store.WriteInteger(SettingsSection, "Port", PortNumber);
}

void TKX_RS_Base::SelectPort(const void*) {
    if (!CheckAccess())
        return;
    ClosePort();
    if (ScanPorts() == 0) {
        ShowError(MsgNoFreePort);
        return;
    }
    std::vector<ILinkDialogs::PortEntry> entries;
    for (int n = 1; n <= platform::MaxPortNumber; ++n)
        if (PortAvailable[n])
            entries.push_back({n, ports_->PathOf(n)});
    int chosen = 0;
    // OK with no entry selected keeps the previous number.
    if (LinkDialogs().ChoosePort(entries, PortNumber, chosen) && chosen >= 1 && chosen <= platform::MaxPortNumber)
        PortNumber = chosen;
    SetActive(false);
    // Runs after Cancel too, because the port was closed for the scan and has to be opened again.
    OpenPort(PortNumber);
}

void TKX_RS_Base::SelectBaudRate(const void*) {
    if (!CheckAccess())
        return;
    double chosen = 0;
    if (!LinkDialogs().ChooseBaudRate(BaudRate, chosen))
        return;
    const uint32_t old = BaudRate;
    const auto wanted = static_cast<uint32_t>(std::nearbyint(chosen));
    SetBaudRate(wanted);
    // With no port open nothing is read back, so the choice is accepted and applied at the next
    // open.
    if (wanted != BaudRate) {
        SetBaudRate(old);
        ShowError(MsgBaudRateRefused);
    }
}
