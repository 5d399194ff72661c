#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "link/KX_RS_Base.h"

inline constexpr const char* MsgNoConnection = "RS232. Нет связи. Проверьте правильность соединения PC и устройства.";
inline constexpr const char* MsgByteDelay = "RS232. Ошибка задержки приема внутри блока.";
inline constexpr const char* MsgExchange = "RS232. Ошибка обмена.";
inline constexpr const char* MsgBusy = "Устройство занято. Возможно, оно находится в режиме местного управления.";
inline constexpr const char* MsgSingleDevice =
    "ТОЛЬКО ОДНО устройство, подключенное к СОМ-порту, должно быть включено. Это действительно так?";
// The device addresses of the generic program loaders: LoadProgram's (its speed from the device's clock) and
// LoadProgramEx's (115200 baud).
inline constexpr uint8_t LoaderAddress = 240;
inline constexpr uint8_t LoaderExAddress = 241;

// The request/reply transport over the open port: header, send, timed receive, reply checks, retries and
// the half-duplex line modes.
class TKX_RS : public TKX_RS_Base {
public:
    explicit TKX_RS(IMenuItem* primaryMenu = nullptr, IMenuItem* secondaryMenu = nullptr, TLinkPlatform platform = {});

    uint8_t LineMode = 0;
    bool ShortHeader = false;
    uint16_t ByteTimeout = 200;
    uint16_t ReplyTimeout = 1000;

    // Sees every frame written (sent = true) and every frame received complete or in part.
    std::function<void(bool sent, const uint8_t* data, size_t len)> OnFrame;

    void SetLineMode(uint8_t mode);

    virtual void ReceiveFrame();
    virtual void SendFrame();
    virtual void ExchangeFrame();

    void PutChar(char c) override { PutByte(static_cast<uint8_t>(c)); }
    char GetChar() override { return static_cast<char>(GetByte()); }
    std::string GetString() override;
    void BeginCommand(uint8_t address, uint8_t command) override;
    void Transact() override;
    void TransactOnce() override;
    void Command(uint8_t address, uint8_t command) override;
    int32_t QueryAddress() override;
    // How the last LoadProgram / LoadProgramEx ended. The loaders report to the user only; this is for hosts
    // that need a result as well (an exit code).
    enum class TLoadOutcome {
        None,
        Done,
        Cancelled,
        TimedOut,
        NoFile,
        TooLong,
        WrongController,
        SpeedRefused,
        LinkFailure
    };
    TLoadOutcome LoadOutcome = TLoadOutcome::None;
    // How long LoadProgram / LoadProgramEx wait for the device to be switched on before they end as TimedOut;
    // 0: until Cancel, as a user at a window may take their time.
    uint32_t PowerOnTimeout = 0;

    void LoadProgram(const std::string& fileName, bool check, double clockHz, uint16_t controllerType) override;
    void LoadProgramEx(const std::string& fileName, bool check, uint16_t controllerType, uint8_t revision) override;

    // First-byte allowance in ms for the last sealed request at the current speed.
    uint32_t ReplyAllowance() const;

    // No port is open, or the line of the open one hung up or would not take a request since it was opened (the
    // device was unplugged or restarted): nothing more will come through this handle.
    bool LineLost() const { return !Handle || lineLost_; }
    void ClosePort() override;

private:
    int DataOffset() const { return ShortHeader ? 3 : 5; }
    // The system's side of a failed exchange: no port open and why, a frame the port refused, a line that failed.
    // The user's text stays the link's own; this goes with it as the error's reason.
    std::string LineFault() const;
    std::string lineFault_;
    bool lineLost_ = false;
    bool lineHungUp_ = false; // a read failed: the handle gives nothing more until the port is opened again
    // Reads up to `max` reply bytes into RxFrame at `at`, waiting until `deadline` (tick count) with the
    // front end pumped between slices of the wait. Returns the count read, 0 when the deadline passed.
    long ReadSome(int at, int max, uint32_t deadline);
};
