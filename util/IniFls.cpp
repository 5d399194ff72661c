#include "util/IniFls.h"

#include "util/FileIO.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include "platform/FileGuard.h"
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

// How the file's text is stored: Windows' own profile functions read and write UTF-16 LE with a byte order mark,
// Notepad has saved UTF-8 with one, and this program writes UTF-8 without. A file is written back as it was read.
enum class TextForm { Plain, Utf8Bom, Utf16Le };

constexpr uint8_t Utf8Bom[] = {0xEF, 0xBB, 0xBF};

void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16 LE after its mark; a unit without its pair (or a last odd byte) reads as U+FFFD.
std::string FromUtf16Le(const std::vector<uint8_t>& bytes, size_t from) {
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&bytes](size_t at) { return static_cast<uint32_t>(bytes[at] | (bytes[at + 1] << 8)); };
    for (size_t i = from; i + 1 < bytes.size(); i += 2) {
        const uint32_t u = unit(i);
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000) {
            AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 2) - 0xDC00));
            i += 2;
        } else {
            AppendUtf8(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
        }
    }
    if ((bytes.size() - from) % 2 != 0)
        AppendUtf8(out, 0xFFFD);
    return out;
}

// One code point of UTF-8 text from `i` on, which moves past it; a byte that starts no valid sequence reads as
// U+FFFD.
uint32_t NextCodePoint(const std::string& text, size_t& i) {
    const auto byte = [&text](size_t at) { return static_cast<uint8_t>(text[at]); };
    const uint8_t lead = byte(i);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    uint32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    if (length == 0 || i + length > text.size()) {
        ++i;
        return 0xFFFD;
    }
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    i += length;
    return c;
}

std::vector<uint8_t> ToUtf16Le(const std::string& text) {
    std::vector<uint8_t> out{0xFF, 0xFE};
    auto put = [&out](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    for (size_t i = 0; i < text.size();) {
        const uint32_t c = NextCodePoint(text, i);
        if (c >= 0x10000) {
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put(c);
        }
    }
    return out;
}

// The file's text as UTF-8 (or as the bytes stand, for a file without a mark) and how it was stored.
std::string DecodeIni(const std::vector<uint8_t>& bytes, TextForm& form) {
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        form = TextForm::Utf16Le;
        return FromUtf16Le(bytes, 2);
    }
    if (bytes.size() >= 3 && std::equal(std::begin(Utf8Bom), std::end(Utf8Bom), bytes.begin())) {
        form = TextForm::Utf8Bom;
        return std::string(bytes.begin() + 3, bytes.end());
    }
    form = TextForm::Plain;
    return std::string(bytes.begin(), bytes.end());
}

std::vector<uint8_t> EncodeIni(const std::string& text, TextForm form) {
    if (form == TextForm::Utf16Le)
        return ToUtf16Le(text);
    std::vector<uint8_t> out;
    if (form == TextForm::Utf8Bom)
        out.assign(std::begin(Utf8Bom), std::end(Utf8Bom));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// The file's lines as they stand on disk now (every read sees what another program wrote meanwhile). One read of the
// whole file, and the lines are views into it: the window and kxctl ask for dozens of values in a row.
class TFileLines {
public:
    // For reads: a file that cannot be read (missing, no regular file, too large) holds no lines.
    explicit TFileLines(const std::string& path) {
        std::vector<uint8_t> bytes;
        try {
            ReadFileIfExists(path, FileKind::Ini, bytes);
        } catch (const KXError&) {
            bytes.clear();
        }
        text_ = DecodeIni(bytes, form_);
        Split();
    }
    // For an update: only a missing file holds no lines; any other failure to read throws, since writing then
    // would replace every other key with nothing.
    TFileLines(const std::string& path, bool forUpdate) {
        std::vector<uint8_t> bytes;
        if (forUpdate)
            ReadFileIfExists(path, FileKind::Ini, bytes);
        text_ = DecodeIni(bytes, form_);
        Split();
    }

    // The lines point into this object's own buffer: a copy would point into the original's.
    TFileLines(const TFileLines&) = delete;
    TFileLines& operator=(const TFileLines&) = delete;

    const std::vector<std::string_view>& Lines() const { return lines_; }
    TextForm Form() const { return form_; }

private:
    void Split() {
        const std::string_view text(text_);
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

    std::string text_;
    TextForm form_ = TextForm::Plain;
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
    if (std::filesystem::exists(Utf8Path(path_), ec)) {
        // A name that is no regular file, or a file too large for an INI, is refused here with what it is; one
        // that merely cannot be read gives the callers' defaults.
        std::vector<uint8_t> ignored;
        try {
            ReadFileIfExists(path_, FileKind::Ini, ignored);
        } catch (const KXError& e) {
            if (e.SystemReason().empty())
                throw;
        }
        return;
    }
    // Created under its name in one step that never follows a link planted there: a name taken meanwhile (by
    // another copy of the tool, or by a link) is left as it is, and what it is shows at the first write.
    const std::string firstLine = " \r\n";
    bool exists = false;
    std::string reason;
    if (!platform::WriteNewFile(path_, std::vector<uint8_t>(firstLine.begin(), firstLine.end()), exists, reason) &&
        !exists)
        throw KXError("Не могу создать " + path_ + ": " + reason, ErrorKind::System, reason);
}

std::string TMIniFile::DefaultPath() {
    std::filesystem::path name = Utf8Path(platform::ExecutablePath()).stem();
    name += ".ini";
    return DefaultPathFor(Utf8Text(name));
}

std::string TMIniFile::DefaultPathFor(const std::string& fileName) {
    namespace fs = std::filesystem;
    const fs::path exe = Utf8Path(platform::ExecutablePath());
    fs::path folder = exe.parent_path();
    if (folder.empty())
        folder = ".";
    const fs::path name = Utf8Path(fileName);
    if (platform::IsDirectoryWritable(Utf8Text(folder)))
        return Utf8Text(folder / name);
    const fs::path config = Utf8Path(platform::ConfigDirectory()) / "kxservice";
    // Create the fallback folder (and its parent) when missing; a failure shows up when the file is created.
    std::error_code ec;
    if (!fs::exists(config, ec)) {
        fs::create_directories(config, ec);
        fs::permissions(config, fs::perms::owner_all, ec);
    }
    // An INI that an installer put beside the program (its port, its "Ports", the access hash) is where the user's
    // own starts from; once the user's exists it is the one that counts.
    const fs::path installed = folder / name;
    if (!fs::exists(config / name, ec) && fs::is_regular_file(installed, ec))
        fs::copy_file(installed, config / name, fs::copy_options::skip_existing, ec);
    return Utf8Text(config / name);
}

std::string TMIniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
    const TFileLines file(path_);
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
    const TFileLines file(path_);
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
    const TFileLines file(path_);
    const auto& lines = file.Lines();
    auto [begin, end] = FindSection(lines, section);
    std::vector<std::pair<std::string, std::string>> values;
    if (begin == std::string::npos)
        return values;
    for (size_t i = begin; i < end; ++i) {
        std::string_view k, v;
        if (!KeyOf(lines[i], k, v))
            continue;
        const auto first =
            std::find_if(values.begin(), values.end(), [k](const auto& entry) { return SameText(entry.first, k); });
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

namespace {

// Sets one key in the lines of a file.
void SetKey(std::vector<std::string>& lines, const std::string& section, const std::string& key,
            const std::string& value) {
    std::vector<std::string_view> views(lines.begin(), lines.end());
    auto [begin, end] = FindSection(views, section);
    const std::string entry = key + "=" + value;
    if (begin == std::string::npos) {
        lines.push_back("[" + section + "]");
        lines.push_back(entry);
        return;
    }
    for (size_t i = begin; i < end; ++i) {
        std::string_view k, v;
        if (KeyOf(views[i], k, v) && SameText(k, key)) {
            lines[i] = entry;
            return;
        }
    }
    size_t at = end;
    while (at > begin && Trim(lines[at - 1]).empty())
        --at;
    lines.insert(lines.begin() + static_cast<long>(at), entry);
}

[[noreturn]] void CannotWrite(const std::string& path, const std::string& reason) {
    throw KXError("Не могу записать " + path + ": " + reason, ErrorKind::System, reason);
}

} // namespace

void TMIniFile::Update(const std::function<void()>& changes) {
    if (pending_) {
        changes(); // joins the update already under way
        return;
    }
    std::vector<TPendingWrite> writes;
    pending_ = &writes;
    try {
        changes();
    } catch (...) {
        pending_ = nullptr;
        throw;
    }
    pending_ = nullptr;
    Apply(writes);
}

void TMIniFile::Apply(const std::vector<TPendingWrite>& writes) {
    if (writes.empty())
        return;
    // Every writer of this file takes the lock beside it for the whole read-modify-write: two programs updating
    // different keys at once then both keep theirs.
    std::string error;
    const std::unique_ptr<platform::FileLock> lock = platform::LockFileExclusive(path_ + ".lock", error);
    if (!lock)
        CannotWrite(path_, error);
    std::vector<std::string> lines;
    TextForm form = TextForm::Plain;
    try {
        const TFileLines file(path_, true);
        lines.assign(file.Lines().begin(), file.Lines().end());
        form = file.Form();
    } catch (const KXError& e) {
        // The system's reason, or what the reader found (no regular file, too large) without the repeated name.
        std::string reason = e.SystemReason().empty() ? e.what() : e.SystemReason();
        if (reason.rfind(path_ + ": ", 0) == 0)
            reason.erase(0, path_.size() + 2);
        CannotWrite(path_, reason);
    }
    for (const TPendingWrite& w : writes)
        SetKey(lines, w.Section, w.Key, w.Value);
    std::string text;
    for (const auto& line : lines)
        text += line + "\r\n";
    std::error_code ec;
    // A write-protected file stays as it is, although replacing it would succeed.
    if (std::filesystem::exists(Utf8Path(path_), ec) && !platform::FileWritable(path_))
        CannotWrite(path_, std::strerror(EACCES));
    // Written beside the file and renamed over it, so a failed write never leaves half a file.
    if (!platform::WriteFileAtomically(path_, EncodeIni(text, form), error))
        CannotWrite(path_, error);
}

void TMIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    if (pending_) {
        pending_->push_back({section, key, value});
        return;
    }
    Apply({{section, key, value}});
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
    Update([&] {
        WriteInteger(section, "State", window.WindowState());
        WriteInteger(section, "Left", window.Left());
        WriteInteger(section, "Top", window.Top());
        WriteInteger(section, "Width", window.Width());
        WriteInteger(section, "Height", window.Height());
    });
}
