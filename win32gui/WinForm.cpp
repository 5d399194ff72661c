#include "win32gui/WinForm.h"

#include <commctrl.h>

#include <algorithm>
#include <stdexcept>

#include "platform/WideText.h"
#include "win32gui/WinControls.h"

namespace wingui {

using platform::Utf8;
using platform::Wide;

int Scale(int pixels, UINT dpi) {
    return MulDiv(pixels, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

namespace {

// The per-monitor DPI functions came with Windows 8.1 (GetDpiForMonitor) and Windows 10 1607 (GetDpiForWindow,
// AdjustWindowRectExForDpi). Imported directly they would stop the program from starting at all on the older
// systems its manifest names, so they are looked up at run time and the system-wide DPI stands in where they
// are missing (Windows 7 knows only that one).
template <typename Function> Function SystemFunction(HMODULE module, const char* name) {
    if (!module)
        return nullptr;
    // FARPROC is a generic function pointer; the detour through void* keeps -Wcast-function-type quiet.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

HMODULE User32() {
    static const HMODULE module = GetModuleHandleW(L"user32.dll");
    return module;
}

using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using AdjustWindowRectExForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
constexpr int EffectiveDpi = 0; // MDT_EFFECTIVE_DPI of shellscalingapi.h

UINT MonitorDpi(HWND window) {
    // shcore.dll exists from Windows 8.1 on; loaded from the system folder only.
    static const auto getDpiForMonitor = SystemFunction<GetDpiForMonitorFn>(
        LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), "GetDpiForMonitor");
    UINT x = 0, y = 0;
    if (getDpiForMonitor &&
        SUCCEEDED(getDpiForMonitor(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), EffectiveDpi, &x, &y)))
        return x;
    return 0;
}

UINT SystemDpi(HWND window) {
    const HDC dc = GetDC(window);
    if (!dc)
        return 0;
    const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(window, dc);
    return dpi > 0 ? static_cast<UINT>(dpi) : 0;
}

} // namespace

UINT DpiOf(HWND window) {
    static const auto getDpiForWindow = SystemFunction<GetDpiForWindowFn>(User32(), "GetDpiForWindow");
    UINT dpi = 0;
    if (window && getDpiForWindow)
        dpi = getDpiForWindow(window);
    if (!dpi && window)
        dpi = MonitorDpi(window);
    if (!dpi)
        dpi = SystemDpi(window);
    return dpi ? dpi : USER_DEFAULT_SCREEN_DPI;
}

bool AdjustFrameForDpi(RECT& frame, HWND window, UINT dpi) {
    static const auto adjustForDpi = SystemFunction<AdjustWindowRectExForDpiFn>(User32(), "AdjustWindowRectExForDpi");
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
    if (adjustForDpi)
        return adjustForDpi(&frame, style, FALSE, exStyle, dpi) != 0;
    // Before Windows 10 the frame's metrics are the system DPI's, which is what this one uses.
    return AdjustWindowRectEx(&frame, style, FALSE, exStyle) != 0;
}

void CentreOnScreen(HWND window) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    // The monitor the window is on, or (not shown yet) the one the system put it on for this start.
    if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor))
        return;
    const RECT& area = monitor.rcWork;
    if (IsIconic(window)) {
        // A minimised window's rectangle is its icon's; the place it comes back to is its placement's normal
        // rectangle, kept relative to the work area.
        WINDOWPLACEMENT placement{};
        placement.length = sizeof placement;
        if (!GetWindowPlacement(window, &placement))
            return;
        RECT& normal = placement.rcNormalPosition;
        OffsetRect(&normal, (area.right - area.left - (normal.right - normal.left)) / 2 - normal.left,
                   (area.bottom - area.top - (normal.bottom - normal.top)) / 2 - normal.top);
        SetWindowPlacement(window, &placement);
        return;
    }
    RECT frame{};
    GetWindowRect(window, &frame);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    SetWindowPos(window, nullptr, area.left + (area.right - area.left - width) / 2,
                 area.top + (area.bottom - area.top - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

std::string WindowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(window, text.data(), length + 1);
    return Utf8(text.data(), static_cast<size_t>(std::max(copied, 0)));
}

void SetWindowTextUtf8(HWND window, const std::string& text) {
    SetWindowTextW(window, Wide(text).c_str());
}

namespace {

HFONT CreateFormFont(const forms::FontSpec& font, bool bold, UINT dpi) {
    // The Cyrillic character set makes the system map the face to one of the same look that has the letters
    // the captions use; an outline font rather than the face's bitmap one, so that it scales with the DPI and
    // shows bold as bold.
    return CreateFontW(-MulDiv(font.Points, static_cast<int>(dpi), 72), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE,
                       FALSE, FALSE, RUSSIAN_CHARSET, OUT_TT_ONLY_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_SWISS, Wide(font.Face).c_str());
}

int ButtonId(forms::ControlKind kind, int fallback) {
    switch (kind) {
    case forms::ControlKind::OkButton:
        return IDOK;
    case forms::ControlKind::CancelButton:
        return IDCANCEL;
    case forms::ControlKind::HelpButton:
        return IDHELP;
    default:
        return fallback;
    }
}

struct WindowClass {
    const wchar_t* Name;
    DWORD Style;
    DWORD ExStyle = 0;
};

WindowClass ClassFor(const forms::Control& control) {
    using enum forms::ControlKind;
    switch (control.Kind) {
    case Label:
        return {L"STATIC", SS_NOPREFIX};
    case Button:
    case CancelButton:
    case HelpButton:
        return {L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP};
    case OkButton:
        return {L"BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP};
    case CheckBox:
        return {L"BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP};
    case GroupBox:
        return {L"BUTTON", BS_GROUPBOX};
    case Picture:
        return {L"STATIC", SS_NOPREFIX};
    case DropDownList:
        return {L"COMBOBOX", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP};
    case SpinEdit:
        return {L"EDIT",
                ES_NUMBER | ES_AUTOHSCROLL | WS_TABSTOP | (control.Alignment == forms::HAlign::Right ? ES_RIGHT : 0u),
                WS_EX_CLIENTEDGE};
    case PasswordEdit:
        return {L"EDIT", ES_PASSWORD | ES_AUTOHSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE};
    case Gauge:
        return {PROGRESS_CLASSW, PBS_SMOOTH | WS_BORDER};
    }
    return {L"STATIC", 0};
}

} // namespace

TWinForm::TWinForm(HWND window, const forms::Form& form) : window_(window), form_(form), dpi_(DpiOf(window)) {
    SetWindowTextUtf8(window_, form_.Caption);
    CreateControls();
    Layout(nullptr);
}

TWinForm::~TWinForm() {
    // The controls go with the window; the fonts they use are the form's.
    for (const auto& entry : controls_)
        if (IsWindow(entry.second))
            SendMessageW(entry.second, WM_SETFONT, 0, FALSE);
    if (font_)
        DeleteObject(font_);
    if (boldFont_)
        DeleteObject(boldFont_);
}

HWND TWinForm::Get(std::string_view name) const {
    for (const auto& [control, window] : controls_)
        if (name == control->Name)
            return window;
    throw std::logic_error(std::string(form_.Name) + " has no control " + std::string(name));
}

HWND TWinForm::SpinOf(std::string_view name) const {
    for (const auto& [control, window] : spins_)
        if (name == control->Name)
            return window;
    throw std::logic_error(std::string(form_.Name) + " has no spin edit " + std::string(name));
}

const forms::Control* TWinForm::ControlOf(HWND window) const {
    for (const auto& entry : controls_)
        if (entry.second == window)
            return entry.first;
    return nullptr;
}

HWND TWinForm::Create(const forms::Control& control, int id) {
    const WindowClass kind = ClassFor(control);
    HWND window = CreateWindowExW(
        kind.ExStyle, kind.Name, Wide(control.Caption).c_str(), WS_CHILD | WS_VISIBLE | kind.Style, 0, 0, 0, 0, window_,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
    if (!window)
        throw std::runtime_error(std::string("cannot create the control ") + control.Name);
    using enum forms::ControlKind;
    switch (control.Kind) {
    case Label:
        MakeLabel(window, control);
        break;
    case Picture:
        MakePicture(window);
        break;
    case Gauge:
        MakeGauge(window);
        break;
    case PasswordEdit:
        MakePasswordEdit(window, control);
        break;
    case SpinEdit: {
        HWND spin =
            CreateWindowExW(0, UPDOWN_CLASSW, L"",
                            WS_CHILD | WS_VISIBLE | UDS_ALIGNRIGHT | UDS_SETBUDDYINT | UDS_ARROWKEYS | UDS_NOTHOUSANDS,
                            0, 0, 0, 0, window_, nullptr, GetModuleHandleW(nullptr), nullptr);
        SendMessageW(spin, UDM_SETRANGE32, static_cast<WPARAM>(control.Min), static_cast<LPARAM>(control.Max));
        UDACCEL step{0, static_cast<UINT>(control.Increment)};
        SendMessageW(spin, UDM_SETACCEL, 1, reinterpret_cast<LPARAM>(&step));
        SendMessageW(spin, UDM_SETBUDDY, reinterpret_cast<WPARAM>(window), 0);
        SendMessageW(spin, UDM_SETPOS32, 0, static_cast<LPARAM>(control.Value));
        spins_.emplace_back(&control, spin);
        break;
    }
    default:
        break;
    }
    return window;
}

void TWinForm::CreateControls() {
    int next = FirstControlId;
    for (const forms::Control& control : form_.Controls)
        controls_.emplace_back(&control, Create(control, ButtonId(control.Kind, next++)));
}

void TWinForm::Layout(const RECT* suggested) {
    if (font_)
        DeleteObject(font_);
    if (boldFont_)
        DeleteObject(boldFont_);
    font_ = CreateFormFont(form_.Font, false, dpi_);
    boldFont_ = CreateFormFont(form_.Font, true, dpi_);
    SendMessageW(window_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);

    RECT frame{0, 0, Scale(form_.ClientWidth, dpi_), Scale(form_.ClientHeight, dpi_)};
    AdjustFrameForDpi(frame, window_, dpi_);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    if (suggested)
        SetWindowPos(window_, nullptr, suggested->left, suggested->top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    else
        SetWindowPos(window_, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    for (const auto& [control, window] : controls_) {
        // A control inside a group box is placed relative to the box's corner.
        int left = control->Bounds.Left;
        int top = control->Bounds.Top;
        for (const char* parent = control->Parent; parent; parent = form_.Find(parent).Parent) {
            left += form_.Find(parent).Bounds.Left;
            top += form_.Find(parent).Bounds.Top;
        }
        int height = Scale(control->Bounds.Height, dpi_);
        if (control->Kind == forms::ControlKind::DropDownList) {
            // A combo box's window also holds its open list; the closed box gets its height from the item height.
            SendMessageW(window, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), std::max(height - 6, 1));
            height *= 8;
        }
        SetWindowPos(window, nullptr, Scale(left, dpi_), Scale(top, dpi_), Scale(control->Bounds.Width, dpi_), height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(control->Bold ? boldFont_ : font_), FALSE);
        InvalidateRect(window, nullptr, TRUE);
    }
    // An up-down control sits over the right end of its field; placing the field again moves it back there.
    for (const auto& [control, spin] : spins_)
        SendMessageW(spin, UDM_SETBUDDY, reinterpret_cast<WPARAM>(Get(control->Name)), 0);
    if (!suggested)
        CentreOnScreen(window_);
}

void TWinForm::Rescale(UINT dpi, const RECT* suggested) {
    dpi_ = dpi;
    Layout(suggested);
}

} // namespace wingui
