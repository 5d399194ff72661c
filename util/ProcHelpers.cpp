/*
 * Picks and enters the folder Step 1 writes into, and formats numbers and times as text.
 * WorkFolder tries the candidates of StepOneFolders in order, and ChangeToExeFolder enters the one
 * it picks. The current directory and the numeric locale set here belong to the whole process.
 */
#include "util/ProcHelpers.h"

#include <clocale>
#include <cstdio>
#include <filesystem>

#include "platform/Process.h"
#include "util/FileIO.h"
#include "util/KXError.h"

std::string ExeFolder() {
    const std::filesystem::path folder = Utf8Path(platform::ExecutablePath()).parent_path();
    // A path without a folder part has an empty parent, so "." stands in for it.
    return folder.empty() ? "." : Utf8Text(folder);
}

std::string ExeFileName() {
    return Utf8Text(Utf8Path(platform::ExecutablePath()).filename());
}

void UseDecimalPoint() {
    std::setlocale(LC_NUMERIC, "C");
}

std::vector<std::string> StepOneFolders() {
    return {ExeFolder(), platform::UserFilesDirectory(), Utf8Text(Utf8Path(platform::StateDirectory()) / "kxservice")};
}

// The first folder that takes files: Documents may be closed to this program (Controlled Folder Access, an
// antivirus's protected folders) as the program's own folder is under "Program Files"; the local application
// data folder is the user's own.
std::string WorkFolder() {
    const std::vector<std::string> folders = StepOneFolders();
    for (const std::string& candidate : folders) {
        std::error_code ec;
        // The executable's own folder is never created, only the later ones. An error in ec is not
        // examined, because the writability test below decides.
        if (candidate != folders.front())
            std::filesystem::create_directories(Utf8Path(candidate), ec);
        if (platform::IsDirectoryWritable(candidate))
            return candidate;
    }
    // No candidate was writable; ChangeToExeFolder still tries to enter this one and throws if
    // that fails.
    return folders.back();
}

std::string ChangeToExeFolder() {
    const std::string folder = WorkFolder();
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
    // The star takes the minimum width from digits, so (0x12345, 4) gives "0x12345" uncut.
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

std::string TimestampText(const std::tm& t) {
    return std::to_string(t.tm_year + 1900) + "." + TwoDigits(static_cast<uint16_t>(t.tm_mon + 1)) + "." +
           TwoDigits(static_cast<uint16_t>(t.tm_mday)) + " " + TwoDigits(static_cast<uint16_t>(t.tm_hour)) + ":" +
           TwoDigits(static_cast<uint16_t>(t.tm_min));
}
