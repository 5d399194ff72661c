/*
 * Builds the window descriptions as constant tables and supplies the lookups that read them. Each
 * control array is private to this translation unit and is checked at compile time by
 * ParentsPrecede; a Form then refers to it through a span, without copying it. Front ends start
 * from a Form, walk its Controls in order or pick one by name, and get references straight into
 * these arrays. Nothing here changes at run time, so there is no state to keep in step.
 */
#include "forms/Forms.h"

#include <stdexcept>
#include <string>

namespace forms {

// Searches the flat table from the start, so controls inside a group box are found like the
// others, with Bounds still relative to that box. The reference points into a static array and
// stays valid for the whole run.
const Control& Form::Find(std::string_view name) const {
    // The comparison is by content and case-sensitive; a null Name in a table would be undefined
    // behaviour here.
    for (const Control& control : Controls)
        if (name == control.Name)
            return control;
    // The text uses the form's own Name, not the variable's: looking up "X" in PortDialog gives
    // "KX_RS232_SetNumDlg has no control X".
    throw std::logic_error(std::string(Name) + " has no control " + std::string(name));
}

// ParentsPrecede covers controls only, so unique command names are not enforced; with a duplicate,
// the first entry wins.
const Command& Form::FindCommand(std::string_view name) const {
    for (const Command& command : Commands)
        if (name == command.Name)
            return command;
    throw std::logic_error(std::string(Name) + " has no command " + std::string(name));
}

// The question to ask before FindCommand when a form may lack the command. A form without Commands
// has an empty span, so the loop is skipped and the answer is false.
bool Form::HasCommand(std::string_view name) const {
    for (const Command& command : Commands)
        if (name == command.Name)
            return true;
    return false;
}

// The number is neither padded nor checked, so 12 gives "COM12", then two spaces and the path.
std::string PortEntryText(int number, std::string_view path) {
    return "COM" + std::to_string(number) + "  " + std::string(path);
}

namespace {

using enum ControlKind;

// At 96 dots per inch, 8 points are 8 * 96 / 72 = 10.67 pixels, rounded to 11.
constexpr FontSpec FormFont{"MS Sans Serif", 8, 11, "DejaVu Sans"};

// Bounds of a child count from its group box: bLoadProg at 8, 48 in GroupBox2 at 408, 8 lands at
// 416, 56 in the window. Moving a box therefore moves its contents too. The designated
// initialisers must follow the field order of Control.
constexpr Control MainFormControls[] = {
    {.Name = "cbAuto", .Kind = CheckBox, .Bounds = {8, 8, 313, 17}, .Caption = "Искать МК автоматически", .Bold = true},
    // "СОМ" in this caption is written in Cyrillic letters.
    {.Name = "bRS232", .Kind = Button, .Bounds = {8, 32, 393, 25}, .Caption = "Выбрать СОМ-порт вручную", .Bold = true},
    {.Name = "GroupBox1", .Kind = GroupBox, .Bounds = {8, 72, 393, 121}, .Caption = "Шаг 1", .Bold = true},
    {.Name = "Label2",
     .Kind = Label,
     .Parent = "GroupBox1",
     .Bounds = {40, 16, 313, 57},
     .Caption = "Для последующего восстановления настроек, сделанных пользователем в текущей версии, или для "
                "переноса текущих настроек в более новые версии считайте текущие настройки МК.",
     .Alignment = HAlign::Centre,
     .Layout = VAlign::Top,
     .WordWrap = true},
    {.Name = "bGetParams",
     .Kind = Button,
     .Parent = "GroupBox1",
     .Bounds = {8, 80, 377, 25},
     .Caption = "Считать настройки из МК",
     .Bold = true},
    {.Name = "GroupBox2", .Kind = GroupBox, .Bounds = {408, 8, 393, 89}, .Caption = "Шаг 2", .Bold = true},
    {.Name = "Label3",
     .Kind = Label,
     .Parent = "GroupBox2",
     .Bounds = {40, 16, 313, 25},
     .Caption = "Загрузите новую прошивку в МК.",
     .Alignment = HAlign::Centre,
     .Layout = VAlign::Top,
     .WordWrap = true},
    {.Name = "bLoadProg",
     .Kind = Button,
     .Parent = "GroupBox2",
     .Bounds = {8, 48, 377, 25},
     .Caption = "Загрузить прошивку",
     .Bold = true},
    {.Name = "GroupBox4", .Kind = GroupBox, .Bounds = {408, 112, 393, 81}, .Caption = "Шаг 3", .Bold = true},
    {.Name = "Label1",
     .Kind = Label,
     .Parent = "GroupBox4",
     .Bounds = {40, 16, 313, 25},
     .Caption = "Запишите ранее сохраненные настройки в МК",
     .Alignment = HAlign::Centre,
     .Layout = VAlign::Top,
     .WordWrap = true},
    {.Name = "bSetParams",
     .Kind = Button,
     .Parent = "GroupBox4",
     .Bounds = {8, 40, 377, 25},
     .Caption = "Записать настройки в МК",
     .Bold = true},
    // The one-run upgrade in the free strip left of the banner, under Step 1; the same as the window's command.
    {.Name = "bUpgrade",
     .Kind = Button,
     .Bounds = {8, 208, 393, 25},
     .Caption = "Обновить прошивку с сохранением настроек...",
     .Bold = true},
    {.Name = "Image1", .Kind = Picture, .Bounds = {560, 200, 240, 40}},
};
// Breaks the build if a name repeats within this table or a child is listed before its group box.
// Overlaps and sizes are not checked.
static_assert(ParentsPrecede(MainFormControls));

// The three steps in one guarded run: backup, firmware, the wait for the restart, the settings back. Then the
// service report of the last job and the journal page of the last jobs, opened in the system's browser.
constexpr Command MainFormCommands[] = {
    {.Name = "miUpgrade", .Caption = "Обновить прошивку с сохранением настроек...", .ShortCut = "Ctrl+U"},
    {.Name = "miLastReport", .Caption = "Отчёт о последней работе...", .ShortCut = "Ctrl+R"},
    {.Name = "miJournal", .Caption = "Журнал работ...", .ShortCut = "Ctrl+J"},
};

constexpr Control ProgressFormControls[] = {
    {.Name = "ProgressLabel",
     .Kind = Label,
     .Bounds = {0, 0, 261, 41},
     .Caption = "Прогресс",
     .Alignment = HAlign::Centre,
     .WordWrap = true},
    {.Name = "ProgressGauge", .Kind = Gauge, .Bounds = {21, 48, 220, 25}},
    {.Name = "BitBtn1", .Kind = CancelButton, .Bounds = {75, 80, 111, 25}, .Caption = "Cancel"},
};
static_assert(ParentsPrecede(ProgressFormControls));

// Control has no field for list entries, so PCB is described empty and has to be filled at run
// time.
constexpr Control PortDialogControls[] = {
    {.Name = "Label1",
     .Kind = Label,
     .Bounds = {8, 8, 201, 13},
     .Caption = "Выберите последовательный порт",
     .WordWrap = true},
    {.Name = "PCB", .Kind = DropDownList, .Bounds = {224, 8, 105, 21}},
    {.Name = "OKBtn", .Kind = OkButton, .Bounds = {64, 48, 80, 27}, .Caption = "OK"},
    {.Name = "CancelBtn", .Kind = CancelButton, .Bounds = {156, 48, 80, 27}, .Caption = "Cancel"},
    {.Name = "HelpBtn", .Kind = HelpButton, .Bounds = {248, 48, 80, 27}, .Caption = "&Help"},
};
static_assert(ParentsPrecede(PortDialogControls));

// Steps of 10 from 110 meet the upper limit exactly, and also pass through 9600 and 115200.
constexpr Control SpeedDialogControls[] = {
    {.Name = "Label2", .Kind = Label, .Bounds = {8, 16, 153, 13}, .Caption = "Скорость обмена, бод"},
    {.Name = "BSE",
     .Kind = SpinEdit,
     .Bounds = {192, 12, 97, 21},
     .Alignment = HAlign::Right,
     .Min = 110,
     .Max = 921600,
     .Increment = 10,
     .Value = 110},
    {.Name = "OKBtn", .Kind = OkButton, .Bounds = {8, 48, 80, 27}, .Caption = "OK"},
    {.Name = "CancelBtn", .Kind = CancelButton, .Bounds = {108, 48, 80, 27}, .Caption = "Cancel"},
    {.Name = "HelpBtn", .Kind = HelpButton, .Bounds = {208, 48, 80, 27}, .Caption = "&Help"},
};
static_assert(ParentsPrecede(SpeedDialogControls));

// MaxLength bounds what can be typed, so a password longer than 10 characters could not be
// entered.
constexpr Control PasswordDialogControls[] = {
    {.Name = "Label1",
     .Kind = Label,
     .Bounds = {8, 9, 217, 39},
     .Caption = "Указанные изменения могут быть произведены только после верного ввода пароля:",
     .Alignment = HAlign::Centre,
     .WordWrap = true},
    {.Name = "MaskEdit1", .Kind = PasswordEdit, .Bounds = {53, 64, 128, 21}, .MaxLength = 10, .PasswordChar = '$'},
    {.Name = "OKBtn", .Kind = OkButton, .Bounds = {18, 99, 77, 27}, .Caption = "OK"},
    {.Name = "CancelBtn", .Kind = CancelButton, .Bounds = {130, 99, 77, 27}, .Caption = "Cancel"},
};
static_assert(ParentsPrecede(PasswordDialogControls));

} // namespace

// The extern declaration in Forms.h gives this const object external linkage; without it, the name
// would be local to this file and front ends would not link.
const Form MainForm{
    .Name = "MainForm",
    .Caption = "Сервисная программа МК  (Версия 18.04.13)",
    .ClientWidth = 810,
    .ClientHeight = 249,
    .Frame = FrameKind::Main,
    .Font = FormFont,
    .Controls = MainFormControls,
    .Commands = MainFormCommands,
};

const Form ProgressForm{
    .Name = "ProgressForm",
    .Caption = "Progress...",
    .ClientWidth = 261,
    .ClientHeight = 113,
    .Frame = FrameKind::Progress,
    .Font = FormFont,
    .Controls = ProgressFormControls,
};

// A table with a HelpButton needs HelpText here, since the default is null and no assertion ties
// the two together.
const Form PortDialog{
    .Name = "KX_RS232_SetNumDlg",
    .Caption = "Выбор номера порта",
    .ClientWidth = 337,
    .ClientHeight = 85,
    .Frame = FrameKind::Dialog,
    .Font = FormFont,
    .Controls = PortDialogControls,
    .HelpText = "Выберите в списке последовательный порт, к которому подключено устройство, и нажмите OK. В "
                "списке только свободные порты; рядом с номером показан путь к устройству.",
};

// The help text repeats the limits 110 and 921600 of the BSE control; change both places together.
const Form SpeedDialog{
    .Name = "KX_RS232_SetBRDlg",
    .Caption = "Выбор скорости обмена СОМ-порта",
    .ClientWidth = 301,
    .ClientHeight = 89,
    .Frame = FrameKind::Dialog,
    .Font = FormFont,
    .Controls = SpeedDialogControls,
    .HelpText = "Введите скорость обмена с устройством в бодах (от 110 до 921600) и нажмите OK. Если порт не "
                "примет эту скорость, останется прежняя.",
};

const Form PasswordDialog{
    .Name = "PasswDlg",
    .Caption = "Контроль доступа",
    .ClientWidth = 233,
    .ClientHeight = 139,
    .Frame = FrameKind::Dialog,
    .Font = FormFont,
    .Controls = PasswordDialogControls,
};

// The ampersand marks the following letter as the keyboard mnemonic, as in the "&Help" captions.
const MessageTexts Messages{
    .ErrorCaption = "Error",
    .InfoCaption = "Information",
    .ConfirmCaption = "Confirm",
    .HelpCaption = "Справка",
    .Ok = "OK",
    .Yes = "&Yes",
    .No = "&No",
};

// Initialised by position as Name, Filter, Pattern. All three are plain strings, so swapped values
// would still compile. The extension stands in both the filter text and the pattern, and must
// agree.
const FileDialog FirmwareFileDialog{"OpenDialog1", "Файлы прошивок (*.rom)", "*.rom"};
const FileDialog SettingsFileDialog{"OpenDialog2", "Файлы настроек (*.kest)", "*.kest"};

} // namespace forms
