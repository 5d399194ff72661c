#pragma once
#include <cstddef>
#include <span>
#include <string_view>

// The windows of kxservice as data: each control's kind, parent, place, caption and look, in the pixel layout
// of the original tool. Each front end renders these tables with its own toolkit, so a position or a caption is
// written here once and nowhere else. Plain C++: no toolkit types, all texts UTF-8.
namespace forms {

enum class ControlKind {
    Label,        // static text
    Button,       // push button with a caption
    OkButton,     // dialog button that closes with OK; the default button
    CancelButton, // dialog button that closes with Cancel; Esc presses it
    HelpButton,   // dialog button that shows the dialog's help text
    CheckBox,
    GroupBox,     // frame with its caption in the frame line; parent of the controls inside it
    Picture,      // the banner, stretched over its box, transparent
    DropDownList, // selection only, no typing
    SpinEdit,     // whole number with up and down buttons
    PasswordEdit, // masked single line, every character shown as PasswordChar
    Gauge,        // horizontal percent bar, black on white, the value as text in the middle
};

enum class HAlign { Left, Centre, Right };
enum class VAlign { Top, Centre };

// Frames of top-level windows. Every window is of fixed size and opens centred on the screen.
enum class FrameKind {
    Main,     // system menu and minimise button, no maximise
    Dialog,   // modal dialog: system menu and close box only
    Progress, // no title-bar buttons at all, stays on top of other windows
};

struct Rect {
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
};

// The windows were laid out for a face of this pixel height; a front end that lacks Face uses Substitute,
// whose metrics keep the Cyrillic captions inside their boxes.
struct FontSpec {
    const char* Face;
    int Points;
    int PixelHeight;
    const char* Substitute;
};

struct Control {
    const char* Name;
    ControlKind Kind;
    const char* Parent = nullptr; // name of the group box holding the control; null: the window itself
    Rect Bounds;                  // left, top within the parent's client area
    const char* Caption = "";
    bool Bold = false;
    HAlign Alignment = HAlign::Left;
    VAlign Layout = VAlign::Centre;
    bool WordWrap = false;
    // SpinEdit
    int Min = 0;
    int Max = 0;
    int Increment = 0;
    int Value = 0;
    // PasswordEdit
    int MaxLength = 0;
    char PasswordChar = 0;
};

// A command of a window that has no control of its own, so that offering it leaves the layout as it is: it sits
// in the window's context menu (a right click on the window's background or picture), answers its key, and
// where the system gives a window a system menu (Alt+Space), it is there as well.
struct Command {
    const char* Name;
    const char* Caption;
    const char* ShortCut; // as menus show it: "Ctrl+U"
};

struct Form {
    const char* Name;
    const char* Caption;
    int ClientWidth;
    int ClientHeight;
    FrameKind Frame;
    FontSpec Font;
    std::span<const Control> Controls; // in the order of creation, which is also the tab order
    const char* HelpText = nullptr;    // shown by the HelpButton
    std::span<const Command> Commands = {};

    // The command of that name; a name missing from the table is a programming error and throws.
    const Command& FindCommand(std::string_view name) const;
    bool HasCommand(std::string_view name) const;

    // The control of that name; a name missing from the table is a programming error and throws.
    const Control& Find(std::string_view name) const;
};

// Checked at compile time for every table: names are unique and each parent is a group box defined earlier.
constexpr bool ParentsPrecede(std::span<const Control> controls) {
    for (size_t i = 0; i < controls.size(); ++i) {
        for (size_t j = 0; j < i; ++j)
            if (std::string_view(controls[j].Name) == controls[i].Name)
                return false;
        if (!controls[i].Parent)
            continue;
        bool found = false;
        for (size_t j = 0; j < i; ++j)
            found = found || (std::string_view(controls[j].Name) == controls[i].Parent &&
                              controls[j].Kind == ControlKind::GroupBox);
        if (!found)
            return false;
    }
    return true;
}

} // namespace forms
