// kxctl --json against kxemu: every line on stdout is one JSON event, a run ends with exactly one result, progress
// comes at most ten times a second, questions are refused, and the workers of `upgrade --all` tag their events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/KestFile.h"
#include "tests/support/EmuProcess.h"
#include "tests/support/KxctlRun.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestImages.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Every line of stdout as JSON; a line that is not an object fails the test.
std::vector<json> Events(const KxctlResult& run) {
    std::vector<json> events;
    std::istringstream in(run.Out);
    for (std::string line; std::getline(in, line);) {
        const json event = json::parse(line, nullptr, false);
        EXPECT_TRUE(event.is_object() && event.contains("event")) << "not an event: " << line;
        events.push_back(event);
    }
    return events;
}

std::vector<json> OfKind(const std::vector<json>& events, const std::string& kind) {
    std::vector<json> found;
    for (const json& e : events)
        if (e.value("event", "") == kind)
            found.push_back(e);
    return found;
}

// A run: starts with "start", ends with its one "result" that holds the exit code, and its progress comes at most
// ten times a second.
void ExpectRunShape(const std::vector<json>& events, int exitCode, double seconds) {
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["event"], "start");
    EXPECT_EQ(OfKind(events, "result").size(), 1u);
    EXPECT_EQ(events.back()["event"], "result");
    EXPECT_EQ(events.back()["exit_code"], exitCode);
    EXPECT_EQ(events.back()["ok"], exitCode == 0);
    const size_t progress = OfKind(events, "progress").size();
    EXPECT_LE(progress, static_cast<size_t>(seconds * 10) + 1) << "in " << seconds << " s";
}

struct JsonCase {
    const char* Name;
    std::vector<std::string> Args; // "{dir}", "{kest}" and "{rom}" stand for the folder and its files
    bool StdinTerminal;
    int ExitCode;
    std::vector<std::string> Phases; // progress phases that must be reported
    std::string Error;               // part of the error message, empty: none is said
    std::function<void(const json& result)> Check;
    bool Journaled = true; // the job leaves a journal line (a refused command line does not)
};

// One device takes every case in turn: the backup and the restore first, the firmware last (the device then
// waits for its restart).
const JsonCase cases[] = {
    {"Backup", {"backup", "-o", "{dir}"}, false, 0, {"connect"}, "",
     [](const json& r) {
         EXPECT_EQ(r["device"]["type"], 5);
         EXPECT_EQ(r["files"][0]["role"], "settings");
         EXPECT_EQ(r["files"][0]["size"], 4064);
     }},
    {"RestoreWithItsRecords", {"restore", "{kest}", "--yes"}, false, 0, {"connect"}, "",
     [](const json& r) {
         ASSERT_EQ(r["records"].size(), 2u);
         EXPECT_EQ(r["records"][1]["outcome"], "written");
     }},
    {"MissingFile", {"flash", "{dir}/missing.rom"}, false, 3, {}, "missing.rom", nullptr},
    {"BadOption", {"backup", "--no-such-option"}, false, 2, {}, "--no-such-option", nullptr, false},
    {"NoDevice", {"--port", "{dir}/gone", "backup"}, false, 4, {}, "порт не найден", nullptr},
    // On a terminal these would ask; with --json they are refused before the device is reached.
    {"RestoreQuestion", {"restore", "{kest}"}, true, 2, {}, "--yes", nullptr},
    {"FlashOfOnlyAResetQuestion", {"flash", "{dir}/reset.rom"}, true, 2, {}, "--yes", nullptr},
    {"Flash", {"flash", "{rom}", "--yes"}, false, 0, {"firmware"}, "",
     [](const json& r) { EXPECT_EQ(r["files"][0]["role"], "firmware"); }},
};

std::string Filled(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values)
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    return text;
}

TEST(JsonE2E, EveryRunIsEventLinesEndingInItsResult) {
    kxtest::TempFolder folder{"kx_json"};
    kxtest::EmuProcess emu;
    ASSERT_TRUE(emu.Start({"--fat", kxtest::TwoRecordTable})) << emu.Error();
    const std::string journal = folder / "journal.jsonl";
    const std::map<std::string, std::string> values{
        {"{dir}", folder.String()}, {"{kest}", folder / "saved.kest"}, {"{rom}", folder / "fw.rom"}};
    WriteBytes(folder / "saved.kest", Scramble(kxtest::TwoRecordSettingsImage(7)));
    // Pages enough that the gauge moves more often than ten times a second.
    WriteBytes(folder / "fw.rom", kxtest::Firmware(16, 5, 0x1234));
    WriteBytes(folder / "reset.rom", kxtest::Firmware(0, 5, 0x1234));

    std::vector<json> results; // of the jobs that leave a journal line
    for (const JsonCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> args{"--json", "--journal", journal};
        if (std::find(c.Args.begin(), c.Args.end(), "--port") == c.Args.end())
            args.insert(args.end(), {"--port", KxctlPort(emu.Path())});
        for (const std::string& a : c.Args)
            args.push_back(Filled(a, values));
        KxctlOptions options;
        options.StdinTerminal = c.StdinTerminal;
        const auto started = std::chrono::steady_clock::now();
        const KxctlResult run = RunKxctl(args, options);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const std::vector<json> events = Events(run);
        ExpectRunShape(events, c.ExitCode, seconds);
        if (events.empty())
            continue;
        std::vector<std::string> phases;
        for (const json& p : OfKind(events, "progress"))
            if (phases.empty() || phases.back() != p["phase"])
                phases.push_back(p["phase"]);
        for (const std::string& phase : c.Phases)
            EXPECT_NE(std::find(phases.begin(), phases.end(), phase), phases.end()) << phase << "\n" << run.Out;
        std::string errors;
        for (const json& m : OfKind(events, "message"))
            errors += m["level"] == "error" ? std::string(m["text"]) + "\n" : "";
        if (c.Error.empty())
            EXPECT_EQ(errors, "");
        else
            EXPECT_NE(errors.find(c.Error), std::string::npos) << errors;
        if (c.Check)
            c.Check(events.back());
        if (c.Journaled)
            results.push_back(events.back());
    }
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    // The firmware went in though its progress was thinned out.
    EXPECT_EQ(emu.State().Flash.size(), 16u);

    // A job's result holds its journal line: the same facts, not gathered twice. A refused command line leaves
    // no line.
    std::ifstream in(journal);
    std::vector<json> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(json::parse(line));
    ASSERT_EQ(lines.size(), results.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        json result = results[i];
        result.erase("event");
        result.erase("ok");
        EXPECT_EQ(result, lines[i]) << i;
    }
}

} // namespace
