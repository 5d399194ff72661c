#include "win32gui/WinForm.h"

#include <commctrl.h>
#include <uxtheme.h>

#include <algorithm>
#include <stdexcept>

#include "platform/win32/WinText.h"

namespace wingui {

using platform::win32::Utf8;
using platform::win32::Wide;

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

constexpr wchar_t PictureProperty[] = L"kxservice.picture";
constexpr wchar_t FontProperty[] = L"kxservice.font";

// The brush and colours the parent paints static controls with, so that drawn controls match the labels the
// system draws.
HBRUSH StaticBrush(HWND control, HDC dc) {
    auto brush = reinterpret_cast<HBRUSH>(SendMessageW(
        GetParent(control), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control)));
    return brush ? brush : GetSysColorBrush(COLOR_BTNFACE);
}

// Labels are drawn here rather than by the system: the system's static control cannot centre wrapped text
// vertically, and the windows want that.
LRESULT CALLBACK LabelProc(HWND label, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR data) {
    switch (message) {
    case WM_ERASEBKGND:
        return 1;
    case WM_SETTEXT:
    case WM_ENABLE: {
        const LRESULT result = DefSubclassProc(label, message, wParam, lParam);
        InvalidateRect(label, nullptr, TRUE);
        return result;
    }
    case WM_PAINT: {
        const auto* control = reinterpret_cast<const forms::Control*>(data);
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(label, &paint);
        RECT box;
        GetClientRect(label, &box);
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        FillRect(dc, &box, StaticBrush(label, dc));
        if (!IsWindowEnabled(label))
            SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
        SetBkMode(dc, TRANSPARENT);
        HGDIOBJ oldFont = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0)));
        const int length = GetWindowTextLengthW(label);
        std::wstring text(static_cast<size_t>(length) + 1, L'\0');
        GetWindowTextW(label, text.data(), length + 1);
        text.resize(static_cast<size_t>(length));

        UINT flags = DT_NOPREFIX | (control->WordWrap ? DT_WORDBREAK : DT_SINGLELINE);
        flags |= control->Alignment == forms::HAlign::Centre  ? DT_CENTER
                 : control->Alignment == forms::HAlign::Right ? DT_RIGHT
                                                              : DT_LEFT;
        RECT area = box;
        if (control->Layout == forms::VAlign::Centre) {
            RECT measured = box;
            DrawTextW(dc, text.c_str(), length, &measured, flags | DT_CALCRECT);
            const int spare = (box.bottom - box.top) - (measured.bottom - measured.top);
            if (spare > 0)
                area.top += spare / 2;
        }
        DrawTextW(dc, text.c_str(), length, &area, flags);
        SelectObject(dc, oldFont);
        EndPaint(label, &paint);
        return 0;
    }
    case WM_NCDESTROY:
        RemoveWindowSubclass(label, LabelProc, 1);
        break;
    default:
        break;
    }
    return DefSubclassProc(label, message, wParam, lParam);
}

// Scales premultiplied 32-bit pixels to another size by averaging the source area under each target pixel,
// which keeps the picture smooth at every DPI.
std::vector<uint32_t> ScalePixels(const std::vector<uint32_t>& source, int sw, int sh, int tw, int th) {
    std::vector<uint32_t> target(static_cast<size_t>(tw) * static_cast<size_t>(th));
    for (int ty = 0; ty < th; ++ty) {
        const int y0 = ty * sh / th;
        const int y1 = std::max(y0 + 1, (ty + 1) * sh / th);
        for (int tx = 0; tx < tw; ++tx) {
            const int x0 = tx * sw / tw;
            const int x1 = std::max(x0 + 1, (tx + 1) * sw / tw);
            uint32_t sum[4] = {0, 0, 0, 0};
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    const uint32_t pixel =
                        source[static_cast<size_t>(y) * static_cast<size_t>(sw) + static_cast<size_t>(x)];
                    for (int c = 0; c < 4; ++c)
                        sum[c] += (pixel >> (8 * c)) & 0xFF;
                }
            const uint32_t count = static_cast<uint32_t>((y1 - y0) * (x1 - x0));
            uint32_t pixel = 0;
            for (int c = 0; c < 4; ++c)
                pixel |= ((sum[c] + count / 2) / count) << (8 * c);
            target[static_cast<size_t>(ty) * static_cast<size_t>(tw) + static_cast<size_t>(tx)] = pixel;
        }
    }
    return target;
}

void PaintPicture(HWND picture, HDC dc, const RECT& box) {
    FillRect(dc, &box, StaticBrush(picture, dc));
    auto bitmap = static_cast<HBITMAP>(GetPropW(picture, PictureProperty));
    BITMAP info{};
    if (!bitmap || !GetObjectW(bitmap, sizeof info, &info) || info.bmBitsPixel != 32)
        return;
    const int sw = info.bmWidth;
    const int sh = std::abs(info.bmHeight);
    const int tw = box.right - box.left;
    const int th = box.bottom - box.top;
    if (sw <= 0 || sh <= 0 || tw <= 0 || th <= 0)
        return;
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = sw;
    format.bmiHeader.biHeight = -sh;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    std::vector<uint32_t> source(static_cast<size_t>(sw) * static_cast<size_t>(sh));
    if (!GetDIBits(dc, bitmap, 0, static_cast<UINT>(sh), source.data(), &format, DIB_RGB_COLORS))
        return;
    // The image file keeps its colours apart from their alpha, as image files do; AlphaBlend wants them
    // multiplied by it.
    for (uint32_t& pixel : source) {
        const uint32_t alpha = pixel >> 24;
        uint32_t premultiplied = alpha << 24;
        for (int shift = 0; shift < 24; shift += 8)
            premultiplied |= ((((pixel >> shift) & 0xFF) * alpha + 127) / 255) << shift;
        pixel = premultiplied;
    }
    std::vector<uint32_t> scaled = ScalePixels(source, sw, sh, tw, th);

    format.bmiHeader.biWidth = tw;
    format.bmiHeader.biHeight = -th;
    void* bits = nullptr;
    HBITMAP target = CreateDIBSection(dc, &format, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!target)
        return;
    std::copy(scaled.begin(), scaled.end(), static_cast<uint32_t*>(bits));
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(memory, target);
    const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    AlphaBlend(dc, box.left, box.top, tw, th, memory, 0, 0, tw, th, blend);
    SelectObject(memory, old);
    DeleteDC(memory);
    DeleteObject(target);
}

LRESULT CALLBACK PictureProc(HWND picture, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
    switch (message) {
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(picture, &paint);
        RECT box;
        GetClientRect(picture, &box);
        PaintPicture(picture, dc, box);
        EndPaint(picture, &paint);
        return 0;
    }
    case WM_NCDESTROY:
        RemovePropW(picture, PictureProperty);
        RemoveWindowSubclass(picture, PictureProc, 1);
        break;
    default:
        break;
    }
    return DefSubclassProc(picture, message, wParam, lParam);
}

// The common progress bar, drawn by the system without a theme (black on white), with the percentage written
// over it: black on the white part and white on the bar.
LRESULT CALLBACK GaugeProc(HWND gauge, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
    switch (message) {
    case WM_ERASEBKGND:
        return 1;
    case WM_SETFONT:
        SetPropW(gauge, FontProperty, reinterpret_cast<HANDLE>(wParam));
        if (LOWORD(lParam))
            InvalidateRect(gauge, nullptr, FALSE);
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(GetPropW(gauge, FontProperty));
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(gauge, &paint);
        RECT box;
        GetClientRect(gauge, &box);
        const int width = box.right - box.left;
        const int height = box.bottom - box.top;
        HDC memory = CreateCompatibleDC(dc);
        HBITMAP canvas = CreateCompatibleBitmap(dc, std::max(width, 1), std::max(height, 1));
        HGDIOBJ oldBitmap = SelectObject(memory, canvas);
        DefSubclassProc(gauge, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(memory), PRF_CLIENT | PRF_ERASEBKGND);

        const int percent = static_cast<int>(SendMessageW(gauge, PBM_GETPOS, 0, 0));
        const std::wstring text = std::to_wstring(percent) + L"%";
        HGDIOBJ oldFont = SelectObject(memory, static_cast<HFONT>(GetPropW(gauge, FontProperty)));
        SetBkMode(memory, TRANSPARENT);
        SetTextColor(memory, RGB(0, 0, 0));
        RECT all = box;
        DrawTextW(memory, text.c_str(), -1, &all, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        const RECT bar{box.left, box.top, box.left + width * percent / 100, box.bottom};
        HRGN clip = CreateRectRgnIndirect(&bar);
        SelectClipRgn(memory, clip);
        SetTextColor(memory, RGB(255, 255, 255));
        DrawTextW(memory, text.c_str(), -1, &all, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        SelectClipRgn(memory, nullptr);
        DeleteObject(clip);
        SelectObject(memory, oldFont);

        BitBlt(dc, 0, 0, width, height, memory, 0, 0, SRCCOPY);
        SelectObject(memory, oldBitmap);
        DeleteObject(canvas);
        DeleteDC(memory);
        EndPaint(gauge, &paint);
        return 0;
    }
    case WM_NCDESTROY:
        RemovePropW(gauge, FontProperty);
        RemoveWindowSubclass(gauge, GaugeProc, 1);
        break;
    default:
        break;
    }
    return DefSubclassProc(gauge, message, wParam, lParam);
}

// A password field takes letters and digits only, typed or pasted.
LRESULT CALLBACK PasswordProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
    switch (message) {
    case WM_CHAR:
        if (wParam >= 0x20 && !IsCharAlphaNumericW(static_cast<wchar_t>(wParam))) {
            MessageBeep(MB_OK);
            return 0;
        }
        break;
    case WM_PASTE: {
        std::wstring kept;
        if (OpenClipboard(edit)) {
            if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
                if (const auto* text = static_cast<const wchar_t*>(GlobalLock(data))) {
                    for (const wchar_t* c = text; *c; ++c)
                        if (IsCharAlphaNumericW(*c))
                            kept += *c;
                    GlobalUnlock(data);
                }
            }
            CloseClipboard();
        }
        SendMessageW(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(kept.c_str()));
        return 0;
    }
    case WM_NCDESTROY:
        RemoveWindowSubclass(edit, PasswordProc, 1);
        break;
    default:
        break;
    }
    return DefSubclassProc(edit, message, wParam, lParam);
}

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

void SetPicture(HWND picture, HBITMAP bitmap) {
    SetPropW(picture, PictureProperty, bitmap);
    InvalidateRect(picture, nullptr, TRUE);
}

void SetGaugePercent(HWND gauge, int percent) {
    percent = std::clamp(percent, 0, 100);
    if (GaugePercentOf(gauge) == percent)
        return;
    SendMessageW(gauge, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
    InvalidateRect(gauge, nullptr, FALSE);
}

int GaugePercentOf(HWND gauge) {
    return static_cast<int>(SendMessageW(gauge, PBM_GETPOS, 0, 0));
}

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
        SetWindowSubclass(window, LabelProc, 1, reinterpret_cast<DWORD_PTR>(&control));
        break;
    case Picture:
        SetWindowSubclass(window, PictureProc, 1, 0);
        break;
    case Gauge:
        // Without a visual style the bar takes the colours given; a blank name is what switches the style off.
        SetWindowTheme(window, L" ", L" ");
        SendMessageW(window, PBM_SETRANGE32, 0, 100);
        SendMessageW(window, PBM_SETBARCOLOR, 0, RGB(0, 0, 0));
        SendMessageW(window, PBM_SETBKCOLOR, 0, RGB(255, 255, 255));
        SetWindowSubclass(window, GaugeProc, 1, 0);
        break;
    case PasswordEdit:
        SendMessageW(window, EM_SETPASSWORDCHAR, static_cast<WPARAM>(control.PasswordChar), 0);
        SendMessageW(window, EM_SETLIMITTEXT, static_cast<WPARAM>(control.MaxLength), 0);
        SetWindowSubclass(window, PasswordProc, 1, 0);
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
