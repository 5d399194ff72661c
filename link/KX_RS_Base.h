#pragma once
#include <array>
#include <cstdint>
#include <memory>

#include "link/KX_BI.h"
#include "platform/Clock.h"
#include "platform/PortTable.h"
#include "platform/SerialPort.h"

// Where the link finds its ports and its clock. Null members mean the system's: the default port table and
// the monotonic clock. Neither is owned.
struct TLinkPlatform {
    platform::IPortProvider* Ports = nullptr;
    platform::IClock* Clock = nullptr;
};

inline constexpr const char* MsgNoFreePort = "Нет свободного COM-порта!";
// The port refused the speed the user chose.
inline constexpr const char* MsgBaudRateRefused = "RS232. Не могу установить нужную скорость обмена.";

// Owns the serial port: scan of COM1..256, open by number with fallback, line settings, DTR/RTS, purges,
// and the port number kept in the INI store.
class TKX_RS_Base : public TKXBaseInterface {
public:
    TKX_RS_Base(IMenuItem* primaryMenu, IMenuItem* secondaryMenu, TLinkPlatform platform = {});
    ~TKX_RS_Base() override;

    int32_t PortCount = 0;
    std::array<bool, platform::MaxPortNumber + 1> PortAvailable{}; // index 1..256; index 0 unused
    std::unique_ptr<platform::ISerialPort> Handle; // null when no port is open
    // Why the last OpenPort left no handle (Kind None after a successful open).
    platform::OpenError LastOpenError;
    int32_t PortNumber = 0;
    uint32_t BaudRate = 0;
    uint8_t ByteSize = 0;
    uint8_t Parity = 0;
    uint8_t StopBits = 0;

    virtual void SelectPort(const void* sender = nullptr);
    virtual void SelectBaudRate(const void* sender = nullptr);
    virtual void ClosePort();
    virtual void PurgeReceive();
    virtual void PurgeTransmit();

    uint8_t ScanPorts();
    int32_t FirstFreePort() const;
    void OpenPort(int32_t n);
    // Closes the port and opens the same number again, as a device re-plugged or restarted behind it needs: no
    // other port is taken instead and nothing is shown. False when the system refused it (LastOpenError).
    bool ReopenPort();
    void SetActive(bool open);
    bool Active() const { return Handle != nullptr; }
    void SetBaudRate(uint32_t rate);
    void SetByteSize(uint8_t v);
    void SetParity(uint8_t v);
    void SetStopBits(uint8_t v);
    void SetDTR();
    void SetRTS();
    void ClearRTS();

    void LoadSettings(TMIniFile& store) override;
    void SaveSettings(TMIniFile& store) override;

    platform::IPortProvider& Ports() const { return *ports_; }
    platform::IClock& Clock() const { return *clock_; }

private:
    void OpenHandle();

    platform::IPortProvider* ports_;
    platform::IClock* clock_;
};
