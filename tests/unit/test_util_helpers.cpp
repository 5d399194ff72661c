/*
 * Compares small text and process helpers with exact expected results: padded numbers, timestamps,
 * hex in both directions, digests and failure texts. Two tests change state of the whole process,
 * the current folder and the numeric locale, so they save the old value first and put it back for
 * later tests.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "platform/Process.h"
#include "util/Hex.h"
#include "util/ProcHelpers.h"
#include "util/UserIO.h"

TEST(ProcHelpers, TwoDigits) {
    EXPECT_EQ(TwoDigits(0), "00");
    EXPECT_EQ(TwoDigits(7), "07");
    EXPECT_EQ(TwoDigits(12), "12");
    // Two digits is a minimum width: a longer number is not cut.
    EXPECT_EQ(TwoDigits(123), "123");
}

TEST(ProcHelpers, TimestampTextDropsTheSeconds) {
    std::tm t{};
    t.tm_year = 2013 - 1900;
    // tm_mon counts from 0, so 3 prints as 04.
    t.tm_mon = 3;
    t.tm_mday = 18;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 59;
    EXPECT_EQ(TimestampText(t), "2013.04.18 09:05");
    std::tm midnight{};
    midnight.tm_year = 2014 - 1900;
    midnight.tm_mday = 1;
    EXPECT_EQ(TimestampText(midnight), "2014.01.01 00:00");
}

TEST(Hex, BytesAndBack) {
    const std::vector<uint8_t> bytes{0x00, 0x0F, 0xA5, 0xFF, 0x10};
    EXPECT_EQ(HexBytes(bytes), "000fa5ff10");
    EXPECT_EQ(HexBytes(bytes, HexCase::Upper), "000FA5FF10");
    EXPECT_EQ(HexBytes(std::vector<uint8_t>{}), "");
    EXPECT_EQ(HexText(255, 4), "0x00FF");
    EXPECT_EQ(HexText(0x1D001000, 4), "0x1D001000");

    struct Case {
        const char* text;
        bool parses;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"000fa5ff10", true, bytes}, {"000FA5Ff10", true, bytes}, {"", true, {}}, {"0", false, {}},
        {"0g", false, {}},           {"00 1", false, {}},
    };
    for (const auto& c : cases) {
        // The leftover byte shows that parsing replaces old content: for "" the result has to be
        // empty, not 42.
        std::vector<uint8_t> parsed{0x42};
        EXPECT_EQ(ParseHexBytes(c.text, parsed), c.parses) << c.text;
        if (c.parses) {
            EXPECT_EQ(parsed, c.bytes) << c.text;
        }
    }
}

// The standard's examples (FIPS 180-2), on the system's own implementation.
TEST(Hex, Sha256OfKnownTexts) {
    auto sha = [](const std::string& text) {
        return Sha256Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    EXPECT_EQ(sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 letters, the 0x80 byte and the eight-byte length make 65 bytes, so the padding spills
    // into a second 64-byte block.
    EXPECT_EQ(sha("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(Sha256Hex(std::vector<uint8_t>(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(ProcHelpers, ChangeToExeFolderEntersTheExecutablesFolder) {
    const auto before = std::filesystem::current_path();
    ChangeToExeFolder();
    const std::string exe = platform::ExecutablePath();
    EXPECT_EQ(std::filesystem::current_path().string(), exe.substr(0, exe.find_last_of("/\\")));
    // A trailing slash is right only when the folder is the root itself.
    EXPECT_EQ(ExeFolder().back() == '/', ExeFolder() == "/");
    std::filesystem::current_path(before);
}

TEST(ProcHelpers, UseDecimalPointMakesTheDecimalSeparatorAPoint) {
    // A null name only queries the locale; the text is copied because a later setlocale may
    // overwrite it.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    const char* commaLocales[] = {"ru_RU.UTF-8", "ru_RU.utf8", "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"};
    bool comma = false;
    for (const char* name : commaLocales)
        if (std::setlocale(LC_NUMERIC, name) && std::string(std::localeconv()->decimal_point) == ",") {
            comma = true;
            break;
        }
    // The loop may have left a locale without a comma set, so the old one goes back before the
    // skip.
    if (!comma) {
        std::setlocale(LC_NUMERIC, before.c_str());
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    }
    UseDecimalPoint();
    // Both results are taken before the old locale returns. With a decimal comma, strtod would
    // stop at the point and give 2.
    const std::string separator = std::localeconv()->decimal_point;
    const double parsed = std::strtod("2.5", nullptr);
    std::setlocale(LC_NUMERIC, before.c_str());
    EXPECT_EQ(separator, ".");
    EXPECT_EQ(parsed, 2.5);
}

TEST(UserIO, FailureReportAddsAFullStopAfterLetters) {
    struct Case {
        const char* message;
        const char* shown;
    } cases[] = {
        {"Range check error", "Range check error."},
        {"Сбой при записи", "Сбой при записи."},
        {"RS232. Ошибка обмена.(4)", "RS232. Ошибка обмена.(4)"},
        {"Done.", "Done."},
        {"trailing space ", "trailing space "},
        {"", ""},
    };
    // A Cyrillic letter ends in a byte above 0x7F and still counts as a letter; a bracket, a space
    // or an empty text gets no stop.
    for (const auto& c : cases)
        EXPECT_EQ(FailureReportText(c.message), c.shown) << c.message;
    // The caption ends at the first point, keeps its first letter as it is and lowers the rest.
    EXPECT_EQ(FailureReportCaption("KXSERVICE.exe"), "Kxservice");
    EXPECT_EQ(FailureReportCaption("kxService"), "kxservice");
    EXPECT_EQ(FailureReportCaption("My.Tool.exe"), "My");
}
