// The two generic program loaders of the link, LoadProgram (device address 240, line speed from the device's
// clock) and LoadProgramEx (address 241, 115200 baud): they load a plain binary image page by page into a small
// microcontroller whose resident loader answers on the serial link.
#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "link/KX_RS232.h"
#include "util/FileIO.h"
#include "util/KXError.h"
#include "util/UserIO.h"

namespace {

constexpr uint8_t cmdIdentify = 1;
constexpr uint8_t cmdErase = 2;
constexpr uint8_t cmdFinish = 6;
constexpr uint8_t cmdLoadChunk = 10;
constexpr uint8_t cmdProgramPage = 20;

constexpr uint16_t IdentifyTimeout = 100;
constexpr uint16_t EraseTimeout = 4000;
constexpr uint16_t ChunkTimeout = 500;
constexpr uint16_t PageTimeout = 800;
constexpr uint16_t FinishTimeout = 100;

constexpr uint32_t LoaderExBaudRate = 115200;
constexpr uint32_t LoaderExAddressStep = 1024;
constexpr size_t StartByteCount = 6;

constexpr const char* MsgFileNotFound = "Не могу найти файл %s.";
constexpr const char* MsgWrongController = "В устройстве неверный микроконтроллер.";
constexpr const char* MsgTooLong = "Что-то длинновата программка-то.";
constexpr const char* MsgDone = "Загрузка окончена.";
constexpr const char* MsgSwitchOn = "Включите устройство...";
constexpr const char* MsgSwitchOnOnlyOne = "Включите ТОЛЬКО нужное устройство...";
constexpr const char* MsgIdentifying = "Определение типа микроконтроллера...";
constexpr const char* MsgErasing = "Очистка устройства...";
constexpr const char* MsgLoading = "Загрузка программы...";

struct ControllerGeometry {
    uint16_t Type;
    uint32_t PageSize;
    uint32_t ChunkSize;
    uint32_t LargestImage; // 0: no limit
};

constexpr std::array<ControllerGeometry, 4> LoaderControllers{{
    {663, 256, 128, 0x1F000},
    {916, 128, 128, 0x3C00},
    {1172, 128, 128, 0x3C00},
    {2195, 64, 64, 0x1C00},
}};
constexpr ControllerGeometry LoaderExController{65, 1536, 128, 0};

const ControllerGeometry* FindGeometry(uint16_t type, bool extended) {
    if (extended)
        return type == LoaderExController.Type ? &LoaderExController : nullptr;
    for (const ControllerGeometry& g : LoaderControllers)
        if (g.Type == type)
            return &g;
    return nullptr;
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(Utf8Path(path), ec);
    return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

std::string FileNotFoundText(const std::string& fileName) {
    const std::string pattern = MsgFileNotFound;
    const size_t at = pattern.find("%s");
    return pattern.substr(0, at) + fileName + pattern.substr(at + 2);
}

// What tells the two loaders apart.
struct LoaderVariant {
    uint8_t Address;
    bool Extended;
};

// What the identification reply says about the device.
struct LoaderIdentity {
    uint16_t Type = 0;
    uint8_t Revision = 0;
    std::array<uint8_t, StartByteCount> StartBytes{};
};

// One run of a loader once the image is in memory: power-on wait, identification, checks, erase, pages and
// the closing request, a function each. A phase that fails tells the user and sets the outcome; the run then
// ends. The destructor is the cleanup: it drops the image and the progress window and puts the line back as the
// caller had it, on every way out, an abort from the front end included.
class TLoaderRun {
public:
    TLoaderRun(TKX_RS& link, LoaderVariant variant, std::vector<uint8_t> image, uint32_t savedBaudRate,
               uint16_t savedReplyTimeout)
        : link_(link), variant_(variant), image_(std::move(image)), baudRate_(savedBaudRate),
          replyTimeout_(savedReplyTimeout) {}
    ~TLoaderRun() {
        std::vector<uint8_t>().swap(image_);
        progress_.reset();
        link_.SetBaudRate(baudRate_);
        link_.ReplyTimeout = replyTimeout_;
    }
    TLoaderRun(const TLoaderRun&) = delete;
    TLoaderRun& operator=(const TLoaderRun&) = delete;

    void Run(bool check, uint16_t controllerType, uint8_t revision) {
        ShowProgress();
        if (!WaitForPowerOn())
            return;
        const LoaderIdentity device = ReadIdentity();
        const ControllerGeometry* geometry = Accept(device, check, controllerType, revision);
        if (!geometry || !Erase())
            return;
        if (variant_.Extended)
            PlaceStartBytes(device);
        if (LoadPages(*geometry) && Finish()) {
            link_.LoadOutcome = Outcome::Done;
            ShowInfo(MsgDone);
        }
    }

private:
    using Outcome = TKX_RS::TLoadOutcome;

    void ShowProgress() {
        progress_ = CreateProgressForm();
        progress_->Show();
        progress_->SetCancelVisible(true);
        progress_->SetGaugeVisible(false);
        progress_->SetLabel(link_.LineMode == 2 ? MsgSwitchOnOnlyOne : MsgSwitchOn);
    }

    // The device's loader answers only once it is switched on; nobody knows when that will be. False when
    // the user gave up, or the host's deadline (PowerOnTimeout) passed between two attempts.
    bool WaitForPowerOn() {
        const uint32_t started = link_.Clock().TickCount();
        for (;;) {
            link_.ReplyTimeout = IdentifyTimeout;
            try {
                link_.Command(variant_.Address, cmdIdentify);
                return true;
            } catch (const std::exception&) {
            }
            ProcessMessages();
            if (progress_->Cancelled()) {
                link_.LoadOutcome = Outcome::Cancelled;
                return false;
            }
            if (link_.PowerOnTimeout != 0 && link_.Clock().TickCount() - started >= link_.PowerOnTimeout) {
                link_.LoadOutcome = Outcome::TimedOut;
                return false;
            }
        }
    }

    LoaderIdentity ReadIdentity() {
        progress_->SetLabel(MsgIdentifying);
        LoaderIdentity device;
        if (variant_.Extended) {
            device.Type = link_.GetWord();
            link_.GetByte();
            link_.GetByte();
            device.Revision = static_cast<uint8_t>(link_.GetByte() >> 4);
            link_.GetByte();
            for (uint8_t& b : device.StartBytes)
                b = link_.GetByte();
        } else {
            link_.GetByte();
            device.Type = link_.GetWord();
        }
        return device;
    }

    // The controller's geometry when the device is one this loader may program and the image fits it; null
    // after telling the user why not.
    const ControllerGeometry* Accept(const LoaderIdentity& device, bool check, uint16_t controllerType,
                                     uint8_t revision) {
        const ControllerGeometry* geometry = FindGeometry(device.Type, variant_.Extended);
        const bool mismatch =
            check && (device.Type != controllerType || (variant_.Extended && device.Revision != revision));
        if (mismatch || !geometry) {
            link_.LoadOutcome = Outcome::WrongController;
            ShowError(MsgWrongController);
            return nullptr;
        }
        if (geometry->LargestImage != 0 && image_.size() > geometry->LargestImage) {
            link_.LoadOutcome = Outcome::TooLong;
            ShowError(MsgTooLong);
            return nullptr;
        }
        return geometry;
    }

    // A transport failure ends the run with the transport's own text; nothing more is sent.
    bool Failed(const std::exception& e) {
        link_.LoadOutcome = Outcome::LinkFailure;
        ShowError(e.what());
        return false;
    }

    // The loader at 241 has no erase request.
    bool Erase() {
        if (variant_.Extended)
            return true;
        progress_->SetLabel(MsgErasing);
        link_.ReplyTimeout = EraseTimeout;
        try {
            link_.Command(variant_.Address, cmdErase);
        } catch (const std::exception& e) {
            return Failed(e);
        }
        return true;
    }

    // The program must begin with the device's own start bytes, whatever the file holds there.
    void PlaceStartBytes(const LoaderIdentity& device) {
        if (image_.size() < StartByteCount)
            image_.resize(StartByteCount);
        std::copy(device.StartBytes.begin(), device.StartBytes.end(), image_.begin());
    }

    // Whole pages only; a trailing partial page is not sent. False when the run ended early.
    bool LoadPages(const ControllerGeometry& geometry) {
        progress_->SetLabel(MsgLoading);
        progress_->SetGaugeVisible(true);
        const size_t pages = image_.size() / geometry.PageSize;
        for (size_t p = 1; p <= pages; ++p) {
            if (progress_->Cancelled()) {
                link_.LoadOutcome = Outcome::Cancelled;
                return false;
            }
            // Page 2 belongs to the device at 241: it is never sent, and its gauge step goes with it.
            if (variant_.Extended && p == 2)
                continue;
            try {
                LoadPage(geometry, p);
            } catch (const std::exception& e) {
                return Failed(e);
            }
            progress_->SetGauge(GaugePercent(static_cast<long long>(p), static_cast<long long>(pages)));
        }
        return true;
    }

    // Page p (from 1): its chunks into the device's page buffer, then the request that programs it.
    void LoadPage(const ControllerGeometry& geometry, size_t p) {
        const uint8_t* page = image_.data() + (p - 1) * geometry.PageSize;
        for (size_t c = 0; c < geometry.PageSize / geometry.ChunkSize; ++c) {
            link_.BeginCommand(variant_.Address, cmdLoadChunk);
            link_.PutByte(static_cast<uint8_t>(c));
            for (size_t i = 0; i < geometry.ChunkSize; ++i)
                link_.PutByte(page[c * geometry.ChunkSize + i]);
            link_.ReplyTimeout = ChunkTimeout;
            link_.Transact();
        }
        const uint64_t address = (p - 1) * (variant_.Extended ? LoaderExAddressStep : geometry.PageSize);
        link_.BeginCommand(variant_.Address, cmdProgramPage);
        link_.PutWord(static_cast<uint16_t>(address & 0xFFFF));
        link_.PutByte(static_cast<uint8_t>(address / 65536));
        link_.ReplyTimeout = PageTimeout;
        link_.Transact();
    }

    bool Finish() {
        link_.ReplyTimeout = FinishTimeout;
        try {
            link_.Command(variant_.Address, cmdFinish);
        } catch (const std::exception& e) {
            // The device at 241 need not answer the closing request; the loading counts as finished either way.
            if (!variant_.Extended)
                return Failed(e);
        }
        return true;
    }

    TKX_RS& link_;
    LoaderVariant variant_;
    std::vector<uint8_t> image_;
    uint32_t baudRate_;
    uint16_t replyTimeout_;
    std::unique_ptr<IProgressView> progress_;
};

} // namespace

void TKX_RS::LoadProgram(const std::string& fileName, bool check, double clockHz, uint16_t controllerType) {
    LoadOutcome = TLoadOutcome::None;
    SetActive(true);
    const uint32_t savedBaudRate = BaudRate;
    const uint16_t savedReplyTimeout = ReplyTimeout;

    const double speed = std::nearbyint(clockHz * 4800.0 / 7372800.0);
    if (!(speed >= 0.0 && speed <= 4294967295.0))
        throw ERangeError();
    const auto loaderSpeed = static_cast<uint32_t>(speed);
    SetBaudRate(loaderSpeed);
    if (BaudRate != loaderSpeed) {
        SetBaudRate(savedBaudRate);
        LoadOutcome = TLoadOutcome::SpeedRefused;
        ShowError(MsgBaudRateRefused);
        return;
    }
    if (fileName.empty())
        return;
    if (!FileExists(fileName)) {
        SetBaudRate(savedBaudRate);
        LoadOutcome = TLoadOutcome::NoFile;
        ShowError(FileNotFoundText(fileName));
        return;
    }
    TLoaderRun(*this, {LoaderAddress, false}, ReadWholeFile(fileName, FileKind::Loader), savedBaudRate, savedReplyTimeout)
        .Run(check, controllerType, 0);
}

void TKX_RS::LoadProgramEx(const std::string& fileName, bool check, uint16_t controllerType, uint8_t revision) {
    LoadOutcome = TLoadOutcome::None;
    const uint32_t savedBaudRate = BaudRate;
    const uint16_t savedReplyTimeout = ReplyTimeout;
    SetBaudRate(LoaderExBaudRate);
    if (fileName.empty())
        return;
    if (!FileExists(fileName)) {
        LoadOutcome = TLoadOutcome::NoFile;
        ShowError(FileNotFoundText(fileName));
        return;
    }
    TLoaderRun(*this, {LoaderExAddress, true}, ReadWholeFile(fileName, FileKind::Loader), savedBaudRate, savedReplyTimeout)
        .Run(check, controllerType, revision);
}
