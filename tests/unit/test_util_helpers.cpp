#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "platform/Process.h"
#include "util/ProcHelpers.h"
#include "util/UserIO.h"

TEST(ProcHelpers, TwoDigits) {
    EXPECT_EQ(TwoDigits(0), "00");
    EXPECT_EQ(TwoDigits(7), "07");
    EXPECT_EQ(TwoDigits(12), "12");
    EXPECT_EQ(TwoDigits(123), "123");
}

TEST(ProcHelpers, TimestampTextDropsTheSeconds) {
    std::tm t{};
    t.tm_year = 2013 - 1900;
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

TEST(ProcHelpers, ChangeToExeFolderEntersTheExecutablesFolder) {
    const auto before = std::filesystem::current_path();
    ChangeToExeFolder();
    const std::string exe = platform::ExecutablePath();
    EXPECT_EQ(std::filesystem::current_path().string(), exe.substr(0, exe.find_last_of("/\\")));
    EXPECT_EQ(ExeFolder().back() == '/', ExeFolder() == "/");
    std::filesystem::current_path(before);
}

TEST(ProcHelpers, UseDecimalPointMakesTheDecimalSeparatorAPoint) {
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    const char* commaLocales[] = {"ru_RU.UTF-8", "ru_RU.utf8", "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"};
    bool comma = false;
    for (const char* name : commaLocales)
        if (std::setlocale(LC_NUMERIC, name) && std::string(std::localeconv()->decimal_point) == ",") {
            comma = true;
            break;
        }
    if (!comma) {
        std::setlocale(LC_NUMERIC, before.c_str());
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    }
    UseDecimalPoint();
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
    for (const auto& c : cases)
        EXPECT_EQ(FailureReportText(c.message), c.shown) << c.message;
    EXPECT_EQ(FailureReportCaption("KXSERVICE.exe"), "Kxservice");
    EXPECT_EQ(FailureReportCaption("kxService"), "kxservice");
    EXPECT_EQ(FailureReportCaption("My.Tool.exe"), "My");
}
