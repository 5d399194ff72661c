// The window's service records: the report of the last job and the journal page, reached from the context menu and
// their keys; the report every upgrade leaves; and those pages as a real browser prints them (headless Chromium,
// one start for every page, the PDFs read back with pdftotext).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <QApplication>
#include <QContextMenuEvent>
#include <QtTest/QTest>

#include "MainWindowFixture.h"
#include "app/ServiceReport.h"
#include "app/UpgradeState.h"
#include "tests/support/KxctlRun.h"
#include "tests/support/TestImages.h"
#include "util/Hex.h"

using namespace guitest;

namespace {

namespace fs = std::filesystem;

const QString LastReportCommand = "Отчёт о последней работе...";
const QString JournalCommand = "Журнал работ...";
// A firmware file whose name is markup: the pages must show it as text.
const std::string HostileName = "fw <img src=x onerror=alert(1)>&amp;.rom";

std::string Text(const fs::path& pdf, bool layout) {
    const fs::path text = fs::path(pdf).replace_extension(layout ? ".layout.txt" : ".txt");
    std::vector<std::string> command{"/usr/bin/env", "pdftotext", pdf.string(), text.string()};
    if (layout)
        command.insert(command.begin() + 2, "-layout");
    EXPECT_EQ(RunQuietly(command), 0) << pdf;
    return ReadFile(text.string());
}

// Without white space and hyphens: pdftotext joins a word broken after its hyphen at a line's end.
std::string WithoutSpaces(const std::string& text) {
    std::string bare;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)) && c != '-')
            bare += c;
    return bare;
}

// The text of a PDF as pdftotext lays it out in columns (a table's row on one line), and in reading order with
// no white space (a text that wraps, in a cell or at a hyphen of a path, reads whole).
struct PdfText {
    std::string Layout;
    std::string Bare;
    bool Has(const std::string& text) const { return Bare.find(WithoutSpaces(text)) != std::string::npos; }
};

PdfText ReadPdf(const fs::path& pdf) {
    return {Text(pdf, true), WithoutSpaces(Text(pdf, false))};
}

} // namespace

class ReportWindowTest : public MainWindowTest {
protected:
    // Runs the window's upgrade with `rom` through Ctrl+U and answers its question and its last box.
    void Upgrade(TMainForm& form, const std::string& rom) {
        driver.Then(ChooseFile(rom)).Then(PressButton("Yes")).Then(PressButton("OK"));
        form.activateWindow();
        ASSERT_TRUE(WaitFor([&] { return QApplication::activeWindow() == &form; }, 5000));
        QTest::keyClick(&form, Qt::Key_U, Qt::ControlModifier);
        EXPECT_TRUE(WaitFor([&] { return driver.Pending() == 0 && !form.StepRunning(); }, 60000));
    }

    // A command of the context menu, chosen as the user does: a right click on the banner, then the entry;
    // `then` answers what it opens.
    void ChooseFromMenu(TMainForm& form, const QString& caption, ModalDriver::Handler then = {}) {
        driver.Then(ChooseMenuEntry(caption));
        if (then)
            driver.Then(then);
        QWidget* banner = form.Get<QLabel>("Image1");
        const QPoint at(banner->width() / 2, banner->height() / 2);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, banner->mapToGlobal(at));
        QApplication::sendEvent(banner, &event);
        EXPECT_TRUE(WaitFor([&] { return driver.Pending() == 0; }, 10000));
        QTest::qWait(50); // the entry's action is queued until the menu has closed
    }
};

TEST_F(ReportWindowTest, AJournalSwitchedOffOrEmptyIsSaidInAnInformationBox) {
    WriteIni("[Common]\r\nAuto=0\r\nJournal=\r\n");
    auto form = Start();
    EXPECT_EQ(form->Command("miLastReport")->shortcut(), QKeySequence("Ctrl+R"));
    EXPECT_EQ(form->Command("miJournal")->shortcut(), QKeySequence("Ctrl+J"));
    ChooseFromMenu(*form, LastReportCommand, PressButton("OK", "report_journal_off"));
    driver.Then(PressButton("OK"));
    form->activateWindow();
    ASSERT_TRUE(WaitFor([&] { return QApplication::activeWindow() == form.get(); }, 5000));
    QTest::keyClick(form.get(), Qt::Key_J, Qt::ControlModifier);
    ASSERT_TRUE(WaitFor([&] { return driver.Pending() == 0; }, 10000));
    form.reset();

    // On, and nothing in it yet.
    WriteIni("[Common]\r\nAuto=0\r\nJournal=" + (dir / "none/journal.jsonl") + "\r\n");
    form = Start();
    ChooseFromMenu(*form, JournalCommand, PressButton("OK"));

    EXPECT_TRUE(driver.Unexpected.empty());
    ASSERT_EQ(driver.Boxes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(driver.Boxes[i].Title, "Information");
        EXPECT_EQ(driver.Boxes[i].Text, i < 2 ? report::MsgJournalOff : report::MsgJournalEmpty);
    }
    EXPECT_TRUE(opened.empty());
}

// Two upgrades, one that finishes and one whose firmware fails, each leaving its report beside its settings
// file; the journal page and the last report from the menu; all of it printed by Chromium.
TEST_F(ReportWindowTest, UpgradeReportsAndTheJournalPagePrintInABrowser) {
    const std::string rom = dir / HostileName;
    const std::vector<uint8_t> image = kxtest::Firmware(2, 5, 0x1234);
    WriteFile(rom, AsString(image));
    StartEmu({"--fat", "2:128,40;400,20", "--replug-after-finish", "0.3", "--fat-after", "3:200,40;300,24;500,64",
              "--version-word-after", "0x1240"});
    WriteIni("[Common]\r\nAuto=0\r\n");
    fs::create_directories(dir / "done");
    auto form = Start(dir / "done");
    Upgrade(*form, rom);
    StopEmu();
    StartEmu({"--fat", "2:128,40;400,20", "--program-results", "0/3,0/3,0/3"});
    fs::create_directories(dir / "failed");
    form.reset();
    form = Start(dir / "failed");
    Upgrade(*form, rom);
    StopEmu();

    ChooseFromMenu(*form, JournalCommand);
    ChooseFromMenu(*form, LastReportCommand);
    EXPECT_TRUE(driver.Unexpected.empty());
    const std::vector<nlohmann::json> lines = JournalLines();
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_EQ(opened.size(), 2u);
    const fs::path page = opened[0];
    EXPECT_EQ(page.filename(), "journal.html");
    EXPECT_EQ(fs::path(opened[1]), page.parent_path() / "job-2.html");
    // Each box named its report, and the journal line keeps its path.
    ASSERT_EQ(driver.Boxes.size(), 4u);
    std::vector<std::string> reports;
    for (const nlohmann::json& line : lines) {
        reports.push_back(line.value("report", ""));
        EXPECT_EQ(fs::path(reports.back()), fs::path(report::SettingsFileOf(line)).replace_extension(".html"));
    }
    EXPECT_TRUE(driver.Boxes[1].Text.endsWith(QString::fromStdString("Отчёт о работе: " + reports[0])));
    EXPECT_TRUE(driver.Boxes[3].Text.endsWith(QString::fromStdString("Отчёт о работе: " + reports[1])));

    // One browser for the three pages.
    const fs::path out = ScreenshotDir() + "/report";
    fs::remove_all(out);
    ASSERT_EQ(RunQuietly({"/usr/bin/env", "python3", KX_SOURCE_DIR "/tests/browser/print_pages.py", out.string(),
                          reports[0], reports[1], page.string()}),
              0);
    const PdfText done = ReadPdf(out / "1.pdf");
    const PdfText failed = ReadPdf(out / "2.pdf");
    const PdfText journal = ReadPdf(out / "3.pdf");

    for (const std::string& fact :
         std::vector<std::string>{"Тип МК 5", "Слово версии до работы 0x1234", "Слово версии после работы 0x1240",
                                  "SHA-256 " + Sha256Hex(image), "Итог выполнена", rom})
        EXPECT_TRUE(done.Has(fact)) << fact << "\n" << done.Layout;
    // Every record's line: number, the file's offset and length, the device's, the bytes written.
    ASSERT_EQ(lines[0]["records"].size(), 3u);
    for (const nlohmann::json& r : lines[0]["records"]) {
        std::string row = "\\n\\s*";
        for (const char* key : {"record", "file_offset", "file_length", "offset", "length", "written"})
            row += std::to_string(r[key].get<int>()) + "\\s+";
        EXPECT_TRUE(std::regex_search(done.Layout, std::regex(row))) << row << "\n" << done.Layout;
    }

    EXPECT_TRUE(failed.Has("Итог не выполнена: ошибка")) << failed.Layout;
    EXPECT_TRUE(failed.Has("Сбой при записи.")) << failed.Layout;
    EXPECT_TRUE(failed.Has("Что делать дальше: " + UpgradeResumeText(report::SettingsFileOf(lines[1]), false)))
        << failed.Layout;
    EXPECT_TRUE(failed.Has(rom)) << failed.Layout;

    // Newest first: the failed run, then the one that finished.
    const size_t failedRow = journal.Bare.find(WithoutSpaces("не выполнена: ошибка"));
    ASSERT_NE(failedRow, std::string::npos) << journal.Layout;
    EXPECT_GT(journal.Bare.rfind("выполнена"), failedRow + std::string("не").size()) << journal.Layout;
    // The job in words; a narrow column may wrap them between the cells of its row.
    for (const char* word : {"обновление", "прошивки", "сохранением", "настроек"})
        EXPECT_TRUE(journal.Has(word)) << word << "\n" << journal.Layout;
}
