#include "app/UpgradeState.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "app/KestFile.h"
#include "util/FileIO.h"
#include "util/Hex.h"
#include "util/KXError.h"
#include "util/ProcHelpers.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* Header = "# kxctl upgrade: an update that has not finished yet. Do not edit.\n";
constexpr const char* FormatVersion = "1";
constexpr const char* PhaseNames[] = {"settings-saved", "firmware-loaded", "firmware-written"};

std::string Body(const UpgradeState& s) {
    std::string text = Header;
    auto put = [&text](const char* key, const std::string& value) { text += std::string(key) + "=" + value + "\n"; };
    put("version", FormatVersion);
    put("instance", s.Instance);
    put("port", s.Port);
    put("device-type", std::to_string(s.DeviceType));
    put("version-word", HexText(s.VersionWord, 4));
    put("settings", s.SettingsFile);
    put("firmware", s.Firmware);
    put("firmware-sha256", s.FirmwareSha256);
    put("phase", PhaseNames[s.Reached]);
    return text;
}

[[noreturn]] void Damaged(const std::string& path, const std::string& why) {
    throw KXError("Файл состояния обновления " + path + " повреждён: " + why + " Начать обновление заново: --fresh.",
                  ErrorKind::InputFile);
}

bool ParseNumber(const std::string& text, unsigned long limit, unsigned long& value) {
    if (text.empty())
        return false;
    try {
        size_t used = 0;
        value = std::stoul(text, &used, 0);
        return used == text.size() && value <= limit;
    } catch (const std::exception&) {
        return false;
    }
}

// The key=value lines of the body; false when a line is not of that form.
bool Fields(const std::string& body, std::map<std::string, std::string>& fields) {
    size_t at = 0;
    while (at < body.size()) {
        const size_t end = body.find('\n', at);
        const std::string line = body.substr(at, end - at);
        at = end == std::string::npos ? body.size() : end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            return false;
        fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return true;
}

UpgradeState StateOf(const std::string& path, const std::map<std::string, std::string>& fields) {
    auto field = [&](const char* key) {
        const auto it = fields.find(key);
        if (it == fields.end())
            Damaged(path, std::string("нет поля ") + key + ".");
        return it->second;
    };
    if (field("version") != FormatVersion)
        Damaged(path, "неизвестная версия формата " + field("version") + ".");
    UpgradeState s;
    s.Instance = field("instance");
    s.Port = field("port");
    unsigned long number = 0;
    if (!ParseNumber(field("device-type"), 0xFF, number))
        Damaged(path, "тип МК не число.");
    s.DeviceType = static_cast<uint8_t>(number);
    if (!ParseNumber(field("version-word"), 0xFFFF, number))
        Damaged(path, "слово версии не число.");
    s.VersionWord = static_cast<uint16_t>(number);
    s.SettingsFile = field("settings");
    if (s.SettingsFile.empty() || s.SettingsFile.find_first_of("/\\") != std::string::npos)
        Damaged(path, "имя файла настроек не годится.");
    s.Firmware = field("firmware");
    s.FirmwareSha256 = field("firmware-sha256");
    const std::string phase = field("phase");
    const auto known = std::find(std::begin(PhaseNames), std::end(PhaseNames), phase);
    if (known == std::end(PhaseNames))
        Damaged(path, "неизвестный этап " + phase + ".");
    s.Reached = static_cast<UpgradeState::Phase>(known - std::begin(PhaseNames));
    return s;
}

} // namespace

std::string UpgradeStatePath(const std::string& settingsFile) {
    return Utf8Text(Utf8Path(settingsFile).replace_extension(Utf8Path(UpgradeStateExtension)));
}

std::string SettingsFileOf(const std::string& statePath, const UpgradeState& state) {
    return Utf8Text(Utf8Path(statePath).parent_path() / Utf8Path(state.SettingsFile));
}

void EndUpgradeOf(const std::string& settingsFile) {
    const std::string statePath = UpgradeStatePath(settingsFile);
    std::error_code ec;
    if (settingsFile.empty() || !fs::is_regular_file(Utf8Path(statePath), ec))
        return;
    try {
        const UpgradeState state = ReadUpgradeState(statePath, false);
        if (Utf8Path(state.SettingsFile).filename() == Utf8Path(settingsFile).filename())
            fs::remove(Utf8Path(statePath), ec);
    } catch (const KXError&) {
    }
}

void WriteUpgradeState(const std::string& path, const UpgradeState& state) {
    std::string text = Body(state);
    text += "check=" + Sha256Hex(std::vector<uint8_t>(text.begin(), text.end())) + "\n";
    WriteFileAtomically(path, std::vector<uint8_t>(text.begin(), text.end()));
}

UpgradeState ReadUpgradeState(const std::string& path, bool checkSettings) {
    const std::vector<uint8_t> bytes = ReadWholeFile(path, FileKind::State);
    const std::string text(bytes.begin(), bytes.end());
    const size_t check = text.rfind("check=");
    if (check == std::string::npos || (check != 0 && text[check - 1] != '\n'))
        Damaged(path, "нет строки проверки.");
    const std::string body = text.substr(0, check);
    std::string sum = text.substr(check + 6);
    if (!sum.empty() && sum.back() == '\n')
        sum.pop_back();
    if (sum != Sha256Hex(std::vector<uint8_t>(body.begin(), body.end())))
        Damaged(path, "его содержимое не сходится со строкой проверки.");
    std::map<std::string, std::string> fields;
    if (!Fields(body, fields))
        Damaged(path, "строка не вида ключ=значение.");
    UpgradeState state = StateOf(path, fields);
    if (!checkSettings)
        return state;

    const std::string settings = SettingsFileOf(path, state);
    std::vector<uint8_t> file;
    try {
        file = ReadWholeFile(settings, FileKind::Settings);
        CheckSettingsImage(Scramble(file));
    } catch (const KXError& e) {
        throw KXError("Файл настроек из состояния обновления " + path + " не годится: " + e.what(),
                      ErrorKind::InputFile);
    }
    return state;
}

std::vector<std::string> UpgradeStatesIn(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    const fs::path root = folder.empty() ? fs::path(".") : Utf8Path(folder);
    auto scan = [&found](const fs::path& dir) {
        std::error_code walk;
        for (fs::directory_iterator it(dir, walk), end; !walk && it != end; it.increment(walk)) {
            std::error_code kind;
            if (it->path().extension() == UpgradeStateExtension && it->is_regular_file(kind))
                found.push_back(Utf8Text(it->path()));
        }
    };
    scan(root);
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_directory(kind))
            scan(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> DeviceDifferences(const UpgradeState& state, const std::string& instance,
                                           const std::string& port, uint8_t deviceType, uint16_t versionWord) {
    std::vector<std::string> differences;
    if (!state.Instance.empty() && !instance.empty()) {
        if (state.Instance != instance)
            differences.push_back("USB-устройство: " + state.Instance + " / " + instance);
    } else if (state.Port != port) {
        differences.push_back("порт: " + state.Port + " / " + port);
    }
    if (state.DeviceType != deviceType)
        differences.push_back("тип МК: " + std::to_string(state.DeviceType) + " / " + std::to_string(deviceType));
    if (state.VersionWord != versionWord)
        differences.push_back("слово версии: " + HexText(state.VersionWord, 4) + " / " + HexText(versionWord, 4));
    return differences;
}
