#include "util/FileIO.h"

#include "platform/Files.h"
#include "util/KXError.h"

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!platform::ReadWholeFile(path, bytes, error))
        throw KXError(path + ": " + error, ErrorKind::InputFile, error);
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
