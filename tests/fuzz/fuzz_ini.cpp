// The INI store on any file. Input: a section, a key and a value to write, then the file. Every read of any file
// succeeds; a value written is read back as written; and the write changes no other value the file holds and no
// other section's keys.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/PlacementWindow.h"
#include "util/IniFls.h"
#include "util/KXError.h"

namespace {

std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// What a line-based INI file can hold: one line, no surrounding blanks. Names also avoid the characters that
// mark sections, comments and the key's end; a value is not wrapped in quotes (they would be taken off).
std::string NameFrom(std::string s, const char* forbidden) {
    s.erase(std::remove_if(s.begin(), s.end(),
                           [&](char c) { return c == '\r' || c == '\n' || std::strchr(forbidden, c) != nullptr; }),
            s.end());
    s = Trim(s);
    while (!s.empty() && s[0] == ';')
        s = Trim(s.substr(1));
    return s.empty() ? "K" : s;
}

std::string ValueFrom(std::string s) {
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }), s.end());
    for (;;) {
        s = Trim(s);
        if (s.size() < 2 || (s.front() != '"' && s.front() != '\'') || s.back() != s.front())
            return s;
        s.pop_back();
    }
}

// `s` with every byte that starts no valid UTF-8 sequence (overlong forms and surrogates included) replaced by
// U+FFFD: what the text of a string is.
std::string ValidUtf8(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const auto byte = [&s](size_t at) { return static_cast<uint8_t>(s[at]); };
        const uint8_t lead = byte(i);
        const size_t length = lead < 0x80         ? 1
                              : (lead >> 5) == 6  ? 2
                              : (lead >> 4) == 14 ? 3
                              : (lead >> 3) == 30 ? 4
                                                  : 0;
        uint32_t c = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool valid = length != 0 && i + length <= s.size();
        for (size_t k = 1; valid && k < length; ++k) {
            valid = (byte(i + k) & 0xC0) == 0x80;
            c = (c << 6) | (byte(i + k) & 0x3F);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && (length == 1 || (c >= least[length] && c <= 0x10FFFF && (c < 0xD800 || c >= 0xE000)));
        if (valid) {
            out.append(s, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Section names the file might hold: the text between "[" and the first "]" of each line. Names that the store
// does not see as sections only give empty answers, before and after alike.
std::vector<std::string> SectionsIn(const std::string& text) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= text.size() && names.size() < 12) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = Trim(text.substr(start, end - start));
        if (line.size() >= 2 && line[0] == '[') {
            const size_t close = line.find(']');
            if (close != std::string::npos)
                names.push_back(Trim(line.substr(1, close - 1)));
        }
        start = end + 1;
    }
    return names;
}

struct Snapshot {
    std::vector<std::vector<std::string>> Keys;
    std::vector<std::vector<std::string>> Values;
};

// Each section's keys and values. ReadSectionValues must name the keys ReadSection names, and give the values
// ReadString gives (checked for the first and the last key: every key would cost a read of the file each).
Snapshot Take(const TMIniFile& ini, const std::vector<std::string>& sections) {
    Snapshot s;
    for (const std::string& section : sections) {
        const std::vector<std::string> keys = ini.ReadSection(section);
        const auto values = ini.ReadSectionValues(section);
        FUZZ_CHECK(values.size() == keys.size(), "section \"" + section + "\": " + std::to_string(keys.size()) +
                                                     " keys, " + std::to_string(values.size()) + " values");
        s.Keys.push_back(keys);
        s.Values.emplace_back();
        for (size_t k = 0; k < keys.size(); ++k) {
            FUZZ_CHECK(values[k].first == keys[k], "key " + std::to_string(k) + " of \"" + section + "\" is \"" +
                                                       keys[k] + "\" but its value is listed as \"" + values[k].first +
                                                       "\"");
            s.Values.back().push_back(values[k].second);
        }
        for (const size_t k : {size_t{0}, keys.size() - 1})
            if (k < keys.size())
                FUZZ_CHECK(ini.ReadString(section, keys[k], "\x01missing") == values[k].second,
                           "ReadString and ReadSectionValues differ on \"" + keys[k] + "\" of \"" + section + "\"");
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    std::string section = NameFrom(data.ConsumeRandomLengthString(24), "[]");
    std::string key = NameFrom(data.ConsumeRandomLengthString(24), "=[");
    std::string value = ValueFrom(data.ConsumeRandomLengthString(48));
    const std::string text = data.ConsumeRemainingBytesAsString();
    // A file in UTF-16 holds text: names and values are written into it as the text they are.
    if (text.size() >= 2 && text[0] == '\xFF' && text[1] == '\xFE') {
        section = ValidUtf8(section);
        key = ValidUtf8(key);
        value = ValidUtf8(value);
    }

    const std::string path = (ScratchFolder() / "kxservice.ini").string();
    WriteScratchFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    try {
        TMIniFile ini(path);
        std::vector<std::string> sections = SectionsIn(text);
        const Snapshot before = Take(ini, sections);
        ini.ReadInteger(section, key, 0);
        ini.ValueExists(section, key);
        kxtest::PlacementWindow window;
        window.resizable = !text.empty() && text[0] & 1;
        ini.ReadFormPlacement(section, window);
        FUZZ_CHECK(window.left >= 0 && window.top >= 0 && window.width >= 0 && window.height >= 0,
                   "a placement read back off screen");

        ini.WriteString(section, key, value);
        FUZZ_CHECK(ini.ReadString(section, key, "\x01missing") == value,
                   "wrote \"" + value + "\", read \"" + ini.ReadString(section, key, "") + "\"");
        const Snapshot after = Take(ini, sections);
        for (size_t s = 0; s < sections.size(); ++s) {
            const bool written = Lower(sections[s]) == Lower(section);
            std::vector<std::string> keys = before.Keys[s];
            if (written &&
                std::none_of(keys.begin(), keys.end(), [&](const std::string& k) { return Lower(k) == Lower(key); }))
                keys.push_back(key);
            std::vector<std::string> lowerAfter, lowerExpected;
            for (const auto& k : after.Keys[s])
                lowerAfter.push_back(Lower(k));
            for (const auto& k : keys)
                lowerExpected.push_back(Lower(k));
            FUZZ_CHECK(lowerAfter == lowerExpected, "the keys of section \"" + sections[s] + "\" changed");
            for (size_t k = 0; k < before.Values[s].size(); ++k)
                if (!(written && Lower(before.Keys[s][k]) == Lower(key)))
                    FUZZ_CHECK(after.Values[s][k] == before.Values[s][k],
                               "key \"" + before.Keys[s][k] + "\" of \"" + sections[s] + "\" changed");
        }
    } catch (const KXError& e) {
        FUZZ_CHECK(false, std::string("the store failed on a readable file: ") + e.what());
    }
    return 0;
}
