/*
 * Models a serial device in memory: Feed gathers received bytes into frames, and Execute checks
 * each frame, applies the configured faults and passes it by address to the bootloader or to a
 * generic loader. The result is a sealed reply or silence, with a note for the log. Settings
 * writes go into a staging copy and reach the settings at the commit, while firmware chunks fill a
 * page buffer that a later program request stores under its address. MemoryText and LoadMemory
 * carry what outlives a power cut; DumpState also prints the recorded events and requests.
 */
#include "emu/EmuDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace emu {

namespace {

// Low byte first: 34 12 gives 0x1234. Reads two bytes unchecked, so callers test the payload
// length first.
uint16_t Word(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Long(const uint8_t* p) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Writes two bytes, low byte first, without a bounds check: `at + 1` must lie inside the vector.
void PutWord(std::vector<uint8_t>& v, size_t at, uint16_t value) {
    v[at] = static_cast<uint8_t>(value);
    v[at + 1] = static_cast<uint8_t>(value >> 8);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Both values travel as unsigned long long, so `fmt` may use only %llu for them. A format with one
// placeholder ignores `b`; text beyond 95 characters is cut.
std::string Format(const char* fmt, unsigned long long a, unsigned long long b = 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

// False, with the note, when a request's payload is shorter than its command needs.
bool TooShort(size_t len, size_t need, std::string& note) {
    if (len >= need)
        return false;
    note = "payload too short";
    return true;
}

// A chunk request carries the chunk's index within the page, then its bytes; every chunk of a page is as long as
// this one. Copies it into `page`; false, with the note, when it is too short or reaches past the page.
bool StoreChunk(std::vector<uint8_t>& page, const uint8_t* payload, size_t len, std::string& note) {
    // Two bytes are the least: the index and one data byte. This also keeps `size` below from
    // being zero.
    if (TooShort(len, 2, note))
        return false;
    size_t size = len - 1;
    // The position follows from this chunk's own length: index 3 with 64 bytes lands at 192..255
    // and just fits a 256-byte page, while index 4 would start at 256 and is refused with the page
    // untouched.
    size_t at = size_t(payload[0]) * size;
    if (at + size > page.size()) {
        note = "chunk outside the page";
        return false;
    }
    std::copy(payload + 1, payload + len, page.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

} // namespace

// Serves for sealing and for checking: over a whole frame, its checksum byte included, the result
// is 0 when the frame is intact, which is what Execute tests.
uint8_t FrameChecksum(const uint8_t* bytes, size_t len) {
    unsigned sum = 0;
    for (size_t i = 0; i < len; ++i)
        sum += bytes[i];
    return static_cast<uint8_t>(-sum);
}

// The length byte counts itself and the checksum, and the checksum covers the length byte, so it
// is computed last. Body FC 01 00 06 becomes 06 FC 01 00 06 F7. A body may have at most 254 bytes;
// at 254 the length byte wraps to 0, which Feed reads as 256.
std::vector<uint8_t> SealFrame(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> frame;
    frame.reserve(body.size() + 2);
    frame.push_back(static_cast<uint8_t>(body.size() + 2));
    frame.insert(frame.end(), body.begin(), body.end());
    frame.push_back(FrameChecksum(frame.data(), frame.size()));
    return frame;
}

// The saved texts use the unspaced form, because their lines are split into words at spaces.
std::string ToHex(const std::vector<uint8_t>& bytes, bool spaced) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (spaced && i > 0)
            s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

// `high` holds the first digit of a byte, or -1 between bytes, so a space may even split a byte:
// "1 2" gives 0x12. Empty text succeeds with no bytes. On failure `out` keeps the bytes decoded
// before the bad character.
bool FromHex(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    int high = -1;
    for (char c : text) {
        if (c == ' ')
            continue;
        int d = HexDigit(c);
        if (d < 0)
            return false;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    return high < 0;
}

// The size bounds a loader's chunks as well as its page buffer: with 64-byte chunks, type 663
// takes indexes 0 to 3 and type 2195 only index 0.
size_t LoaderPageSize(uint16_t controllerType) {
    switch (controllerType) {
    case 663:
        return 256;
    case 916:
    case 1172:
        return 128;
    case 2195:
        return 64;
    case 65:
        return 1536;
    default:
        return 128;
    }
}

TEmuDevice::TEmuDevice() : settings_(SettingsSize, 0), pageBuffer_(PageSize, 0xFF) {
    // Block 0 counts up so that a read-modify-write of it shows which bytes were kept.
    for (size_t i = 0; i < SettingsBlockSize; ++i)
        settings_[i] = static_cast<uint8_t>(i);
    // The count and three entries take bytes 32..47, clear of block 0 and of the records, which
    // lie end to end from 128 to 251.
    SetFat(3, {{128, 64}, {192, 40}, {232, 20}});

    LoaderPersonality& first = Loader(LoaderAddress);
    first.ControllerType = 663;
    LoaderPersonality& second = Loader(LoaderExAddress);
    second.ControllerType = 65;
    second.Revision = 1;
    second.StartBytes = {0xC0, 0xDE, 0x01, 0x02, 0x03, 0x04};
}

// An address not yet in the map gets a default entry, but Execute routes requests only to 240 and
// 241. The reference stays valid when other loaders are added, since a map does not move its
// elements.
LoaderPersonality& TEmuDevice::Loader(uint8_t address) {
    return loaders_[address].Personality;
}

bool TEmuDevice::SetSettings(const std::vector<uint8_t>& bytes) {
    if (bytes.size() > SettingsSize)
        return false;
    std::copy(bytes.begin(), bytes.end(), settings_.begin());
    return true;
}

void TEmuDevice::SetFat(int32_t count, const std::vector<FatEntry>& entries) {
    // As unsigned, a negative count is stored as its two's complement bytes: -1 becomes FF FF FF
    // FF.
    uint32_t c = static_cast<uint32_t>(count);
    for (size_t i = 0; i < 4; ++i)
        settings_[FatOffset + i] = static_cast<uint8_t>(c >> (8 * i));
    // Entries count from 1 because the count itself fills the first four-byte slot: entry 1 is at
    // 36, entry 2 at 40. Entries that would pass the end of the area are left out.
    for (size_t r = 1; r <= entries.size(); ++r) {
        size_t at = FatOffset + 4 * r;
        if (at + 4 > SettingsSize)
            break;
        PutWord(settings_, at, entries[r - 1].Offset);
        PutWord(settings_, at + 2, entries[r - 1].Length);
    }
    // The patterns are written after the whole table, so a record that overlaps the table or an
    // earlier record overwrites it. Record 1 starts with 0x47, 0x48 and record 2 with 0x8E; bytes
    // past the area are dropped.
    for (size_t r = 1; r <= entries.size(); ++r) {
        const FatEntry& e = entries[r - 1];
        for (size_t j = 0; j < e.Length && e.Offset + j < SettingsSize; ++j)
            settings_[e.Offset + j] = RecordPatternByte(static_cast<int>(r), j);
    }
}

// The marker occupies bytes 16..19. The constructor's counting pattern puts 16, 17, 18, 19 there,
// so a fresh device has no reset pending.
bool TEmuDevice::ResetPending() const {
    static const uint8_t resetMarker[4] = {0x00, 0x55, 0xFF, 0xAA};
    return std::equal(std::begin(resetMarker), std::end(resetMarker), settings_.begin() + 16);
}

// The first line is the format mark LoadMemory insists on. An open record, the page buffer, the
// counters and the logs are not saved.
std::string TEmuDevice::MemoryText() const {
    std::ostringstream out;
    out << "kxemu-memory 1\n";
    out << "device-type " << unsigned(DeviceType) << "\n";
    out << "version-word " << VersionWord << "\n";
    out << "settings " << ToHex(settings_, false) << "\n";
    for (const auto& [address, page] : flash_)
        out << "flash " << address << " " << ToHex(page, false) << "\n";
    return out.str();
}

bool TEmuDevice::LoadMemory(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != "kxemu-memory 1")
        return false;
    // Both start just out of range, so a text that lacks either line fails the final range check.
    // The settings vector works the same way by starting empty.
    unsigned long type = 256, version = 65536;
    std::vector<uint8_t> settings;
    std::map<uint32_t, std::vector<uint8_t>> flash;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        words >> key;
        if (key == "device-type" || key == "version-word") {
            words >> value;
            (key == "device-type" ? type : version) = std::strtoul(value.c_str(), nullptr, 10);
        } else if (key == "settings") {
            words >> value;
            // The area must be given whole: 4096 bytes, so 8192 digits.
            if (!FromHex(value, settings) || settings.size() != SettingsSize)
                return false;
        } else if (key == "flash") {
            unsigned long address = 0;
            std::vector<uint8_t> page;
            if (!(words >> address >> value) || !FromHex(value, page) || page.size() != PageSize)
                return false;
            // When an address occurs twice, the later page wins.
            flash[static_cast<uint32_t>(address)] = page;
        } else if (!key.empty()) {
            return false;
        }
    }
    // Everything was read into locals up to here; the members change only once the whole text has
    // passed.
    if (type > 255 || version > 0xFFFF || settings.empty())
        return false;
    DeviceType = static_cast<uint8_t>(type);
    VersionWord = static_cast<uint16_t>(version);
    settings_ = settings;
    flash_ = flash;
    return true;
}

// The marker must be tested before the fill, which erases it, and the table written after the
// fill, which would wipe it too. Without a marker the settings stay as they are.
void TEmuDevice::Restart(int32_t count, const std::vector<FatEntry>& entries) {
    if (ResetPending()) {
        std::fill(settings_.begin(), settings_.end(), 0xFF);
        SetFat(count, entries);
    }
    // An open record is dropped with its uncommitted writes, while the logs, the request count and
    // the page buffer carry over.
    finished_ = false;
    recordOpen_ = false;
}

// The count is not compared with the number of entries: "3" alone is accepted with none, and
// "3:128,64;192,40;232,20" describes the constructor's table. After a failure the outputs may be
// partly filled.
bool TEmuDevice::ParseFat(const std::string& text, int32_t& count, std::vector<FatEntry>& entries) {
    entries.clear();
    size_t colon = text.find(':');
    std::string head = colon == std::string::npos ? text : text.substr(0, colon);
    try {
        size_t used = 0;
        long n = std::stol(head, &used);
        // `used` must reach the end of the head, so "3x" is refused. The range test matters where
        // long is wider than 32 bits; elsewhere stol throws.
        if (used != head.size() || n < INT32_MIN || n > INT32_MAX)
            return false;
        count = static_cast<int32_t>(n);
    } catch (...) {
        return false;
    }
    if (colon == std::string::npos)
        return true;
    std::stringstream rest(text.substr(colon + 1));
    std::string item;
    while (std::getline(rest, item, ';')) {
        // Empty items are skipped, so a closing semicolon does no harm.
        if (item.empty())
            continue;
        unsigned offset = 0, length = 0;
        char tail = 0;
        // `tail` catches leftovers: "128,64" converts two fields, "128,64x" three, and only two is
        // accepted.
        if (std::sscanf(item.c_str(), "%u,%u%c", &offset, &length, &tail) != 2 || offset > 0xFFFF || length > 0xFFFF)
            return false;
        entries.push_back({static_cast<uint16_t>(offset), static_cast<uint16_t>(length)});
    }
    return true;
}

// Unfinished bytes stay in `pending_` between calls, so a frame may arrive in pieces and one call
// may complete several frames. `nowUs` must not run backwards, as the difference is unsigned.
std::vector<TEmuDevice::Response> TEmuDevice::Feed(const uint8_t* data, size_t len, uint64_t nowUs) {
    std::vector<Response> out;
    // An empty call leaves `lastByteUs_` alone, so it does not prolong the life of a partial
    // frame.
    if (len == 0)
        return out;
    // The gap is measured between calls: at the default 100 ms, exactly 100000 us still continues
    // the frame and one more drops it.
    if (!pending_.empty() && nowUs - lastByteUs_ > uint64_t(FrameGapMs) * 1000) {
        log_.push_back({nowUs, pending_, std::nullopt, "incomplete frame dropped"});
        pending_.clear();
    }
    lastByteUs_ = nowUs;
    for (size_t i = 0; i < len; ++i) {
        pending_.push_back(data[i]);
        // The first byte tells the full frame length, with 0 standing for 256. A first byte of 1
        // completes a frame by itself, which then fails the checksum.
        size_t expected = pending_[0] == 0 ? 256 : pending_[0];
        if (pending_.size() < expected)
            continue;

        Response resp;
        // The swap hands over the frame and leaves `pending_` empty for the next one in the same
        // data.
        resp.Request.swap(pending_);
        resp.Echo = Faults.Echo;
        RequestLogEntry entry{nowUs, resp.Request, std::nullopt, {}};
        std::optional<std::vector<uint8_t>> reply = Execute(resp.Request, entry.Note);
        if (reply) {
            resp.Reply = *reply;
            entry.Reply = std::move(reply);
        }
        log_.push_back(std::move(entry));
        out.push_back(std::move(resp));
    }
    return out;
}

// The order of the checks matters: damaged, short and silenced frames leave before the count, so
// they use up neither BusyCount nor StopAfter.
std::optional<std::vector<uint8_t>> TEmuDevice::Execute(const std::vector<uint8_t>& frame, std::string& note) {
    if (FrameChecksum(frame.data(), frame.size()) != 0) {
        note = "bad checksum";
        return std::nullopt;
    }
    // The shortest frame holds the length, the address, two bytes not examined here, the command
    // and the checksum.
    if (frame.size() < 6) {
        note = "too short";
        return std::nullopt;
    }
    if (Faults.Silent) {
        note = "silent";
        return std::nullopt;
    }
    ++requestCount_;
    // With StopAfter 2, requests 1 and 2 are handled and the third gets silence. Tested before
    // busy, so a stopped device does not even answer busy.
    if (Faults.StopAfter >= 0 && requestCount_ > static_cast<size_t>(Faults.StopAfter)) {
        note = "stopped";
        return std::nullopt;
    }
    uint8_t address = frame[1];
    uint8_t command = frame[4];
    // A busy request is not carried out. Its reply is sent before the address is looked at and
    // bypasses the two reply faults below.
    if (Faults.BusyCount < 0 || requestCount_ <= static_cast<size_t>(Faults.BusyCount)) {
        note = "busy";
        return Reply(address, BusyStatus, {});
    }

    const uint8_t* payload = frame.data() + 5;
    size_t payloadLen = frame.size() - 6;
    std::optional<std::vector<uint8_t>> reply;
    if (address == BootloaderAddress) {
        reply = Bootloader(command, payload, payloadLen, note);
    } else if (address == LoaderAddress || address == LoaderExAddress) {
        reply = GenericLoader(address, command, payload, payloadLen, note);
    } else if (address == 0 && command == 0) {
        // The address query of a lone device on the line: answer with our own address.
        reply = SealFrame({BootloaderAddress, 1, 0, 0});
    } else {
        note = "no device at this address";
        return std::nullopt;
    }
    if (!reply)
        return reply;
    if (Faults.BadChecksum)
        reply->back() = static_cast<uint8_t>(reply->back() + 1);
    // Half of a reply never includes its checksum: 6 bytes become 3, so with both faults set the
    // altered checksum is cut away.
    if (Faults.CutOff)
        reply->resize(reply->size() / 2);
    return reply;
}

// `status` is normally the command repeated, or BusyStatus. Without data the sealed reply is 6
// bytes long.
std::vector<uint8_t> TEmuDevice::Reply(uint8_t address, uint8_t status, const std::vector<uint8_t>& data) const {
    std::vector<uint8_t> body{address, 1, 0, status};
    body.insert(body.end(), data.begin(), data.end());
    return SealFrame(body);
}

void TEmuDevice::OpenRecord(uint16_t offset, uint16_t length, bool implicit) {
    recordOpen_ = true;
    recordOffset_ = offset;
    recordLength_ = length;
    // Staging starts as a full copy, so bytes inside the record that no write touches keep their
    // value at the commit. Writes staged for an earlier open record are lost here.
    staging_ = settings_;
    RecordEvent e;
    e.What = RecordEvent::Begin;
    e.First = offset;
    e.Second = length;
    e.Implicit = implicit;
    records_.push_back(std::move(e));
}

std::optional<std::vector<uint8_t>> TEmuDevice::Bootloader(uint8_t command, const uint8_t* payload, size_t len,
                                                           std::string& note) {
    switch (command) {
    case cmdIdentify:
        return Reply(BootloaderAddress, command,
                     {DeviceType, static_cast<uint8_t>(VersionWord), static_cast<uint8_t>(VersionWord >> 8)});
    case cmdReadBlock:
        return ReadBlock(payload, len, note);
    case cmdBeginRecord:
        return BeginRecord(payload, len, note);
    case cmdWriteBlock:
        return WriteBlock(payload, len, note);
    case cmdCommitRecord:
        return CommitRecord(payload, len, note);
    case cmdLoadChunk:
        if (!StoreChunk(pageBuffer_, payload, len, note))
            return std::nullopt;
        return Reply(BootloaderAddress, command, {});
    case cmdProgramPage:
        return ProgramPage(payload, len, note);
    case cmdFinish:
        // Set before the fault is considered, so the finish takes effect even when it goes
        // unanswered.
        finished_ = true;
        if (Faults.NoFinishReply) {
            note = "finish not answered";
            return std::nullopt;
        }
        return Reply(BootloaderAddress, command, {});
    default:
        note = "unknown command";
        return std::nullopt;
    }
}

// Reads the committed settings, not the staging copy: writes to an open record stay invisible
// until its commit.
std::optional<std::vector<uint8_t>> TEmuDevice::ReadBlock(const uint8_t* payload, size_t len, std::string& note) {
    if (TooShort(len, 2, note))
        return std::nullopt;
    uint16_t block = Word(payload);
    if (block >= SettingsBlockCount) {
        note = Format("no block %llu", block);
        return std::nullopt;
    }
    auto first = settings_.begin() + block * SettingsBlockSize;
    return Reply(BootloaderAddress, cmdReadBlock, std::vector<uint8_t>(first, first + SettingsBlockSize));
}

std::optional<std::vector<uint8_t>> TEmuDevice::BeginRecord(const uint8_t* payload, size_t len, std::string& note) {
    if (TooShort(len, 4, note))
        return std::nullopt;
    // An abandoned record is only noted; the new one replaces it. Its offset and length are taken
    // unchecked, as the write and the commit keep within the area themselves.
    if (recordOpen_)
        note = "open record abandoned";
    OpenRecord(Word(payload), Word(payload + 2), false);
    return Reply(BootloaderAddress, cmdBeginRecord, {});
}

std::optional<std::vector<uint8_t>> TEmuDevice::WriteBlock(const uint8_t* payload, size_t len, std::string& note) {
    if (TooShort(len, 4, note))
        return std::nullopt;
    uint16_t k = Word(payload);
    uint16_t c = Word(payload + 2);
    std::vector<uint8_t> bytes(payload + 4, payload + len);
    // A wrong count is noted but still acknowledged; the copy below takes the smaller of the two,
    // while the record event keeps all the bytes received.
    if (bytes.size() != c)
        note = Format("count %llu but %llu bytes", c, bytes.size());
    if (!recordOpen_)
        OpenRecord(0, 0, true); // firmware loading rewrites block 0 without opening a record
    RecordEvent e;
    e.What = RecordEvent::Write;
    e.First = k;
    e.Second = c;
    e.Data = bytes;
    records_.push_back(std::move(e));
    // Blocks are counted from the record's start, not from the area's: in a record at 128, block 1
    // begins at 160.
    size_t at = recordOffset_ + SettingsBlockSize * k;
    for (size_t j = 0; j < bytes.size() && j < c; ++j) {
        if (at + j >= SettingsSize) {
            note = "write past the settings area";
            break;
        }
        staging_[at + j] = bytes[j];
    }
    return Reply(BootloaderAddress, cmdWriteBlock, {});
}

// The range copied is the one this request states, not the one from the begin; staged bytes
// outside it never reach the settings. Offset 128 with length 64 copies 128..191.
std::optional<std::vector<uint8_t>> TEmuDevice::CommitRecord(const uint8_t* payload, size_t len, std::string& note) {
    if (TooShort(len, 4, note))
        return std::nullopt;
    uint16_t offset = Word(payload);
    uint16_t length = Word(payload + 2);
    RecordEvent e;
    e.What = RecordEvent::Commit;
    e.First = offset;
    e.Second = length;
    records_.push_back(std::move(e));
    if (!recordOpen_) {
        note = "commit without an open record";
    } else {
        // A begin length of 0 fits any commit length, which is what an implicitly opened record
        // relies on. A mismatch is noted, and the commit goes ahead.
        if (recordOffset_ != offset || (recordLength_ != length && recordLength_ != 0))
            note = "commit differs from its begin";
        // Clamped to the area; with an offset beyond it the loop copies nothing.
        size_t end = std::min<size_t>(size_t(offset) + length, SettingsSize);
        for (size_t i = offset; i < end; ++i)
            settings_[i] = staging_[i];
        recordOpen_ = false;
    }
    return Reply(BootloaderAddress, cmdCommitRecord, {});
}

std::optional<std::vector<uint8_t>> TEmuDevice::ProgramPage(const uint8_t* payload, size_t len, std::string& note) {
    if (TooShort(len, 4, note))
        return std::nullopt;
    uint32_t address = Long(payload);
    ProgramResult r;
    // Attempts are counted over all pages, so a retry takes the next entry: with a single failure
    // listed, the first attempt fails and the repeat succeeds.
    if (programAttempts_ < Faults.ProgramResults.size())
        r = Faults.ProgramResults[programAttempts_];
    ++programAttempts_;
    // The buffer is not cleared either way, so a failed page can be programmed again without
    // resending its chunks, and chunks left out of the next page keep this page's bytes.
    if (r.Succeeded())
        flash_[address] = pageBuffer_;
    else
        note = Format("program attempt failed %llu/%llu", r.Flags, r.Result);
    return Reply(BootloaderAddress, cmdProgramPage, {r.Flags, r.Result});
}

bool TEmuDevice::LoaderAwake(LoaderState& st, uint8_t command, std::string& note) {
    if (st.PoweredOn)
        return true;
    // Compared before counting: with PowerOnAfter 2, two identify requests go unanswered and the
    // next request, whatever its command, switches the loader on for good. With 0 it answers from
    // the start.
    if (st.IdentifySeen >= st.Personality.PowerOnAfter) {
        st.PoweredOn = true;
        return true;
    }
    // Only the host's power-on probes count towards the user switching the device on.
    if (command == cmdIdentify)
        ++st.IdentifySeen;
    note = "switched off";
    return false;
}

std::vector<uint8_t> TEmuDevice::LoaderIdentity(uint8_t address) {
    const LoaderPersonality& p = loaders_[address].Personality;
    uint8_t lo = static_cast<uint8_t>(p.ControllerType), hi = static_cast<uint8_t>(p.ControllerType >> 8);
    // The two loaders order their data differently: type 663 at 240 is sent as 00 97 02, while
    // type 65 at 241 begins 41 00 and has revision 1 in the fifth byte as 1A, before the start
    // bytes.
    if (address == LoaderAddress)
        return Reply(address, cmdIdentify, {0x00, lo, hi});
    // The lower half of the revision byte carries other flags; a host must look at the upper half only.
    std::vector<uint8_t> data{lo, hi, 0x00, 0x00, static_cast<uint8_t>((p.Revision << 4) | 0x0A), 0x00};
    for (uint8_t b : p.StartBytes)
        data.push_back(b);
    return Reply(address, cmdIdentify, data);
}

std::optional<std::vector<uint8_t>> TEmuDevice::GenericLoader(uint8_t address, uint8_t command, const uint8_t* payload,
                                                              size_t len, std::string& note) {
    LoaderState& st = loaders_[address];
    if (!LoaderAwake(st, command, note))
        return std::nullopt;
    size_t pageSize = LoaderPageSize(st.Personality.ControllerType);
    // Sizes the buffer on first use and again when the controller type was changed through Loader
    // to one with another page size; chunks collected so far are then lost.
    if (st.PageBuffer.size() != pageSize)
        st.PageBuffer.assign(pageSize, 0xFF);

    LoaderEvent e;
    e.Address = address;
    switch (command) {
    // Returns directly, so identify requests appear in the request log but not in the loader log.
    case cmdIdentify:
        return LoaderIdentity(address);
    case cmdErase:
        e.What = LoaderEvent::Erase;
        break;
    case cmdLoadChunk:
        if (!StoreChunk(st.PageBuffer, payload, len, note))
            return std::nullopt;
        e.What = LoaderEvent::Chunk;
        // StoreChunk has accepted the payload, so the index and at least one data byte are there.
        e.Value = payload[0];
        e.Bytes.assign(payload + 1, payload + len);
        break;
    case cmdProgramPage:
        if (TooShort(len, 3, note))
            return std::nullopt;
        e.What = LoaderEvent::Page;
        // The address has three bytes, low byte first: 00 01 00 is 256.
        e.Value = Word(payload) | (uint32_t(payload[2]) << 16);
        // A loader's page is kept only in this event, not in `flash_`. It is a copy, so later
        // chunks cannot change it.
        e.Bytes = st.PageBuffer;
        break;
    case cmdFinish:
        e.What = LoaderEvent::End;
        break;
    default:
        note = "unknown command";
        return std::nullopt;
    }
    loaderLog_.push_back(std::move(e));
    return Reply(address, command, {});
}

// A missing reply is written as "-" to keep the fields in place; the note comes last because it
// may contain spaces.
std::string TEmuDevice::FormatLogEntry(const RequestLogEntry& e) {
    std::string line = "request " + std::to_string(e.TimeUs) + " " + ToHex(e.Request, false) + " " +
                       (e.Reply ? ToHex(*e.Reply, false) : std::string("-"));
    if (!e.Note.empty())
        line += " " + e.Note;
    return line;
}

// Pages come out by rising address, as the map orders them; the three logs follow in order of
// arrival.
std::string TEmuDevice::DumpState() const {
    std::ostringstream out;
    out << "kxemu-state 1\n";
    out << "device-type " << unsigned(DeviceType) << "\n";
    out << "version-word " << VersionWord << "\n";
    out << "finished " << (finished_ ? 1 : 0) << "\n";
    for (size_t b = 0; b < SettingsBlockCount; ++b) {
        auto first = settings_.begin() + b * SettingsBlockSize;
        out << "settings " << b << " " << ToHex({first, first + SettingsBlockSize}, false) << "\n";
    }
    for (const auto& [address, page] : flash_)
        out << "flash " << address << " " << ToHex(page, false) << "\n";
    for (const RecordEvent& e : records_) {
        switch (e.What) {
        case RecordEvent::Begin:
            out << "record " << (e.Implicit ? "begin-implicit " : "begin ") << e.First << " " << e.Second << "\n";
            break;
        case RecordEvent::Write:
            // A write can carry no bytes, hence the "-"; loader chunks and pages need none, as
            // they are never empty.
            out << "record write " << e.First << " " << e.Second << " "
                << (e.Data.empty() ? std::string("-") : ToHex(e.Data, false)) << "\n";
            break;
        case RecordEvent::Commit:
            out << "record commit " << e.First << " " << e.Second << "\n";
            break;
        }
    }
    for (const LoaderEvent& e : loaderLog_) {
        out << "loader " << unsigned(e.Address) << " ";
        switch (e.What) {
        case LoaderEvent::Erase:
            out << "erase\n";
            break;
        case LoaderEvent::Chunk:
            out << "chunk " << e.Value << " " << ToHex(e.Bytes, false) << "\n";
            break;
        case LoaderEvent::Page:
            out << "page " << e.Value << " " << ToHex(e.Bytes, false) << "\n";
            break;
        case LoaderEvent::End:
            out << "end\n";
            break;
        }
    }
    for (const RequestLogEntry& e : log_)
        out << FormatLogEntry(e) << "\n";
    return out.str();
}

} // namespace emu
