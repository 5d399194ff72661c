#pragma once
// Renders a window description of forms/ with the system's standard controls, and those of WinControls.h where
// the system has none as the windows want them. Positions and sizes are the description's pixels at 96 dots per
// inch, scaled to the window's DPI; the font is the description's face, mapped by the system to one that has
// Cyrillic letters.
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forms/FormSpec.h"

namespace wingui {

// Control identifiers: the dialog buttons carry the system's own, so that Enter and Esc work as in any dialog.
constexpr int FirstControlId = 100;

int Scale(int pixels, UINT dpi);

class TWinForm {
public:
    // Captions `window`, sizes its client area and creates every control of `form` inside it, centred on the
    // screen's work area.
    TWinForm(HWND window, const forms::Form& form);
    ~TWinForm();
    TWinForm(const TWinForm&) = delete;
    TWinForm& operator=(const TWinForm&) = delete;

    const forms::Form& Form() const { return form_; }
    HWND Window() const { return window_; }
    UINT Dpi() const { return dpi_; }
    // The control of that name; a name missing from the table is a programming error and throws.
    HWND Get(std::string_view name) const;
    // The up-down buddy of a SpinEdit.
    HWND SpinOf(std::string_view name) const;
    // The table entry behind a control window, null for a window the form did not create.
    const forms::Control* ControlOf(HWND control) const;
    int IdOf(std::string_view name) const { return GetDlgCtrlID(Get(name)); }

    // Lays the window and its controls out again for another DPI (the window moved to another screen).
    void Rescale(UINT dpi, const RECT* suggested);

private:
    void CreateControls();
    void Layout(const RECT* suggested);
    HWND Create(const forms::Control& control, int id);

    HWND window_;
    const forms::Form& form_;
    UINT dpi_;
    HFONT font_ = nullptr;
    HFONT boldFont_ = nullptr;
    std::vector<std::pair<const forms::Control*, HWND>> controls_;
    std::vector<std::pair<const forms::Control*, HWND>> spins_;
};

// The DPI of a window (96 when the system cannot say): the window's own on Windows 10, its monitor's on 8.1, the
// system's before.
UINT DpiOf(HWND window);
// Grows a client rectangle to the window's outer frame at that DPI (at the system's DPI before Windows 10).
bool AdjustFrameForDpi(RECT& frame, HWND window, UINT dpi);
// Places a window's outer frame in the middle of the work area of the screen it is on.
void CentreOnScreen(HWND window);

// The text of a window, as UTF-8.
std::string WindowText(HWND window);
void SetWindowTextUtf8(HWND window, const std::string& text);

} // namespace wingui
