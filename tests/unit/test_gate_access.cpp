/*
 * Runs the password gate against a settings file in a temporary folder, with a scripted dialog in
 * place of the user. StorePassword writes the file, CheckAccess asks the dialog for an entry, and
 * the tests compare its result with AccessGranted, the messages shown and the stored bytes. The
 * dialog, the store path and AccessGranted are shared by the whole process, so the fixture sets
 * them before each test and resets them afterwards. Answers must be queued before CheckAccess
 * runs, because each showing uses one up.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "link/AccessGate.h"
#include "link/LinkDialogs.h"
#include "tests/support/RecordingUI.h"
#include "tests/support/TempFolder.h"
#include "util/IniFls.h"
#include "util/KXError.h"

namespace {

namespace fs = std::filesystem;

// The password dialog played by a script: each showing takes the next answer.
class ScriptedPasswordDialog : public ILinkDialogs {
public:
    // Ok and Typed are independent, so a script can play a Cancel that still hands text back.
    struct Answer {
        bool Ok;
        std::string Typed;
    };
    std::deque<Answer> Answers;
    std::vector<std::string> Shown; // the message of every showing

    bool ChoosePort(const std::vector<PortEntry>&, int, int&) override { return false; }
    bool ChooseBaudRate(uint32_t, double&) override { return false; }
    // With no answers left this acts as Cancel and leaves typed alone. The message is recorded
    // first, so an unexpected showing still turns up in Shown.
    bool AskPassword(const std::string& message, std::string& typed) override {
        Shown.push_back(message);
        if (Answers.empty())
            return false;
        // Copied, not referenced: pop_front destroys the element before its fields are read.
        const Answer a = Answers.front();
        Answers.pop_front();
        // A dialog may leave text behind on Cancel; the gate must not use it.
        typed = a.Typed;
        return a.Ok;
    }
};

struct GateFixture : ::testing::Test {
    RecordingUI ui;
    ScriptedPasswordDialog dialog;
    kxtest::TempFolder folder{"kx_gate"};
    // Must stay declared after folder, because members are initialised in declaration order.
    std::string iniPath = folder / "kxservice.ini";

    void SetUp() override {
        SetLinkDialogs(&dialog);
        SetAccessStorePath(iniPath);
        // A grant lasts for the process, so one left by an earlier test would make CheckAccess
        // succeed without asking.
        AccessGranted = false;
    }
    void TearDown() override {
        // The registered pointer refers to a fixture member, so it is withdrawn before the fixture
        // is destroyed.
        SetLinkDialogs(nullptr);
        SetAccessStorePath("");
        AccessGranted = false;
    }

    void StorePassword(const std::string& text) {
        TMIniFile store(iniPath);
        SetAccessPassword(store, text);
    }
    // Binary mode keeps line ends as stored, so two results can be compared byte for byte. A file
    // that cannot be opened gives an empty string.
    std::string FileBytes() const {
        std::ifstream in(iniPath, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
};

TEST_F(GateFixture, CorrectEntryOpensTheGateOnceForTheProcess) {
    StorePassword("Secret42");
    // One answer for three calls: if a later call asked again, Shown would hold a second message.
    dialog.Answers = {{true, "Secret42"}};
    EXPECT_TRUE(CheckAccess());
    EXPECT_TRUE(AccessGranted);
    EXPECT_TRUE(CheckAccess());
    EXPECT_TRUE(CheckAccess());
    EXPECT_EQ(dialog.Shown, std::vector<std::string>{"Данная команда будет выполняться только после ввода пароля!"});
    EXPECT_TRUE(ui.Messages.empty());
}

TEST_F(GateFixture, GrantedAccessNeverShowsTheDialog) {
    AccessGranted = true;
    EXPECT_TRUE(CheckAccess());
    EXPECT_TRUE(dialog.Shown.empty());
}

// One row of the table. Name also becomes the test's suffix, so it must be unique and made of
// letters, digits or underscores.
struct WrongEntry {
    const char* Name;
    bool Ok;
    const char* Typed;
};

// Shown by name in test output.
void PrintTo(const WrongEntry& c, std::ostream* os) {
    *os << c.Name;
}

// GateFixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
struct WrongEntries : GateFixture, ::testing::WithParamInterface<WrongEntry> {};

TEST_P(WrongEntries, AreRefusedWithTheErrorBoxAndMayBeRetried) {
    StorePassword("Secret42");
    dialog.Answers = {{GetParam().Ok, GetParam().Typed}, {true, "Secret42"}};
    EXPECT_FALSE(CheckAccess());
    EXPECT_FALSE(AccessGranted);
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Error), std::vector<std::string>{"Неверный пароль!"});
    // No lock-out: the next correct entry opens the gate.
    EXPECT_TRUE(CheckAccess());
    EXPECT_EQ(dialog.Shown.size(), 2u);
}

// Most rows differ from the stored password in one respect, such as case, length or a trailing
// space. CancelWithTextLeft returns the right text with Ok false, so it fails if the gate looks at
// the text alone.
INSTANTIATE_TEST_SUITE_P(Table, WrongEntries,
                         ::testing::Values(WrongEntry{"OtherCase", true, "secret42"},
                                           WrongEntry{"Shorter", true, "Secret4"},
                                           WrongEntry{"Longer", true, "Secret421"},
                                           WrongEntry{"Padded", true, "Secret42 "}, WrongEntry{"Empty", true, ""},
                                           WrongEntry{"Cancel", false, ""},
                                           WrongEntry{"CancelWithTextLeft", false, "Secret42"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(GateFixture, TheIniHoldsASaltedHashAndNeverThePassword) {
    StorePassword("Secret42");
    const std::string first = FileBytes();
    // The other two casings would reveal a password that was case-folded before being written.
    for (const char* clear : {"Secret42", "secret42", "SECRET42"})
        EXPECT_EQ(first.find(clear), std::string::npos) << clear;
    TMIniFile store(iniPath);
    EXPECT_EQ(store.ReadString("Access", "Salt", "").size(), 32u);
    EXPECT_EQ(store.ReadString("Access", "Hash", "").size(), 64u);
    // The default of 0 lies below the bound, so a missing Iterations key fails as well.
    EXPECT_GE(store.ReadInteger("Access", "Iterations", 0), 100000);
    EXPECT_TRUE(AccessPasswordSet(store));

    // The same password again gets a fresh salt, so the stored hash differs too.
    const std::string salt = store.ReadString("Access", "Salt", "");
    const std::string hash = store.ReadString("Access", "Hash", "");
    // This writes through a second TMIniFile, so the checks below also need the older store object
    // to read the new values.
    StorePassword("Secret42");
    EXPECT_NE(store.ReadString("Access", "Salt", ""), salt);
    EXPECT_NE(store.ReadString("Access", "Hash", ""), hash);
    EXPECT_TRUE(VerifyAccessPassword(store, "Secret42"));
}

TEST_F(GateFixture, ANewPasswordReplacesTheOldOne) {
    StorePassword("First1");
    StorePassword("Second2");
    TMIniFile store(iniPath);
    EXPECT_FALSE(VerifyAccessPassword(store, "First1"));
    EXPECT_TRUE(VerifyAccessPassword(store, "Second2"));
}

TEST_F(GateFixture, WithoutAPasswordEveryEntryIsRefused) {
    { TMIniFile store(iniPath); } // a settings file without the access section
    dialog.Answers = {{true, ""}, {false, ""}, {true, "anything1"}};
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(CheckAccess());
    // Cancel counts as a refusal too: three calls give three error boxes.
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Error).size(), 3u);
    EXPECT_FALSE(AccessGranted);
}

TEST_F(GateFixture, WithoutASettingsFileEveryEntryIsRefusedAndNoFileIsMade) {
    dialog.Answers = {{true, ""}};
    EXPECT_FALSE(CheckAccess());
    EXPECT_FALSE(fs::exists(iniPath));
    SetAccessStorePath("");
    dialog.Answers = {{true, ""}};
    EXPECT_FALSE(CheckAccess());
    EXPECT_FALSE(AccessGranted);
}

TEST_F(GateFixture, ADamagedHashOpensNothing) {
    StorePassword("Secret42");
    TMIniFile store(iniPath);
    const std::string hash = store.ReadString("Access", "Hash", "");
    // The second value keeps the full 64 characters and only ends in a non-hex letter, so a length
    // check alone would let AccessPasswordSet accept it.
    for (const std::string& broken : {hash.substr(0, 62), hash.substr(0, 63) + "G", std::string()}) {
        store.WriteString("Access", "Hash", broken);
        EXPECT_FALSE(AccessPasswordSet(store)) << broken;
        EXPECT_FALSE(VerifyAccessPassword(store, "Secret42")) << broken;
    }
    // The intact hash goes back first, so the refusal below can only come from the iteration
    // count.
    store.WriteString("Access", "Hash", hash);
    store.WriteInteger("Access", "Iterations", 0);
    EXPECT_FALSE(VerifyAccessPassword(store, "Secret42"));
}

TEST_F(GateFixture, PasswordsAreOneToTenLettersOrDigits) {
    // Covers both ends of the length range. Ё lies outside the contiguous А to я block of Unicode,
    // so a check written as that single range would reject the last entry.
    for (const char* good : {"a", "Z9", "abcdefghij", "0123456789", "Пароль2024", "ЁжиК"})
        EXPECT_TRUE(IsValidAccessPassword(good)) << good;
    // Ten Cyrillic letters and digits are eighteen bytes: the limit counts characters.
    StorePassword("Пароль2024");
    {
        TMIniFile store(iniPath);
        EXPECT_TRUE(VerifyAccessPassword(store, "Пароль2024"));
        EXPECT_FALSE(VerifyAccessPassword(store, "пароль2024"));
    }
    StorePassword("Keep1");
    // The whole file is compared, salt included, so even storing Keep1 again would show as a
    // change.
    const std::string before = FileBytes();
    // The two long entries have eleven characters each, one over the limit, and the last entry is
    // not valid UTF-8.
    for (const char* bad : {"", "abcdefghijk", "Пароль20245", "two words", "pass!", "a_b", "tab\t", "\xff\xfe"}) {
        EXPECT_FALSE(IsValidAccessPassword(bad)) << bad;
        TMIniFile store(iniPath);
        try {
            SetAccessPassword(store, bad);
            // Unlike FAIL, this records the failure and lets the loop go on to the remaining
            // entries.
            ADD_FAILURE() << "accepted " << bad;
        } catch (const KXError& e) {
            EXPECT_EQ(std::string(e.what()), MsgBadPasswordForm);
        }
    }
    EXPECT_EQ(FileBytes(), before);
}

} // namespace
