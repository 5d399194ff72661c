#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <unistd.h>
#include <vector>

#include "link/KX_RS232.h"
#include "util/KXError.h"
#include "util/UserIO.h"

namespace {

constexpr uint8_t LoaderAddress = 240;
constexpr uint8_t LoaderExAddress = 241;

constexpr uint8_t ReqIdentify = 1;
constexpr uint8_t ReqErase = 2;
constexpr uint8_t ReqFinish = 6;
constexpr uint8_t ReqLoadChunk = 10;
constexpr uint8_t ReqProgramPage = 20;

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
    const auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

std::vector<uint8_t> ReadImage(const std::string& path) {
    auto fail = [&path](int error) { return KXError(path + ": " + std::strerror(error), ErrorKind::InputFile); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw fail(errno);
    std::vector<uint8_t> image;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            throw fail(error);
        }
        if (n == 0)
            break;
        image.insert(image.end(), buffer, buffer + n);
    }
    ::close(fd);
    return image;
}

std::string FileNotFoundText(const std::string& fileName) {
    const std::string pattern = MsgFileNotFound;
    const size_t at = pattern.find("%s");
    return pattern.substr(0, at) + fileName + pattern.substr(at + 2);
}

// Percent of `done` out of `total`, halves going to the even neighbour.
int Percent(size_t done, size_t total) {
    return static_cast<int>(std::nearbyint(static_cast<double>(done) * 100.0 / static_cast<double>(total)));
}

// What tells the two loaders apart.
struct LoaderVariant {
    uint8_t Address;
    bool Extended;
};

// Puts the line back as the caller had it and drops the image and the progress window, on every way out.
class LoaderCleanup {
public:
    LoaderCleanup(TKX_RS& link, uint32_t baudRate, uint16_t replyTimeout, std::vector<uint8_t>& image,
                  std::unique_ptr<IProgressView>& progress)
        : link_(link), baudRate_(baudRate), replyTimeout_(replyTimeout), image_(image), progress_(progress) {}
    ~LoaderCleanup() {
        std::vector<uint8_t>().swap(image_);
        progress_.reset();
        link_.SetBaudRate(baudRate_);
        link_.ReplyTimeout = replyTimeout_;
    }
    LoaderCleanup(const LoaderCleanup&) = delete;
    LoaderCleanup& operator=(const LoaderCleanup&) = delete;

private:
    TKX_RS& link_;
    uint32_t baudRate_;
    uint16_t replyTimeout_;
    std::vector<uint8_t>& image_;
    std::unique_ptr<IProgressView>& progress_;
};

// Power-on wait, identification, checks, erase, pages and the closing request: what both loaders share
// once the image is in memory. Failures the user is told about end the run; the cleanup runs on every way
// out, an abort from the front end included.
void RunLoader(TKX_RS& link, LoaderVariant variant, std::vector<uint8_t> image, bool check, uint16_t controllerType,
               uint8_t revision, uint32_t savedBaudRate, uint16_t savedReplyTimeout) {
    using Outcome = TKX_RS::TLoadOutcome;
    std::unique_ptr<IProgressView> progress = CreateProgressForm();
    progress->Show();
    progress->SetCancelVisible(true);
    progress->SetGaugeVisible(false);
    progress->SetLabel(link.LineMode == 2 ? MsgSwitchOnOnlyOne : MsgSwitchOn);
    LoaderCleanup cleanup(link, savedBaudRate, savedReplyTimeout, image, progress);

    // The device's loader answers only once it is switched on; nobody knows when that will be.
    for (;;) {
        link.ReplyTimeout = IdentifyTimeout;
        try {
            link.Command(variant.Address, ReqIdentify);
            break;
        } catch (const std::exception&) {
        }
        ProcessMessages();
        if (progress->Cancelled()) {
            link.LoadOutcome = Outcome::Cancelled;
            return;
        }
    }

    progress->SetLabel(MsgIdentifying);
    uint16_t type = 0;
    uint8_t deviceRevision = 0;
    std::array<uint8_t, StartByteCount> startBytes{};
    if (variant.Extended) {
        type = link.GetWord();
        link.GetByte();
        link.GetByte();
        deviceRevision = static_cast<uint8_t>(link.GetByte() >> 4);
        link.GetByte();
        for (uint8_t& b : startBytes)
            b = link.GetByte();
    } else {
        link.GetByte();
        type = link.GetWord();
    }

    const ControllerGeometry* geometry = FindGeometry(type, variant.Extended);
    const bool mismatch = check && (type != controllerType || (variant.Extended && deviceRevision != revision));
    if (mismatch || !geometry) {
        link.LoadOutcome = Outcome::WrongController;
        ShowError(MsgWrongController);
        return;
    }
    if (geometry->LargestImage != 0 && image.size() > geometry->LargestImage) {
        link.LoadOutcome = Outcome::TooLong;
        ShowError(MsgTooLong);
        return;
    }

    // A transport failure ends the run with the transport's own text; nothing more is sent.
    auto failed = [&link](const std::exception& e) {
        link.LoadOutcome = Outcome::LinkFailure;
        ShowError(e.what());
    };

    if (!variant.Extended) {
        progress->SetLabel(MsgErasing);
        link.ReplyTimeout = EraseTimeout;
        try {
            link.Command(variant.Address, ReqErase);
        } catch (const std::exception& e) {
            failed(e);
            return;
        }
    }

    if (variant.Extended) {
        // The program must begin with the device's own start bytes, whatever the file holds there.
        if (image.size() < StartByteCount)
            image.resize(StartByteCount);
        std::copy(startBytes.begin(), startBytes.end(), image.begin());
    }
    progress->SetLabel(MsgLoading);
    progress->SetGaugeVisible(true);

    const size_t pageSize = geometry->PageSize;
    const size_t chunkSize = geometry->ChunkSize;
    const size_t pages = image.size() / pageSize;
    for (size_t p = 1; p <= pages; ++p) {
        if (progress->Cancelled()) {
            link.LoadOutcome = Outcome::Cancelled;
            return;
        }
        // Page 2 belongs to the device at 241: it is never sent, and its gauge step goes with it.
        if (variant.Extended && p == 2)
            continue;
        const uint8_t* page = image.data() + (p - 1) * pageSize;
        try {
            for (size_t c = 0; c < pageSize / chunkSize; ++c) {
                link.BeginCommand(variant.Address, ReqLoadChunk);
                link.PutByte(static_cast<uint8_t>(c));
                for (size_t i = 0; i < chunkSize; ++i)
                    link.PutByte(page[c * chunkSize + i]);
                link.ReplyTimeout = ChunkTimeout;
                link.Transact();
            }
            const uint64_t address = (p - 1) * (variant.Extended ? LoaderExAddressStep : pageSize);
            link.BeginCommand(variant.Address, ReqProgramPage);
            link.PutWord(static_cast<uint16_t>(address & 0xFFFF));
            link.PutByte(static_cast<uint8_t>(address / 65536));
            link.ReplyTimeout = PageTimeout;
            link.Transact();
        } catch (const std::exception& e) {
            failed(e);
            return;
        }
        progress->SetGauge(Percent(p, pages));
    }

    link.ReplyTimeout = FinishTimeout;
    try {
        link.Command(variant.Address, ReqFinish);
    } catch (const std::exception& e) {
        // The device at 241 need not answer the closing request; the loading counts as finished either way.
        if (!variant.Extended) {
            failed(e);
            return;
        }
    }
    link.LoadOutcome = Outcome::Done;
    ShowInfo(MsgDone);
}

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
    RunLoader(*this, {LoaderAddress, false}, ReadImage(fileName), check, controllerType, 0, savedBaudRate,
              savedReplyTimeout);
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
    RunLoader(*this, {LoaderExAddress, true}, ReadImage(fileName), check, controllerType, revision, savedBaudRate,
              savedReplyTimeout);
}
