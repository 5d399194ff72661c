#include "util/FileIO.h"

#include "platform/FileGuard.h"
#include "platform/Files.h"
#include "util/KXError.h"

namespace {

// The largest PIC32 has 2 MB of program flash and 160 KB of boot flash; an image for any member of the family, even
// with padding between regions, stays far below 16 MB, while a file of 16 MB is still read in a blink. The generic
// loaders serve smaller controllers of the same maker and get the same room.
constexpr uint64_t MaxImageBytes = 16u << 20;

// The INI holds a few dozen keys; a megabyte is thousands of times that and still quick to parse at every read.
constexpr uint64_t MaxIniBytes = 1u << 20;

std::string NotRegularText(const std::string& path, platform::NodeKind kind) {
    return path + ": " + platform::NodeKindText(kind);
}

// False for a missing file when that may be; every other failure throws.
bool Read(const std::string& path, FileKind kind, std::vector<uint8_t>& out, bool missingAllowed) {
    const platform::BoundedRead read = platform::ReadRegularFile(path, MaxFileBytes(kind), out);
    switch (read.Result) {
    case platform::BoundedRead::Done:
        return true;
    case platform::BoundedRead::NotRegular:
        throw KXError(NotRegularText(path, read.Kind), ErrorKind::InputFile);
    case platform::BoundedRead::TooLarge:
        throw KXError(FileTooLargeText(path, read.Size, kind), ErrorKind::InputFile);
    case platform::BoundedRead::Failed:
        break;
    }
    if (read.Missing && missingAllowed)
        return false;
    throw KXError(path + ": " + read.Error, ErrorKind::InputFile, read.Error);
}

} // namespace

uint64_t MaxFileBytes(FileKind kind) {
    switch (kind) {
    case FileKind::Settings:
        return 4096;
    case FileKind::Firmware:
    case FileKind::Loader:
        return MaxImageBytes;
    case FileKind::Ini:
        return MaxIniBytes;
    case FileKind::State:
        return 64 * 1024;
    case FileKind::Journal:
        // 10 MB before it is moved aside, and what writers racing the move may add.
        return 16 * 1024 * 1024;
    }
    return 0;
}

std::string FileTooLargeText(const std::string& path, uint64_t size, FileKind kind) {
    return "файл " + path + " слишком велик: " + std::to_string(size) + " байт, не больше " +
           std::to_string(MaxFileBytes(kind));
}

bool ReadFileIfExists(const std::string& path, FileKind kind, std::vector<uint8_t>& out) {
    return Read(path, kind, out, true);
}

std::vector<uint8_t> ReadWholeFile(const std::string& path, FileKind kind) {
    std::vector<uint8_t> bytes;
    Read(path, kind, bytes, false);
    return bytes;
}

void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& data) {
    std::string error;
    if (!platform::WriteFileAtomically(path, data, error))
        throw KXError(path + ": " + error, ErrorKind::System, error);
}

std::filesystem::path Utf8Path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string Utf8Text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string WholePath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(Utf8Path(path), ec);
    return ec ? path : Utf8Text(absolute.lexically_normal());
}
