#include "util/IniFls.h"

#include "util/FileIO.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/Files.h"
#include "platform/Process.h"
#include "util/KXError.h"

namespace {

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view Trim(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The file's lines as they stand on disk now (every read sees what another program wrote meanwhile); a file that
// cannot be read holds no lines. One read of the whole file, and the lines are views into it: the window and kxctl
// ask for dozens of values in a row.
class TFileLines {
public:
    // `held`: the text that writes held back for one write (TMIniFile::BeginUpdate) left; null for the file.
    TFileLines(const std::string& path, const std::string* held) {
        std::string error;
        if (held)
            bytes_.assign(held->begin(), held->end());
        else if (!platform::ReadWholeFile(path, bytes_, error))
            return;
        const std::string_view text(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos)
                end = text.size();
            std::string_view line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            lines_.push_back(line);
            start = end + 1;
        }
    }

    // The lines point into this object's own buffer: a copy would point into the original's.
    TFileLines(const TFileLines&) = delete;
    TFileLines& operator=(const TFileLines&) = delete;

    const std::vector<std::string_view>& Lines() const { return lines_; }

private:
    std::vector<uint8_t> bytes_;
    std::vector<std::string_view> lines_;
};

bool IsSection(std::string_view line, std::string_view* name = nullptr) {
    const std::string_view t = Trim(line);
    if (t.size() < 2 || t.front() != '[')
        return false;
    const size_t close = t.find(']');
    if (close == std::string_view::npos)
        return false;
    if (name)
        *name = Trim(t.substr(1, close - 1));
    return true;
}

bool KeyOf(std::string_view line, std::string_view& key, std::string_view& value) {
    const std::string_view t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '[')
        return false;
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos)
        return false;
    key = Trim(t.substr(0, eq));
    value = Trim(t.substr(eq + 1));
    if (value.size() >= 2 &&
        ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\'')))
        value = value.substr(1, value.size() - 2);
    return true;
}

// Index range [begin, end) of a section's body lines; begin == npos when the section is missing.
std::pair<size_t, size_t> FindSection(const std::vector<std::string_view>& lines, std::string_view section) {
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view name;
        if (IsSection(lines[i], &name) && SameText(name, section)) {
            size_t end = i + 1;
            while (end < lines.size() && !IsSection(lines[end]))
                ++end;
            return {i + 1, end};
        }
    }
    return {std::string::npos, std::string::npos};
}

bool ParseInteger(const std::string& text, int32_t& out) {
    const std::string_view t = Trim(text);
    if (t.empty())
        return false;
    bool negative = false;
    size_t pos = 0;
    if (t[0] == '-' || t[0] == '+') {
        negative = t[0] == '-';
        pos = 1;
    }
    int base = 10;
    if (t.compare(pos, 1, "$") == 0) {
        base = 16;
        pos += 1;
    } else if (t.size() > pos + 1 && t[pos] == '0' && (t[pos + 1] == 'x' || t[pos + 1] == 'X')) {
        base = 16;
        pos += 2;
    }
    if (pos >= t.size())
        return false;
    uint64_t value = 0;
    for (; pos < t.size(); ++pos) {
        int digit;
        char c = t[pos];
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        value = value * base + digit;
        if (value > 0xFFFFFFFFull)
            return false;
    }
    // Hexadecimal text may name the full 32-bit pattern; decimal must fit the signed range.
    if (base == 10 && value > (negative ? 0x80000000ull : 0x7FFFFFFFull))
        return false;
    int64_t v = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}

} // namespace

TMIniFile::TMIniFile(const std::string& path) : path_(path) {
    std::error_code ec;
    if (std::filesystem::exists(Utf8Path(path_), ec))
        return;
    errno = 0;
    std::ofstream f(Utf8Path(path_), std::ios::binary);
    if (f)
        f << " \r\n";
    if (f)
        f.close();
    if (!f)
        throw KXError("Cannot create file \"" + path_ + "\". " + std::strerror(errno ? errno : EIO), ErrorKind::System);
}

std::string TMIniFile::DefaultPath() {
    namespace fs = std::filesystem;
    const fs::path exe = Utf8Path(platform::ExecutablePath());
    fs::path folder = exe.parent_path();
    if (folder.empty())
        folder = ".";
    fs::path name = exe.stem();
    name += ".ini";
    if (platform::IsDirectoryWritable(Utf8Text(folder)))
        return Utf8Text(folder / name);
    const fs::path config = Utf8Path(platform::ConfigDirectory()) / "kxservice";
    // Create the fallback folder (and its parent) when missing; a failure shows up when the file is created.
    std::error_code ec;
    if (!fs::exists(config, ec)) {
        fs::create_directories(config, ec);
        fs::permissions(config, fs::perms::owner_all, ec);
    }
    return Utf8Text(config / name);
}

std::string TMIniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
    const TFileLines file(path_, held_ ? &*held_ : nullptr);
    const auto& lines = file.Lines();
    auto [begin, end] = FindSection(lines, section);
    if (begin == std::string::npos)
        return def;
    for (size_t i = begin; i < end; ++i) {
        std::string_view k, v;
        if (KeyOf(lines[i], k, v) && SameText(k, key))
            return std::string(v);
    }
    return def;
}

bool TMIniFile::ValueExists(const std::string& section, const std::string& key) const {
    const std::string marker = "\x01";
    return ReadString(section, key, marker) != marker;
}

std::vector<std::string> TMIniFile::ReadSection(const std::string& section) const {
    const TFileLines file(path_, held_ ? &*held_ : nullptr);
    const auto& lines = file.Lines();
    auto [begin, end] = FindSection(lines, section);
    std::vector<std::string> keys;
    if (begin == std::string::npos)
        return keys;
    for (size_t i = begin; i < end; ++i) {
        std::string_view k, v;
        if (KeyOf(lines[i], k, v))
            keys.emplace_back(k);
    }
    return keys;
}

std::vector<std::pair<std::string, std::string>> TMIniFile::ReadSectionValues(const std::string& section) const {
    const TFileLines file(path_, held_ ? &*held_ : nullptr);
    const auto& lines = file.Lines();
    auto [begin, end] = FindSection(lines, section);
    std::vector<std::pair<std::string, std::string>> values;
    if (begin == std::string::npos)
        return values;
    for (size_t i = begin; i < end; ++i) {
        std::string_view k, v;
        if (!KeyOf(lines[i], k, v))
            continue;
        const auto first = std::find_if(values.begin(), values.end(),
                                        [k](const auto& entry) { return SameText(entry.first, k); });
        values.emplace_back(k, first == values.end() ? std::string(v) : first->second);
    }
    return values;
}

int32_t TMIniFile::ReadInteger(const std::string& section, const std::string& key, int32_t def) const {
    int32_t value;
    return ParseInteger(ReadString(section, key, ""), value) ? value : def;
}

bool TMIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void TMIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    const TFileLines file(path_, held_ ? &*held_ : nullptr);
    auto [begin, end] = FindSection(file.Lines(), section);
    std::vector<std::string> lines(file.Lines().begin(), file.Lines().end());
    const std::string entry = key + "=" + value;
    if (begin == std::string::npos) {
        lines.push_back("[" + section + "]");
        lines.push_back(entry);
    } else {
        bool replaced = false;
        for (size_t i = begin; i < end && !replaced; ++i) {
            std::string_view k, v;
            if (KeyOf(lines[i], k, v) && SameText(k, key)) {
                lines[i] = entry;
                replaced = true;
            }
        }
        if (!replaced) {
            size_t at = end;
            while (at > begin && Trim(lines[at - 1]).empty())
                --at;
            lines.insert(lines.begin() + static_cast<long>(at), entry);
        }
    }
    std::ostringstream text;
    for (const auto& line : lines)
        text << line << "\r\n";
    if (updating_)
        held_ = text.str();
    else
        Store(text.str());
}

void TMIniFile::BeginUpdate() {
    updating_ = true;
}

void TMIniFile::EndUpdate() {
    updating_ = false;
    if (!held_)
        return;
    const std::string text = std::move(*held_);
    held_.reset();
    Store(text);
}

void TMIniFile::Store(const std::string& data) {
    const std::string failure = "Unable to write to " + path_;
    std::error_code ec;
    // A write-protected file stays as it is, although replacing it would succeed.
    if (std::filesystem::exists(Utf8Path(path_), ec) && !platform::FileWritable(path_))
        throw KXError(failure, ErrorKind::System, std::strerror(EACCES));
    // Written beside the file and renamed over it, so a failed write never leaves half a file.
    std::string error;
    if (!platform::WriteFileAtomically(path_, std::vector<uint8_t>(data.begin(), data.end()), error))
        throw KXError(failure, ErrorKind::System, error);
}

void TMIniFile::WriteInteger(const std::string& section, const std::string& key, int32_t value) {
    WriteString(section, key, std::to_string(value));
}

void TMIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

void TMIniFile::ReadFormPlacement(const std::string& section, IPlacementWindow& window) const {
    window.SetWindowState(ReadInteger(section, "State", window.WindowState()));
    if (window.WindowState() == IPlacementWindow::Maximized)
        return;
    window.SetLeft(ReadInteger(section, "Left", window.Left()));
    if (window.Left() < 0)
        window.SetLeft(0);
    window.SetTop(ReadInteger(section, "Top", window.Top()));
    if (window.Top() < 0)
        window.SetTop(0);
    if (!window.Resizable())
        return;
    window.SetWidth(ReadInteger(section, "Width", window.Width()));
    if (window.Width() < 0)
        window.SetWidth(100);
    window.SetHeight(ReadInteger(section, "Height", window.Height()));
    if (window.Height() < 0)
        window.SetHeight(100);
}

void TMIniFile::WriteFormPlacement(const std::string& section, const IPlacementWindow& window) {
    WriteInteger(section, "State", window.WindowState());
    WriteInteger(section, "Left", window.Left());
    WriteInteger(section, "Top", window.Top());
    WriteInteger(section, "Width", window.Width());
    WriteInteger(section, "Height", window.Height());
}
