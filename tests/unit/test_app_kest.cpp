/*
 * Checks how settings files are scrambled, named, matched against the device's record table and
 * written to disk. The parts that need no disk come first: a hash pins KeyTable, and small
 * builders turn a Table into the file image and device table that PlanRestore takes, its plan
 * being compared as text. The later tests work on real files in a temporary folder and look at the
 * bytes, the names left behind and the kind of error. There Pattern makes contents that follow
 * from one seed, which shows whether a file is whole and which write it came from.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>
#include <sys/wait.h>
#include <cstring>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/KestFile.h"
#include "tests/support/TempFolder.h"
#include "util/FileIO.h"
#include "util/KXError.h"

namespace {

// A plain SHA-256 (FIPS 180-4), enough to pin the key table without a crypto library.
std::string Sha256Hex(const uint8_t* data, size_t len) {
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // Padding fills the message to whole 64-byte blocks: a 0x80 byte, zeros up to 56 modulo 64,
    // then the length in bits as 8 big-endian bytes. For "abc" that is 3 + 1 + 52 + 8 = 64, one
    // block.
    std::vector<uint8_t> msg(data, data + len);
    msg.push_back(0x80);
    while (msg.size() % 64 != 56)
        msg.push_back(0);
    for (int i = 7; i >= 0; --i)
        msg.push_back(static_cast<uint8_t>((uint64_t(len) * 8) >> (8 * i)));
    // n must be 1 to 31, since a shift by 32 is undefined for a 32-bit value; the calls below use
    // 2 to 25.
    auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    for (size_t block = 0; block < msg.size(); block += 64) {
        uint32_t w[64];
        // Words are big-endian. The bytes are widened to uint32_t before the shift, because a byte
        // of 0x80 or more shifted by 24 would not fit a signed int.
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(msg[block + 4 * i]) << 24 | uint32_t(msg[block + 4 * i + 1]) << 16 |
                   uint32_t(msg[block + 4 * i + 2]) << 8 | msg[block + 4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The order matters: each variable is handed on before it is overwritten, so e takes
            // the old d and only then does d take c.
            hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    }
    // Eight groups of 8 digits and a final zero byte. Each snprintf ends its group with a zero
    // that the next group overwrites.
    char out[65];
    for (int i = 0; i < 8; ++i)
        std::snprintf(out + 8 * i, 9, "%08x", h[i]);
    return out;
}

// The first check is an ASSERT, so a broken hash function stops the test before it can pass for a
// changed table.
TEST(KeyTable, IsPinned) {
    // The hash itself first, on the standard's example.
    ASSERT_EQ(Sha256Hex(reinterpret_cast<const uint8_t*>("abc"), 3),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A changed table would make every saved settings file unreadable.
    EXPECT_EQ(Sha256Hex(KeyTable.data(), KeyTable.size()),
              "3c294fb6602bd6193c56dea186fea6966d74bdf2e8f7293e0579ae8d1a904eb4");
}

TEST(KeyTable, ScrambleIsItsOwnInverse) {
    std::vector<uint8_t> image(SettingsImageSize);
    // i * 31 alone repeats every 256 bytes; adding i >> 8 makes the blocks differ, so a key
    // position off by 256 would not go unnoticed.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    std::vector<uint8_t> file = Scramble(image);
    ASSERT_EQ(file.size(), image.size());
    EXPECT_NE(file, image);
    EXPECT_EQ(Scramble(file), image);
    // Byte i is combined with key byte i, nothing else.
    for (size_t i : {size_t{0}, size_t{1}, size_t{4063}})
        EXPECT_EQ(file[i], image[i] ^ KeyTable[i]) << i;
    // Zeros XORed with the key give the key itself, which also shows that the table is exactly
    // 4096 bytes long and that this is still an accepted size.
    EXPECT_EQ(Scramble(std::vector<uint8_t>(4096, 0)), std::vector<uint8_t>(KeyTable.begin(), KeyTable.end()));
}

TEST(KeyTable, MoreThanTheTableCoversIsRefused) {
    try {
        Scramble(std::vector<uint8_t>(4097));
        FAIL();
    } catch (const KXError& e) {
        EXPECT_EQ(e.Kind(), ErrorKind::InputFile);
    }
}

TEST(SettingsFile, NameFollowsTheMinute) {
    const struct {
        int year, month, day, hour, minute, second;
        const char* name;
    } cases[] = {
        {2013, 4, 18, 9, 5, 59, "2013_04_18_09_05.kest"},
        {2014, 1, 1, 0, 0, 0, "2014_01_01_00_00.kest"},
        {2025, 12, 31, 23, 59, 30, "2025_12_31_23_59.kest"},
    };
    // tm counts years from 1900 and months from 0. The seconds do not reach the name, so two files
    // of the same minute would share it.
    for (const auto& c : cases) {
        std::tm t{};
        t.tm_year = c.year - 1900;
        t.tm_mon = c.month - 1;
        t.tm_mday = c.day;
        t.tm_hour = c.hour;
        t.tm_min = c.minute;
        t.tm_sec = c.second;
        EXPECT_EQ(SettingsFileName(t), c.name);
    }
    std::tm t{};
    t.tm_year = 2013 - 1900;
    t.tm_mon = 3;
    t.tm_mday = 18;
    t.tm_hour = 9;
    t.tm_min = 5;
    // The number tells apart files of one minute: 1 adds nothing, and from 2 on it is appended
    // without padding.
    EXPECT_EQ(SettingsFileName(t, 1), "2013_04_18_09_05.kest");
    EXPECT_EQ(SettingsFileName(t, 2), "2013_04_18_09_05_2.kest");
    EXPECT_EQ(SettingsFileName(t, 12), "2013_04_18_09_05_12.kest");
}

// A record table: the count, then offset and length per entry.
struct Table {
    // Kept apart from entries so that a test can announce more or fewer records than it stores, or
    // a negative count.
    int32_t count;
    std::vector<FatEntry> entries;
};

// Writes little-endian: the 4-byte count at 0, then for record r its offset at 4r and its length
// at 4r + 2, so record 1 takes bytes 4 to 7. at() throws if the table does not fit into bytes.
void PutTable(std::vector<uint8_t>& bytes, const Table& t) {
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            bytes.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
    };
    put(0, static_cast<uint32_t>(t.count), 4);
    for (size_t r = 1; r <= t.entries.size(); ++r) {
        put(4 * r, t.entries[r - 1].Offset, 2);
        put(4 * r + 2, t.entries[r - 1].Length, 2);
    }
}

// The counting bytes go in first and the table over them, so entries that are announced but not
// given hold leftover pattern, not zeros.
std::vector<uint8_t> ImageWith(const Table& t, size_t size = SettingsImageSize) {
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>(i);
    PutTable(image, t);
    return image;
}

std::vector<uint8_t> DeviceFatWith(const Table& t) {
    std::vector<uint8_t> fat(DeviceFatSize);
    PutTable(fat, t);
    return fat;
}

// Writes a plan as one string, so a failed comparison shows all of its fields at once. Do is the
// place in the device, M the announced length, src the place in the file image and L the number of
// bytes.
std::string Describe(const std::vector<RecordWrite>& plan) {
    std::string text;
    for (const auto& w : plan)
        text += "r" + std::to_string(w.Record) + " Do=" + std::to_string(w.DeviceOffset) +
                " M=" + std::to_string(w.AnnouncedLength) + " src=" + std::to_string(w.SourceOffset) +
                " L=" + std::to_string(w.Length) + ";";
    return text;
}

TEST(RestorePlan, RecordsAreMatchedByNumber) {
    auto same = [](int n) {
        std::vector<FatEntry> e;
        for (int r = 0; r < n; ++r)
            e.push_back({static_cast<uint16_t>(128 + 64 * r), 36});
        return e;
    };
    // For a record of length Fl in the file and Dl in the device, M = Dl - 4, L = min(Fl, Dl) - 4
    // and src = file offset - 32. With Fl 20 at 200 and Dl 28 this gives M = 24, L = 16 and src =
    // 168. The smaller of the two counts decides how many records are planned, so zero or less
    // gives an empty plan, while a record with L = 0 still stays in it.
    const struct {
        const char* name;
        Table file;
        Table device;
        const char* plan;
    } cases[] = {
        {"file 7, device 5: the file's 6 and 7 are ignored",
         {7, same(7)},
         {5, same(5)},
         "r1 Do=128 M=32 src=96 L=32;r2 Do=192 M=32 src=160 L=32;r3 Do=256 M=32 src=224 L=32;"
         "r4 Do=320 M=32 src=288 L=32;r5 Do=384 M=32 src=352 L=32;"},
        {"file 3, device 5: the device's 4 and 5 get nothing",
         {3, same(3)},
         {5, same(5)},
         "r1 Do=128 M=32 src=96 L=32;r2 Do=192 M=32 src=160 L=32;r3 Do=256 M=32 src=224 L=32;"},
        {"Fl 20, Dl 28", {1, {{200, 20}}}, {1, {{300, 28}}}, "r1 Do=300 M=24 src=168 L=16;"},
        {"Fl 100, Dl 36", {1, {{200, 100}}}, {1, {{300, 36}}}, "r1 Do=300 M=32 src=168 L=32;"},
        {"L = 64", {1, {{200, 68}}}, {1, {{300, 68}}}, "r1 Do=300 M=64 src=168 L=64;"},
        {"L = 70", {1, {{200, 74}}}, {1, {{300, 80}}}, "r1 Do=300 M=76 src=168 L=70;"},
        {"L = 0", {1, {{200, 4}}}, {1, {{300, 40}}}, "r1 Do=300 M=36 src=168 L=0;"},
        {"file count 0", {0, same(3)}, {3, same(3)}, ""},
        {"device count -1", {3, same(3)}, {-1, same(3)}, ""},
        {"file count very negative", {INT32_MIN, same(3)}, {3, same(3)}, ""},
        {"23 records, the most the device table holds", {23, same(23)}, {30, same(23)}, nullptr},
        {"unused entries are not looked at",
         {2, {{200, 20}, {300, 24}, {0, 0}}},
         {2, {{400, 20}, {500, 24}, {0, 1}}},
         "r1 Do=400 M=16 src=168 L=16;r2 Do=500 M=20 src=268 L=20;"},
        {"a device record ending exactly at the settings area's end",
         {1, {{200, 40}}},
         {1, {{4096 - 40, 40}}},
         "r1 Do=4056 M=36 src=168 L=36;"},
        {"a record ending exactly at the file's end",
         {1, {{32 + 4064 - 40, 40}}},
         {1, {{300, 40}}},
         "r1 Do=300 M=36 src=4024 L=36;"},
    };
    for (const auto& c : cases) {
        // A null plan means that only the number of records is checked. In that case the device
        // announces 30, which is accepted because the file's 23 is the smaller count.
        std::vector<RecordWrite> plan = PlanRestore(ImageWith(c.file), DeviceFatWith(c.device));
        if (c.plan)
            EXPECT_EQ(Describe(plan), c.plan) << c.name;
        else
            EXPECT_EQ(plan.size(), 23u) << c.name;
    }
}

TEST(RestorePlan, FilesThatWouldMisleadTheDeviceAreRefused) {
    // Each case breaks one rule by a little. An entry at 4086 of length 20 starts at 4054 in the
    // image and ends at 4074, past 4064; one at 31 would start at -1. Two records need 4 + 2 * 4 =
    // 12 bytes of table, but the file has 10. A device entry at 65530 ends at 65550, which cut to
    // 16 bits is 14 and would seem to fit. The 3-byte image is built directly because ImageWith
    // could not place its 4-byte count.
    const struct {
        const char* name;
        std::vector<uint8_t> image;
        Table device;
        const char* reason;
    } cases[] = {
        {"longer than the key table", ImageWith({1, {{200, 20}}}, 4097), {1, {{300, 20}}}, "длиннее 4096 байт"},
        {"shorter than its count", std::vector<uint8_t>(3, 1), {1, {{300, 20}}}, "короче 4 байт"},
        {"more than 23 records", ImageWith({24, {}}), {24, {}}, "больше 23"},
        {"file entry shorter than 4",
         ImageWith({2, {{200, 20}, {300, 3}}}),
         {2, {{300, 20}, {400, 20}}},
         "запись 2 короче 4 байт"},
        {"file entry before block 1", ImageWith({1, {{31, 20}}}), {1, {{300, 20}}}, "запись 1 начинается"},
        {"file entry past the end",
         ImageWith({1, {{32 + 4064 - 10, 20}}}),
         {1, {{300, 20}}},
         "запись 1 выходит за конец файла"},
        {"file entry past the end of a short file",
         ImageWith({1, {{100, 20}}}, 80),
         {1, {{300, 20}}},
         "запись 1 выходит за конец файла"},
        {"table past the end of the file",
         ImageWith({2, {{32, 4}}}, 10),
         {2, {{300, 20}, {400, 20}}},
         "таблица записей выходит за конец файла"},
        {"device entry past the settings area",
         ImageWith({1, {{200, 20}}}),
         {1, {{4096 - 16, 20}}},
         "Таблица записей МК повреждена: запись 1 выходит за область настроек"},
        {"device entry wrapping around the 16-bit offset",
         ImageWith({2, {{200, 20}, {300, 20}}}),
         {2, {{300, 20}, {65530, 20}}},
         "Таблица записей МК повреждена: запись 2 выходит за область настроек"},
        {"device entry shorter than 4",
         ImageWith({2, {{200, 20}, {300, 20}}}),
         {2, {{300, 20}, {400, 2}}},
         "Таблица записей МК повреждена: запись 2 короче 4 байт"},
    };
    for (const auto& c : cases) {
        try {
            PlanRestore(c.image, DeviceFatWith(c.device));
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const KXError& e) {
            // A damaged table is the device's fault, not the file's.
            const bool deviceFault = std::string(e.what()).rfind("Таблица записей МК", 0) == 0;
            // Finding the text at position 0 means the message starts with it, and such a message
            // must come with kind Link.
            EXPECT_EQ(e.Kind(), deviceFault ? ErrorKind::Link : ErrorKind::InputFile) << c.name;
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

TEST(RestorePlan, FileSizeIsCheckedOnItsOwn) {
    // Both limits are inclusive: 4 bytes hold just the record count, and 4096 is as far as the key
    // table reaches.
    EXPECT_NO_THROW(CheckSettingsFileSize(4));
    EXPECT_NO_THROW(CheckSettingsFileSize(4096));
    EXPECT_THROW(CheckSettingsFileSize(3), KXError);
    EXPECT_THROW(CheckSettingsFileSize(4097), KXError);
}

// The first byte is the seed and the rest count up from it, wrapping at 256, so different seeds
// give files that differ in each byte.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i);
    return bytes;
}

TEST(AtomicWrite, CreatesAndReplaces) {
    kxtest::TempFolder folder{"kx_app"};
    const std::string target = folder.String() + "/a.kest";
    WriteFileAtomically(target, Pattern(4064, 1));
    EXPECT_EQ(ReadWholeFile(target, FileKind::Settings), Pattern(4064, 1));
    // The second content is shorter, so a file overwritten in place without being cut would keep a
    // tail of the first.
    WriteFileAtomically(target, Pattern(100, 9));
    EXPECT_EQ(ReadWholeFile(target, FileKind::Settings), Pattern(100, 9));
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"a.kest"});
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once. The file must
    // get the rights of any newly created file; one left at mkstemp's 0600 would fail under the
    // usual mask of 022.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(AtomicWrite, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    kxtest::TempFolder folder{"kx_app"};
    const std::string target = folder.String() + "/old.kest";
    WriteFileAtomically(target, Pattern(50, 3));

    // A file-size limit makes the write itself fail, also for root.
    struct sigaction ignore {
    }, previous{};
    // By default SIGXFSZ kills the process when a write passes the limit; once it is ignored, the
    // write fails with EFBIG instead.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // 1000 lies between the 50 bytes already stored and the 4064 to be written. Only the soft
    // limit is lowered, so it can be raised again without privileges.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    // Starts as a kind other than the expected System, so the check below also fails if nothing is
    // thrown.
    ErrorKind kind = ErrorKind::Link;
    try {
        WriteFileAtomically(target, Pattern(4064, 7));
    } catch (const KXError& e) {
        error = e.what();
        kind = e.Kind();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    // The checks wait until the limit and the signal are restored, since the limit applies to
    // whatever file the process writes, test reports included.
    EXPECT_EQ(kind, ErrorKind::System);
    EXPECT_NE(error.find(target), std::string::npos) << error;
    EXPECT_NE(error.find(std::strerror(EFBIG)), std::string::npos) << error;
    EXPECT_EQ(ReadWholeFile(target, FileKind::Settings), Pattern(50, 3));
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"old.kest"});
}

TEST(AtomicWrite, UnwritablePlacesFailWithTheSystemsMessage) {
    kxtest::TempFolder folder{"kx_app"};
    const std::string plainFile = folder.String() + "/plain";
    WriteFileAtomically(plainFile, Pattern(10, 0));
    ASSERT_EQ(::mkdir((folder.String() + "/taken.kest").c_str(), 0777), 0);
    const struct {
        std::string target;
        std::string error;
    } cases[] = {
        {plainFile + "/x.kest", std::strerror(ENOTDIR)},            // the folder is a regular file
        {folder.String() + "/taken.kest", "это папка, а не файл."}, // the name belongs to a folder
    };
    for (const auto& c : cases) {
        try {
            WriteFileAtomically(c.target, Pattern(4064, 5));
            ADD_FAILURE() << c.target;
        } catch (const KXError& e) {
            EXPECT_EQ(e.Kind(), ErrorKind::System);
            EXPECT_NE(std::string(e.what()).find(c.target), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    // The refused writes must change neither the regular file nor the list of names, so no
    // temporary may stay behind.
    EXPECT_EQ(ReadWholeFile(plainFile, FileKind::Settings), Pattern(10, 0));
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"plain", "taken.kest"}));
}

// Writers racing for the names of one minute, in threads and in processes: every file is kept, each under a
// name of its own, whole, and no temporary is left.
TEST(NewSettingsFile, RacingWritersEachGetANameOfTheirOwn) {
    kxtest::TempFolder folder{"kx_race"};
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mday = 1;
    // 3 * 4 * 5 = 60 files, so the seeds below run from 0 to 59 and each fits into one byte
    // without repeating; the last is (2 * 4 + 3) * 5 + 4 = 59.
    constexpr int Processes = 3, Threads = 4, Files = 5;
    std::vector<pid_t> children;
    for (int p = 0; p < Processes; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Threads are started only after the fork, because a forked child gets just the thread
            // that called fork.
            std::vector<std::thread> threads;
            std::atomic<int> written{0};
            for (int i = 0; i < Threads; ++i)
                threads.emplace_back([&, i] {
                    // i is captured by value because the starting loop goes on changing it. An
                    // exception that left the thread would end the process, so a failed write is
                    // swallowed and shows up as a missing count in written.
                    for (int f = 0; f < Files; ++f) {
                        try {
                            WriteNewSettingsFile(folder.String(), t,
                                                 Pattern(4064, static_cast<uint8_t>((p * Threads + i) * Files + f)));
                            ++written;
                        } catch (...) {
                        }
                    }
                });
            for (std::thread& th : threads)
                th.join();
            ::_exit(written == Threads * Files ? 0 : 1);
        }
        children.push_back(pid);
    }
    // The folder may be listed only once all children have ended; until then files could be
    // missing or temporaries still present.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::vector<std::string> names = folder.Names();
    ASSERT_EQ(names.size(), static_cast<size_t>(Processes * Threads * Files));
    std::set<uint8_t> seeds;
    for (const std::string& name : names) {
        ASSERT_EQ(name.rfind("2026_01_01_00_00", 0), 0u) << name;
        const std::vector<uint8_t> bytes = ReadWholeFile(folder / name, FileKind::Settings);
        // The size is checked first, so bytes[0] exists. The content must then follow from that
        // first byte, and a mix of two writers' data would not.
        ASSERT_EQ(bytes.size(), 4064u) << name;
        EXPECT_EQ(bytes, Pattern(4064, bytes[0])) << name;
        seeds.insert(bytes[0]);
    }
    EXPECT_EQ(seeds.size(), names.size()); // no writer's file was replaced by another's
}

} // namespace
