/*
 * Runs TMIniFile, and the port, password and window-placement code on top of it, against real
 * files in a temporary folder. A typical test writes a starting text, opens an INI object on it,
 * reads or changes values, then compares the raw bytes on disk or opens a second object on the
 * same path. That second look proves that a write reached the file while the first object was
 * still alive. Expected texts are exact, so line ends, key order and letter case count as results
 * too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "link/AccessGate.h"
#include "tests/support/PlacementWindow.h"
#include "tests/support/TempFolder.h"
#include "util/IniFls.h"
#include "util/IniPorts.h"
#include "util/KXError.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps CR LF as it is on disk; text mode on Windows would hide the CR. A file that
// cannot be opened gives an empty string.
std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A new fixture is built for each test, so none sees another's files. The members depend on each
// other in the order of declaration: the folder first, then its path, then the INI's path inside
// it.
struct IniFixture : ::testing::Test {
    kxtest::TempFolder temp{"kx-ini"};
    fs::path dir = temp.Path();
    fs::path path = dir / "kxservice.ini";
    // The unnamed stream closes at the end of the statement, so the text is on disk before an INI
    // object opens it. Earlier content is replaced.
    void Write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
};

// The constructor alone makes the file. Its blank line is why the texts expected from fresh files
// below start with a space and CR LF.
TEST_F(IniFixture, AMissingFileIsCreatedAsOneBlankLine) {
    TMIniFile ini(path.string());
    EXPECT_EQ(Slurp(path), std::string(" \r\n"));
    // Reading changes nothing.
    EXPECT_TRUE(ini.ReadBool("Common", "Auto", true));
    EXPECT_EQ(Slurp(path), std::string(" \r\n"));
}

// The folder and file names are UTF-8 text inside the program on every system (on Windows a user's folder may
// hold letters of no ANSI code page).
TEST_F(IniFixture, NamesOutsideAsciiWork) {
    const std::string folder = "\xd0\x9d\xd0\xb0\xd1\x81\xd1\x82\xd1\x80\xd0\xbe\xd0\xb9\xd0\xba\xd0\xb8"; // Настройки
    // Going through u8string tells the path that the bytes are UTF-8; from a plain string Windows
    // would read them in its ANSI code page.
    const fs::path where = dir / fs::path(std::u8string(folder.begin(), folder.end()));
    fs::create_directory(where);
    const std::u8string file = (where / "kxservice.ini").u8string();
    const std::string text(file.begin(), file.end());
    {
        TMIniFile ini(text);
        ini.WriteInteger("RS232", "Port", 7);
    }
    EXPECT_EQ(TMIniFile(text).ReadInteger("RS232", "Port", 0), 7);
    EXPECT_EQ(Slurp(where / "kxservice.ini"), " \r\n[RS232]\r\nPort=7\r\n");
}

// The forms Windows' profile functions (UTF-16 LE with a mark) and Notepad (UTF-8 with a mark, or without) write:
// each reads the same, and a write leaves the file in the form it was read in, other keys and the password's
// included.
TEST_F(IniFixture, EveryEncodingReadsAlikeAndIsWrittenBackInItsOwnForm) {
    // The port's path mixes characters of one, two, three and four UTF-8 bytes, so each branch of
    // the utf8 helper below runs; the last one is also a surrogate pair in UTF-16.
    const std::u16string before =
        u"[Common]\r\nAuto=0\r\n[RS232]\r\nPort=7\r\n[Ports]\r\ncom40=C:\\Порты\\сорок №😀\r\n";
    const std::u16string after = u"[Common]\r\nAuto=0\r\n[RS232]\r\nPort=9\r\n[Ports]\r\ncom40=C:\\Порты\\сорок №😀\r\n";
    const std::string forty = "C:\\\xd0\x9f\xd0\xbe\xd1\x80\xd1\x82\xd1\x8b\\\xd1\x81\xd0\xbe\xd1\x80\xd0\xbe\xd0\xba "
                              "\xe2\x84\x96\xf0\x9f\x98\x80";
    // Each unit goes out low byte first, after the FF FE mark. The braces append two characters by
    // count, so the zero high byte of an ASCII letter is kept.
    const auto utf16 = [](const std::u16string& text) {
        std::string bytes = "\xff\xfe";
        for (char16_t u : text)
            bytes += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
        return bytes;
    };
    const auto utf8 = [](const std::u16string& text, const std::string& mark) {
        std::string bytes = mark;
        for (size_t i = 0; i < text.size(); ++i) {
            uint32_t c = text[i];
            // A high surrogate takes the next unit with it, which the test's text has to supply.
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80.
            if (c >= 0xD800 && c < 0xDC00)
                c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
            if (c < 0x80)
                bytes += static_cast<char>(c);
            else if (c < 0x800)
                bytes += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
            else if (c < 0x10000)
                bytes += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
            else
                bytes += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        }
        return bytes;
    };
    const struct {
        const char* name;
        std::string file, written;
    } cases[] = {
        {"UTF-16 LE with a mark", utf16(before), utf16(after)},
        {"UTF-8 with a mark", utf8(before, "\xef\xbb\xbf"), utf8(after, "\xef\xbb\xbf")},
        {"UTF-8 without a mark", utf8(before, ""), utf8(after, "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.file);
        TMIniFile ini(path.string());
        EXPECT_FALSE(ini.ReadBool("Common", "Auto", true));
        EXPECT_EQ(ini.ReadInteger("rs232", "Port", 0), 7);
        platform::PortTable table;
        // The returned list holds the keys skipped for their name; empty means that com40 was
        // accepted.
        EXPECT_TRUE(ApplyPortsSection(ini, table).empty());
        EXPECT_EQ(table.Path(40), forty);

        ini.WriteInteger("RS232", "Port", 9);
        EXPECT_EQ(Slurp(path), c.written);
        SetAccessPassword(ini, "Secret42");
        EXPECT_TRUE(VerifyAccessPassword(TMIniFile(path.string()), "Secret42"));
        // Three bytes are enough to hold either mark; in the file without one they are the "[Co"
        // of its first section. The rest is not compared, since the password has added its own
        // entries.
        EXPECT_EQ(Slurp(path).substr(0, 3), c.written.substr(0, 3)) << "the file keeps its form";
        EXPECT_EQ(ini.ReadInteger("RS232", "Port", 0), 9);
        // After the last round this lets the object below create the file anew instead of opening
        // the old one.
        fs::remove(path);
    }
    // A file made here is UTF-8 without a mark.
    TMIniFile fresh(path.string());
    fresh.WriteInteger("RS232", "Port", 7);
    EXPECT_EQ(Slurp(path), " \r\n[RS232]\r\nPort=7\r\n");
}

TEST_F(IniFixture, AFileThatCannotBeCreatedFails) {
    // A regular file stands where the path needs a folder, so creation fails whatever rights the
    // user has.
    std::ofstream(dir / "plain") << "x";
    EXPECT_THROW(TMIniFile((dir / "plain" / "a.ini").string()), KXError);
}

TEST_F(IniFixture, ValuesAndDefaults) {
    Write("[Common]\r\nAuto=0\r\nHex1=0x1F\r\nHex2=$ff\r\nNeg=-12\r\nJunk=12abc\r\nEmpty=\r\nBig=99999999999\r\n"
          "[Other]\nAuto=1\n");
    TMIniFile ini(path.string());
    // The default 5 differs from every number that parses here, so a fallback cannot pass for a
    // value. 12abc is refused whole, not read as 12, and 99999999999, beyond 32 bits, gives the
    // default instead of a clamped number.
    struct Case {
        const char* key;
        int32_t def;
        int32_t expected;
    } cases[] = {
        {"Auto", 5, 0}, {"Hex1", 5, 31}, {"Hex2", 5, 255}, {"Neg", 5, -12},
        {"Junk", 5, 5}, {"Empty", 5, 5}, {"Big", 5, 5},    {"Missing", 5, 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ini.ReadInteger("Common", c.key, c.def), c.expected) << c.key;
    EXPECT_FALSE(ini.ReadBool("common", "AUTO", true)); // names ignore letter case
    EXPECT_TRUE(ini.ReadBool("Other", "Auto", false));  // LF-only lines read too
    EXPECT_TRUE(ini.ReadBool("Common", "Hex1", false)); // any non-zero number is true
    EXPECT_TRUE(ini.ReadBool("Common", "Junk", true));  // not a number: the default
    EXPECT_FALSE(ini.ReadBool("Nowhere", "Auto", false));
}

TEST_F(IniFixture, WritesReachTheFileAtOnceAndKeepTheRest) {
    Write("; kept comment\r\n[RS232]\r\nPort=3\r\nExtra=x\r\n[Ports]\r\nCOM7=/dev/pts/9\r\n");
    TMIniFile writer(path.string());
    // The line is changed in place and takes the caller's spelling, "port", while the header stays
    // [RS232]. The missing section Common is added at the end of the file, and its second key goes
    // below the first.
    writer.WriteInteger("rs232", "port", 7);
    writer.WriteBool("Common", "Auto", false);
    writer.WriteBool("Common", "Other", true);

    TMIniFile reader(path.string());
    EXPECT_EQ(reader.ReadInteger("RS232", "Port", 0), 7);
    EXPECT_EQ(reader.ReadString("RS232", "Extra", ""), "x");
    EXPECT_EQ(reader.ReadString("Ports", "COM7", ""), "/dev/pts/9");
    EXPECT_EQ(reader.ReadString("Common", "Auto", ""), "0");
    EXPECT_EQ(reader.ReadString("Common", "Other", ""), "1");
    EXPECT_EQ(Slurp(path), "; kept comment\r\n[RS232]\r\nport=7\r\nExtra=x\r\n[Ports]\r\nCOM7=/dev/pts/9\r\n"
                           "[Common]\r\nAuto=0\r\nOther=1\r\n");
    EXPECT_EQ(reader.ReadSection("Ports"), std::vector<std::string>{"COM7"});
}

// A section read whole gives what reading its keys one by one gives: a key written twice reads as its first line.
TEST_F(IniFixture, SectionValuesReadAsSingleValuesDo) {
    Write("[A]\r\nx = 1\r\n; note\r\nY=\"two\"\r\nX=3\r\n[B]\r\nx=4\r\n");
    TMIniFile ini(path.string());
    using Values = std::vector<std::pair<std::string, std::string>>;
    // Spaces around the equals sign and the quotes are dropped and the note is skipped. The
    // repeated key keeps its own entry and spelling, but carries the first line's 1, not 3.
    EXPECT_EQ(ini.ReadSectionValues("a"), (Values{{"x", "1"}, {"Y", "two"}, {"X", "1"}}));
    EXPECT_EQ(ini.ReadString("A", "X", ""), "1");
    EXPECT_EQ(ini.ReadSectionValues("B"), (Values{{"x", "4"}}));
    EXPECT_TRUE(ini.ReadSectionValues("C").empty());
}

TEST_F(IniFixture, ARefusedWriteNamesTheFile) {
    // The constructor has to succeed first, so that the error caught below can come only from the
    // write.
    TMIniFile ini(path.string());
    // Replace the file by a folder: no write can succeed, whoever runs the test.
    fs::remove(path);
    // The inner folder keeps the path from being empty, so even removing an empty folder would not
    // make room for a file.
    fs::create_directories(path / "sub");
    try {
        ini.WriteInteger("A", "B", 1);
        FAIL() << "the write was not refused";
    } catch (const KXError& e) {
        EXPECT_EQ(std::string(e.what()), "Не могу записать " + path.string() + ": это папка, а не файл.");
        EXPECT_FALSE(e.SystemReason().empty()); // the reason is kept for the log
    }
}

// The one reading of the "Ports" section, shared by the window and kxctl: only "COMn" keys with n in 1..256
// and a path move an entry of the table.
TEST_F(IniFixture, PortsSectionOverridesOnlyNamedComNumbers) {
    Write(
        "[Ports]\r\nCOM7=/dev/pts/9\r\ncom12 = /dev/serial/by-id/x\r\nCOM03=/dev/three\r\nCOM5=\r\ncom7=/dev/again\r\n"
        "COM007=/dev/zero-padded\r\n8=/dev/bare\r\nCOM40=/dev/forty\r\nCOM257=/dev/beyond\r\nCOM0=/dev/none\r\nCOMx=/"
        "dev/name\r\n"
        "COM+9=/dev/signed\r\n[Other]\r\nCOM1=/dev/elsewhere\r\n");
    // COM5 has a good name but no path, and the second com7 loses to the first: both leave the
    // table alone without being reported. COM03 counts as 3, while COM007 is refused.
    platform::PortTable table;
    // The keys skipped for their name, for kxctl to name them.
    EXPECT_EQ(ApplyPortsSection(TMIniFile(path.string()), table),
              (std::vector<std::string>{"COM007", "8", "COM257", "COM0", "COMx", "COM+9"}));
    const platform::PortTable defaults;
    EXPECT_EQ(table.Path(7), "/dev/pts/9");
    EXPECT_EQ(table.Path(12), "/dev/serial/by-id/x");
    EXPECT_EQ(table.Path(3), "/dev/three");
    EXPECT_EQ(table.Path(40), "/dev/forty");
    // Port 1 is named only in another section, 5 has no path, 8 lacks the prefix, 9 has a sign and
    // 32 is not mentioned. Comparing with an untouched table avoids fixing the default paths here.
    for (int n : {1, 5, 8, 9, 32})
        EXPECT_EQ(table.Path(n), defaults.Path(n)) << "COM" << n;
}

// Three kinds of answer: 1 to 256 is a port, 0 is a number that names no port, such as COM257 or
// COM007, and -1 is text to be taken as something else, such as a path. A bare 7 is accepted here,
// though the Ports section skips a bare 8.
TEST(PortNumberOf, NamesANumberOrAPath) {
    const struct {
        const char* text;
        int number;
    } cases[] = {
        {"7", 7},      {"COM7", 7}, {"com32", 32}, {"com40", 40}, {"COM256", 256}, {"Com01", 1},         {"COM257", 0},
        {"0", 0},      {"COM0", 0}, {"100", 100},  {"1000", 0},   {"COM007", 0},   {"/dev/ttyUSB0", -1}, {"COM", -1},
        {"COM+1", -1}, {"", -1},    {"x7", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(PortNumberOf(c.text), c.number) << c.text;
}

// The INI holds the access password's salt and hash and may sit in a folder others can write to: a write must
// neither follow a planted link nor widen the file's permissions, and an INI that is a link stays one.
TEST_F(IniFixture, WritesFollowNoPlantedLinkAndKeepLinksAndPermissions) {
    const fs::path victim = dir / "victim";
    std::ofstream(victim) << "untouched";
    Write("[A]\r\nB=1\r\n");
    std::error_code noLinks;
    // A write that used this name for its temporary file would go through the link and overwrite
    // the victim.
    fs::create_symlink(victim, dir / "kxservice.ini.tmp", noLinks);
    if (noLinks == std::errc::function_not_supported)
        GTEST_SKIP() << "not applicable where the C++ library makes no symbolic links (MinGW on Windows): links "
                        "and POSIX permission bits are a POSIX matter";
    ASSERT_FALSE(noLinks) << noLinks.message();

    // Owner-only rights are narrower than a new file usually gets, so a write that swaps in a new
    // file without copying them shows up below.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    TMIniFile(path.string()).WriteInteger("A", "B", 2);
    EXPECT_EQ(Slurp(victim), "untouched");
    EXPECT_TRUE(fs::is_symlink(dir / "kxservice.ini.tmp"));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    const fs::path real = dir / "real.ini";
    fs::rename(path, real);
    // The INI's name is now a link to real.ini. Replacing the link itself would leave a plain file
    // here and the old 2 in real.ini.
    fs::create_symlink(real, path);
    TMIniFile(path.string()).WriteInteger("A", "B", 3);
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(TMIniFile(real.string()).ReadInteger("A", "B", 0), 3);
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Searching backwards from position 0 matches only at the start of the name, so this finds
    // temporary files named after the link's target.
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().rfind(".real.ini.", 0), std::string::npos) << "left behind";
}

TEST_F(IniFixture, FormPlacement) {
    struct Case {
        const char* name;
        std::string section;
        bool resizable;
        // The numbers expected after reading. Where the section gives no usable key, the window
        // keeps what it started with: 10, 20, 300 and 200.
        int state, left, top, width, height;
    } cases[] = {
        {"maximised: nothing else is read", "State=2\r\nLeft=500\r\nWidth=50", true, 2, 10, 20, 300, 200},
        {"negative position clamps to 0", "State=0\r\nLeft=-50\r\nTop=-1", true, 0, 0, 0, 300, 200},
        {"negative size becomes 100", "Width=-1\r\nHeight=-7", true, 0, 10, 20, 100, 100},
        {"fixed border ignores the size", "Left=5\r\nWidth=640\r\nHeight=480", false, 0, 5, 20, 300, 200},
        {"minimised", "State=1\r\nLeft=4000\r\nTop=3000", false, 1, 4000, 3000, 300, 200},
    };
    for (const auto& c : cases) {
        // The whole file is replaced, so no key of the previous case remains.
        Write("[MainWindow]\r\n" + c.section + "\r\n");
        TMIniFile ini(path.string());
        kxtest::PlacementWindow w;
        w.resizable = c.resizable;
        ini.ReadFormPlacement("MainWindow", w);
        EXPECT_EQ(w.state, c.state) << c.name;
        EXPECT_EQ(w.left, c.left) << c.name;
        EXPECT_EQ(w.top, c.top) << c.name;
        EXPECT_EQ(w.width, c.width) << c.name;
        EXPECT_EQ(w.height, c.height) << c.name;
    }

    fs::remove(path);
    TMIniFile ini(path.string());
    kxtest::PlacementWindow w;
    // Writing stores the position and size of a maximised window too, although reading State=2
    // leaves them unused.
    w.state = IPlacementWindow::Maximized;
    ini.WriteFormPlacement("MainWindow", w);
    EXPECT_EQ(Slurp(path), " \r\n[MainWindow]\r\nState=2\r\nLeft=10\r\nTop=20\r\nWidth=300\r\nHeight=200\r\n");
}

} // namespace
