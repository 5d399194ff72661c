/*
 * Turns the emulator's line-based text into an EmuState and answers questions about it.
 * ParseEmuState resets the result and hands each line to ParseLine, which picks the branch by the
 * first word and appends to or fills the matching member. Text from a file, a request log and an
 * in-process device all go through that one parser, so they are held to the same format. The query
 * methods filter the parsed lists and keep their order.
 */
#include "tests/support/EmuState.h"

#include <fstream>
#include <sstream>

namespace kxtest {

// Five bytes stand before the payload and one after it, so 6 bytes give an empty payload and 8
// bytes give those at index 5 and 6. Anything shorter also gives an empty one.
std::vector<uint8_t> EmuRequest::Payload() const {
    if (Request.size() < 6)
        return {};
    return std::vector<uint8_t>(Request.begin() + 5, Request.end() - 1);
}

std::vector<uint8_t> EmuState::Commands(uint8_t address) const {
    std::vector<uint8_t> out;
    // The length test comes first because Address() and Command() answer 0 for bytes that are not
    // there, which would look like real values.
    for (const EmuRequest& r : Requests)
        if (r.Request.size() >= 6 && r.Address() == address && r.Note != "bad checksum")
            out.push_back(r.Command());
    return out;
}

std::map<uint32_t, std::vector<uint8_t>> EmuState::LoaderPages(uint8_t address) const {
    std::map<uint32_t, std::vector<uint8_t>> pages;
    // Events come in the order they were logged, so assigning by address lets a later page replace
    // an earlier one.
    for (const emu::LoaderEvent& e : LoaderEvents(address, emu::LoaderEvent::Page))
        pages[e.Value] = e.Bytes;
    return pages;
}

std::vector<emu::LoaderEvent> EmuState::LoaderEvents(uint8_t address, emu::LoaderEvent::Kind kind) const {
    std::vector<emu::LoaderEvent> out;
    for (const emu::LoaderEvent& e : Loader)
        if (e.Address == address && e.What == kind)
            out.push_back(e);
    return out;
}

namespace {

// Takes one word up to the next white space; false when none is left or it does not decode.
bool Hex(std::istream& in, std::vector<uint8_t>& out) {
    std::string word;
    return static_cast<bool>(in >> word) && emu::FromHex(word, out);
}

bool ParseLine(const std::string& line, EmuState& st) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "kxemu-state") {
        int version = 0;
        return static_cast<bool>(in >> version) && version == 1;
    }
    if (key == "device-type")
        return static_cast<bool>(in >> st.DeviceType);
    if (key == "version-word")
        return static_cast<bool>(in >> st.VersionWord);
    if (key == "finished") {
        int f = 0;
        in >> f;
        st.Finished = f != 0;
        return static_cast<bool>(in);
    }
    if (key == "settings") {
        size_t block = 0;
        std::vector<uint8_t> bytes;
        // Both limits matter to the copy below: a block of the exact size with an index under the
        // count stays inside the settings area.
        if (!(in >> block) || !Hex(in, bytes) || bytes.size() != emu::SettingsBlockSize ||
            block >= emu::SettingsBlockCount)
            return false;
        // The first settings line sizes the whole area, so blocks that no line mentions read as
        // zeros. Block 2 lands at twice the block size, whatever order the lines come in.
        if (st.Settings.size() < emu::SettingsSize)
            st.Settings.resize(emu::SettingsSize);
        std::copy(bytes.begin(), bytes.end(), st.Settings.begin() + block * emu::SettingsBlockSize);
        return true;
    }
    if (key == "flash") {
        uint32_t address = 0;
        std::vector<uint8_t> bytes;
        if (!(in >> address) || !Hex(in, bytes))
            return false;
        st.Flash[address] = bytes;
        return true;
    }
    if (key == "record") {
        std::string what;
        emu::RecordEvent e;
        in >> what >> e.First >> e.Second;
        if (!in)
            return false;
        if (what == "begin" || what == "begin-implicit") {
            e.What = emu::RecordEvent::Begin;
            e.Implicit = what == "begin-implicit";
        } else if (what == "commit") {
            e.What = emu::RecordEvent::Commit;
        } else if (what == "write") {
            e.What = emu::RecordEvent::Write;
            std::string data;
            // A lone "-" stands for a write without data and leaves Data empty.
            if (!(in >> data) || (data != "-" && !emu::FromHex(data, e.Data)))
                return false;
        } else {
            return false;
        }
        st.Records.push_back(std::move(e));
        return true;
    }
    if (key == "loader") {
        unsigned address = 0;
        std::string what;
        emu::LoaderEvent e;
        // Read as a number first: extracting straight into a uint8_t would take a single
        // character, giving 49 for "1".
        if (!(in >> address >> what))
            return false;
        e.Address = static_cast<uint8_t>(address);
        if (what == "erase") {
            e.What = emu::LoaderEvent::Erase;
        } else if (what == "end") {
            e.What = emu::LoaderEvent::End;
        } else if (what == "chunk" || what == "page") {
            e.What = what == "chunk" ? emu::LoaderEvent::Chunk : emu::LoaderEvent::Page;
            if (!(in >> e.Value) || !Hex(in, e.Bytes))
                return false;
        } else {
            return false;
        }
        st.Loader.push_back(std::move(e));
        return true;
    }
    if (key == "request") {
        EmuRequest r;
        std::string reply;
        if (!(in >> r.TimeUs) || !Hex(in, r.Request) || !(in >> reply))
            return false;
        // A "-" leaves Reply untouched, which keeps a silent device apart from one that answered.
        if (reply != "-") {
            std::vector<uint8_t> bytes;
            if (!emu::FromHex(reply, bytes))
                return false;
            r.Reply = bytes;
        }
        // The note is the rest of the line, spaces included. A line without one leaves it empty
        // and is still accepted.
        std::getline(in >> std::ws, r.Note);
        st.Requests.push_back(std::move(r));
        return true;
    }
    return false;
}

} // namespace

bool ParseEmuState(const std::string& text, EmuState& out, std::string* error) {
    // Nothing from an earlier parse survives. On failure the result keeps the lines before the bad
    // one.
    out = EmuState{};
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines count too, so the number in the message matches the text as an
        // editor shows it.
        ++number;
        if (line.empty() || line[0] == '#') // kxemu's log notes its terminals in comment lines
            continue;
        if (!ParseLine(line, out)) {
            if (error)
                *error = "line " + std::to_string(number) + ": " + line.substr(0, 80);
            return false;
        }
    }
    return true;
}

bool LoadEmuState(const std::string& path, EmuState& out, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error)
            *error = "cannot open " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    return ParseEmuState(text.str(), out, error);
}

EmuState StateOf(const emu::TEmuDevice& device) {
    EmuState st;
    std::string error;
    // A dump that fails to parse throws, so callers need no check of their own.
    if (!ParseEmuState(device.DumpState(), st, &error))
        throw std::runtime_error("emulator state does not parse: " + error);
    return st;
}

} // namespace kxtest
