// The bounded reader of the files the tool is handed, and the INI store shared by several writers at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "link/AccessGate.h"
#include "platform/FileGuard.h"
#include "tests/support/TempFolder.h"
#include "util/FileIO.h"
#include "util/IniFls.h"
#include "util/KXError.h"

namespace fs = std::filesystem;

namespace {

void WriteSize(const std::string& path, uint64_t size) {
    std::ofstream(Utf8Path(path), std::ios::binary) << std::string(static_cast<size_t>(size), 'k');
}

std::string RefusalOf(const std::string& path, FileKind kind) {
    try {
        ReadWholeFile(path, kind);
    } catch (const KXError& e) {
        EXPECT_EQ(e.Kind(), ErrorKind::InputFile) << e.what();
        return e.what();
    }
    return "(read)";
}

} // namespace

// Each kind's bound: a file of exactly the bound is read whole, one byte more is refused by its size.
TEST(BoundedRead, EachKindReadsUpToItsBoundAndRefusesOneByteMore) {
    kxtest::TempFolder dir;
    const struct {
        FileKind kind;
        uint64_t bound;
    } kinds[] = {{FileKind::Settings, 4096},
                 {FileKind::Firmware, 16u << 20},
                 {FileKind::Loader, 16u << 20},
                 {FileKind::Ini, 1u << 20}};
    for (const auto& k : kinds) {
        EXPECT_EQ(MaxFileBytes(k.kind), k.bound);
        const std::string path = dir / "file";
        WriteSize(path, k.bound);
        EXPECT_EQ(ReadWholeFile(path, k.kind).size(), k.bound);
        WriteSize(path, k.bound + 1);
        EXPECT_EQ(RefusalOf(path, k.kind), "файл " + path + " слишком велик: " + std::to_string(k.bound + 1) +
                                               " байт, не больше " + std::to_string(k.bound));
    }
}

TEST(BoundedRead, AFolderAndAMissingFileAreNamed) {
    kxtest::TempFolder dir;
    EXPECT_EQ(RefusalOf(dir.String(), FileKind::Loader), dir.String() + ": это папка, а не файл.");
    const std::string missing = dir / "missing.kest";
    EXPECT_EQ(RefusalOf(missing, FileKind::Settings).rfind(missing + ": ", 0), 0u);
    std::vector<uint8_t> bytes{1};
    EXPECT_FALSE(ReadFileIfExists(missing, FileKind::Settings, bytes));
    EXPECT_TRUE(bytes.empty());
}

// Writers of one INI, each with an object of its own as two programs would have: every key of both survives, and
// the password's three keys always come from one of them.
TEST(SharedIni, TwoWritersKeepEveryKeyAndThePasswordWhole) {
    kxtest::TempFolder dir;
    const std::string path = dir / "kxservice.ini";
    constexpr int Rounds = 100;
    auto writer = [&path](const std::string& name, const std::string& password) {
        TMIniFile ini(path);
        for (int i = 0; i < Rounds; ++i) {
            ini.WriteInteger(name, "Key" + std::to_string(i), i);
            if (i % 50 == 0)
                SetAccessPassword(ini, password);
        }
    };
    std::thread first(writer, "First", "one1");
    std::thread second(writer, "Second", "two2");
    first.join();
    second.join();
    const TMIniFile ini(path);
    for (const char* name : {"First", "Second"})
        for (int i = 0; i < Rounds; ++i)
            EXPECT_EQ(ini.ReadInteger(name, "Key" + std::to_string(i), -1), i) << name << " " << i;
    EXPECT_TRUE(VerifyAccessPassword(ini, "one1") || VerifyAccessPassword(ini, "two2"));
}

TEST(SharedIni, AnUpdateWritesItsKeysTogetherAndNothingWhenItThrows) {
    kxtest::TempFolder dir;
    const std::string path = dir / "kxservice.ini";
    TMIniFile ini(path);
    ini.Update([&] {
        ini.WriteInteger("A", "X", 1);
        ini.WriteInteger("A", "Y", 2);
        EXPECT_FALSE(ini.ValueExists("A", "X")); // pending until the update ends
    });
    EXPECT_EQ(ini.ReadInteger("A", "X", 0) + ini.ReadInteger("A", "Y", 0), 3);
    EXPECT_THROW(ini.Update([&] {
        ini.WriteInteger("A", "X", 7);
        throw KXError("stop");
    }),
                 KXError);
    EXPECT_EQ(ini.ReadInteger("A", "X", 0), 1);
}

// An INI too large to be one is refused when opened, and one that grew too large meanwhile is not rewritten from
// the nothing a refused read gives: the refusal says why, in Russian.
TEST(SharedIni, AFileTooLargeIsRefusedAndLeftAsItIs) {
    kxtest::TempFolder dir;
    const std::string path = dir / "kxservice.ini";
    const uint64_t tooLarge = MaxFileBytes(FileKind::Ini) + 1;
    TMIniFile ini(path);
    WriteSize(path, tooLarge);
    EXPECT_THROW(TMIniFile{path}, KXError);
    try {
        ini.WriteInteger("A", "B", 2);
        FAIL() << "a write over a file too large for an INI was not refused";
    } catch (const KXError& e) {
        EXPECT_EQ(std::string(e.what()), "Не могу записать " + path + ": файл " + path +
                                             " слишком велик: " + std::to_string(tooLarge) + " байт, не больше " +
                                             std::to_string(MaxFileBytes(FileKind::Ini)));
    }
    EXPECT_EQ(fs::file_size(Utf8Path(path)), tooLarge);
}
