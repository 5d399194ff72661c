#include "util/ProcHelpers.h"

#include <clocale>
#include <cstdio>
#include <filesystem>

#include "platform/Process.h"
#include "util/FileIO.h"
#include "util/KXError.h"

std::string ExeFolder() {
    const std::filesystem::path folder = Utf8Path(platform::ExecutablePath()).parent_path();
    return folder.empty() ? "." : Utf8Text(folder);
}

std::string ExeFileName() {
    return Utf8Text(Utf8Path(platform::ExecutablePath()).filename());
}

void UseDecimalPoint() {
    std::setlocale(LC_NUMERIC, "C");
}

std::string WorkFolder() {
    const std::string folder = ExeFolder();
    return platform::IsDirectoryWritable(folder) ? folder : platform::UserFilesDirectory();
}

std::string ChangeToExeFolder() {
    const std::string folder = WorkFolder();
    if (folder != ExeFolder()) {
        // A failure to make it shows up when it is entered.
        std::error_code ec;
        std::filesystem::create_directories(Utf8Path(folder), ec);
    }
    std::string error;
    if (!platform::SetCurrentDirectory(folder, &error))
        throw KXError(folder + ": " + error, ErrorKind::System);
    return folder;
}

void RaisePriority() {
    platform::RaiseSchedulingPriority();
}
void RestorePriority() {
    platform::RestoreSchedulingPriority();
}

std::string TwoDigits(uint16_t n) {
    std::string text = std::to_string(n);
    return text.size() == 1 ? "0" + text : text;
}

std::string HexText(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

std::string TimestampText(const std::tm& t) {
    return std::to_string(t.tm_year + 1900) + "." + TwoDigits(static_cast<uint16_t>(t.tm_mon + 1)) + "." +
           TwoDigits(static_cast<uint16_t>(t.tm_mday)) + " " + TwoDigits(static_cast<uint16_t>(t.tm_hour)) + ":" +
           TwoDigits(static_cast<uint16_t>(t.tm_min));
}
