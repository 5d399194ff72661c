#include "link/KX_RS232.h"

#include <algorithm>
#include <cmath>

#include "util/KXError.h"
#include "util/ProcHelpers.h"
#include "util/UserIO.h"

namespace {

// Longest wait between two pumps of the front end's events.
constexpr uint32_t PumpSliceMs = 10;

// True when `now` lies past `deadline` on the wrapping millisecond counter.
bool Past(uint32_t now, uint32_t deadline) {
    return static_cast<int32_t>(now - deadline) > 0;
}

} // namespace

TKX_RS::TKX_RS(IMenuItem* primaryMenu, IMenuItem* secondaryMenu, TLinkPlatform platform)
    : TKX_RS_Base(primaryMenu, secondaryMenu, platform) {
    BaudRate = 115200;
    ByteSize = 8;
    Parity = 0;
    StopBits = 2;
    Caption = "RS232";
    UsePrimaryMenu = true;
    UseSecondaryMenu = false;
    CreateMenuItems();
    if (primaryMenu)
        AddMenuItem("Номер СОМ-порта", "(None)", 10000, [this] { SelectPort(nullptr); });
    SettingsSection = "RS232";
}

void TKX_RS::SetLineMode(uint8_t mode) {
    LineMode = mode <= 2 ? mode : 0;
}

uint32_t TKX_RS::ReplyAllowance() const {
    if (BaudRate == 0)
        return 0;
    // Rounded half to even, as the default floating-point rounding mode does.
    return static_cast<uint32_t>(std::nearbyint(9600.0 / BaudRate * WriteIndex));
}

long TKX_RS::ReadSome(int at, int max, uint32_t deadline) {
    platform::IClock& clock = Clock();
    for (;;) {
        long n = Handle ? Handle->Read(&RxFrame[static_cast<size_t>(at)], static_cast<size_t>(max)) : 0;
        if (n == platform::ReadLineError) {
            // This exchange is spoilt, not the line: the attempt fails now and the next one may succeed.
            lineFault_ = "ошибка на линии порта (помехи, переполнение или устройство не принимает данные)";
            ProcessMessages();
            return 0;
        }
        if (n < 0) {
            // A handle whose line has gone stays so until the port is opened again: nothing will come to wait for.
            lineFault_ = "линия порта оборвалась (устройство отключено?)";
            lineLost_ = true;
            lineHungUp_ = true;
            ProcessMessages();
            return 0;
        }
        const uint32_t now = clock.TickCount();
        ProcessMessages();
        if (n > 0)
            return n;
        if (Past(now, deadline))
            return 0;
        const uint32_t wait = std::min(deadline - now + 1, PumpSliceMs);
        // A line that failed (unplugged, hung up) stays readable with nothing to read: sleep instead of spinning.
        if (Handle && n == 0)
            Handle->WaitReadable(wait);
        else
            clock.Sleep(wait);
    }
}

void TKX_RS::ClosePort() {
    lineLost_ = false;
    lineHungUp_ = false;
    TKX_RS_Base::ClosePort();
}

std::string TKX_RS::LineFault() const {
    if (Handle)
        return lineFault_;
    if (LastOpenError.Text.empty())
        return "порт не открыт";
    return "порт не открыт: " + LastOpenError.Text;
}

void TKX_RS::ReceiveFrame() {
    platform::IClock& clock = Clock();
    const uint32_t deadline = clock.TickCount() + ReplyTimeout + ReplyAllowance();
    if (ReadSome(0, 1, deadline) == 0)
        throw KXError(MsgNoConnection, ErrorKind::Link, LineFault());
    const int length = RxFrame[0];
    int got = 1;
    auto traceReceived = [&] {
        if (OnFrame)
            OnFrame(false, RxFrame.data(), static_cast<size_t>(got));
    };
    if (length < (ShortHeader ? 4 : 6)) {
        traceReceived();
        throw KXError(MsgNoConnection, ErrorKind::Link, LineFault());
    }
    while (got < length) {
        const long n = ReadSome(got, length - got, clock.TickCount() + ByteTimeout);
        if (n == 0) {
            traceReceived();
            throw KXError(MsgByteDelay);
        }
        got += static_cast<int>(n);
    }
    traceReceived();
    if (!CheckReply())
        throw KXError(std::string(MsgExchange) + "(0)");
}

void TKX_RS::SendFrame() {
    const bool echoed = LineMode == 2;
    if (echoed) {
        SetRTS();
        RaisePriority();
    }
    const size_t length = TxFrame[0] == 0 ? 256 : TxFrame[0];
    lineFault_.clear();
    if (Handle) {
        Handle->PurgeReceive();
        Handle->PurgeTransmit();
        // A refused frame gets no reply: the exchange then fails as the link says, with this as its reason.
        if (!Handle->Write(TxFrame.data(), length)) {
            lineFault_ = "порт не принял запрос";
            lineLost_ = true;
        }
    }
    if (OnFrame)
        OnFrame(true, TxFrame.data(), length);
    if (!echoed)
        return;
    // RTS goes down and the priority back whatever happens to the echo.
    struct Restore {
        TKX_RS& link;
        ~Restore() {
            link.ClearRTS();
            RestorePriority();
        }
    } restore{*this};
    try {
        ReceiveFrame();
    } catch (const KXError&) {
    }
}

void TKX_RS::ExchangeFrame() {
    const int status = ShortHeader ? 2 : 4;
    SendFrame();
    ReceiveFrame();
    if (std::all_of(RxFrame.begin() + 1, RxFrame.begin() + status, [](uint8_t b) { return b == 0; }))
        throw KXError(std::string(MsgExchange) + "(" + std::to_string(status) + ")");
    if (RxFrame[static_cast<size_t>(status)] == 255)
        throw KXError(MsgBusy);
}

void TKX_RS::Transact() {
    EndFrame();
    if (LineMode != 0)
        Clock().Sleep(20);
    for (int attempt = 1;; ++attempt) {
        try {
            ExchangeFrame();
            ReadIndex = DataOffset();
            return;
        } catch (const KXError&) {
            // Another try on a line whose reads have failed fails the same way: only a port opened again can be
            // answered. (A refused write alone may pass on the next try.)
            if (attempt == 3 || lineHungUp_)
                throw;
            Clock().Sleep(50);
        }
    }
}

void TKX_RS::TransactOnce() {
    EndFrame();
    if (LineMode != 0)
        Clock().Sleep(20);
    ExchangeFrame();
    ReadIndex = DataOffset();
}

void TKX_RS::BeginCommand(uint8_t address, uint8_t command) {
    BeginFrame();
    PutByte(address);
    if (!ShortHeader)
        PutWord(1);
    PutByte(command);
}

void TKX_RS::Command(uint8_t address, uint8_t command) {
    BeginCommand(address, command);
    Transact();
}

int32_t TKX_RS::QueryAddress() {
    if (LineMode != 0 && !AskYesNo(MsgSingleDevice))
        return -1;
    BeginFrame();
    PutByte(0);
    if (!ShortHeader) {
        PutByte(0);
        PutByte(0);
    }
    PutByte(0);
    Transact();
    return RxFrame[1];
}

std::string TKX_RS::GetString() {
    std::string text;
    for (uint8_t b = GetByte(); b != 0; b = GetByte())
        text.push_back(static_cast<char>(b));
    return text;
}
