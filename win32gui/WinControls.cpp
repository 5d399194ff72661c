/*
 * Gives plain Windows controls their own drawing or input rules by placing a subclass procedure in
 * front of each. A Make function sets a control up once; from then on its procedure answers the
 * messages it cares about and hands the others to DefSubclassProc. What a control needs for
 * drawing travels with its window: the label's table entry as the subclass data, the picture's
 * bitmap and the gauge's font as window properties. The setters only store a value and invalidate
 * the control, and the drawing follows in WM_PAINT. Each procedure removes itself at WM_NCDESTROY.
 */
#include "win32gui/WinControls.h"

#include <commctrl.h>
#include <uxtheme.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace wingui {

namespace {

// Names of the window properties. A property holds only the handle, so the bitmap or font still
// belongs to whoever made it and must outlast its use here.
constexpr wchar_t PictureProperty[] = L"kxservice.picture";
constexpr wchar_t FontProperty[] = L"kxservice.font";

// The brush and colours the parent paints static controls with, so that drawn controls match the labels the
// system draws.
HBRUSH StaticBrush(HWND control, HDC dc) {
    // The parent may also set text and background colours in dc while answering. The brush belongs
    // to the parent or the system, so callers must not delete it.
    auto brush = reinterpret_cast<HBRUSH>(SendMessageW(
        GetParent(control), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control)));
    return brush ? brush : GetSysColorBrush(COLOR_BTNFACE);
}

// Labels are drawn here rather than by the system: the system's static control cannot centre wrapped text
// vertically, and the windows want that.
LRESULT CALLBACK LabelProc(HWND label, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR data) {
    switch (message) {
    // Reports the background as done: WM_PAINT fills the whole box itself, and erasing it first
    // would flicker.
    case WM_ERASEBKGND:
        return 1;
    case WM_SETTEXT:
    case WM_ENABLE: {
        // The standard control stores the new text or state first and may draw it in its own way,
        // so the label is invalidated afterwards to be drawn here again.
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
        // Set before StaticBrush, so that the parent can replace the colour. The grey of a
        // disabled label is set after it and therefore wins.
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        FillRect(dc, &box, StaticBrush(label, dc));
        if (!IsWindowEnabled(label))
            SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
        SetBkMode(dc, TRANSPARENT);
        HGDIOBJ oldFont = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0)));
        const int length = GetWindowTextLengthW(label);
        // One character longer than the text, because GetWindowTextW also writes a closing null;
        // the resize below cuts it off again.
        std::wstring text(static_cast<size_t>(length) + 1, L'\0');
        GetWindowTextW(label, text.data(), length + 1);
        text.resize(static_cast<size_t>(length));

        UINT flags = DT_NOPREFIX | (control->WordWrap ? DT_WORDBREAK : DT_SINGLELINE);
        flags |= control->Alignment == forms::HAlign::Centre  ? DT_CENTER
                 : control->Alignment == forms::HAlign::Right ? DT_RIGHT
                                                              : DT_LEFT;
        RECT area = box;
        // DT_CALCRECT only measures the text. In a box 60 high, text 26 high leaves 34 to spare,
        // so drawing starts 17 lower; text taller than the box starts at the top.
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
        // A subclass has to be taken off before its window is gone. The message still goes on to
        // the default handling below.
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
        // Shrinking 10 rows to 4 gives the source ranges 0-2, 2-5, 5-7 and 7-10, ends excluded, so
        // no row is lost or counted twice. When enlarging, a range can come out empty; the max
        // keeps one row in it, which also keeps count above zero.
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
                    // The four bytes are summed apart, alpha among them. Since the colours are
                    // already multiplied by alpha, fully transparent pixels add no colour to the
                    // edges.
                    for (int c = 0; c < 4; ++c)
                        sum[c] += (pixel >> (8 * c)) & 0xFF;
                }
            const uint32_t count = static_cast<uint32_t>((y1 - y0) * (x1 - x0));
            uint32_t pixel = 0;
            // Adding half the count rounds to the nearest value: a sum of 7 over 4 pixels gives (7
            // + 2) / 4 = 2, not 1.
            for (int c = 0; c < 4; ++c)
                pixel |= ((sum[c] + count / 2) / count) << (8 * c);
            target[static_cast<size_t>(ty) * static_cast<size_t>(tw) + static_cast<size_t>(tx)] = pixel;
        }
    }
    return target;
}

void PaintPicture(HWND picture, HDC dc, const RECT& box) {
    // Filled first, so that each early return below leaves a plain background, and so that the
    // transparent parts have something to show through.
    FillRect(dc, &box, StaticBrush(picture, dc));
    auto bitmap = static_cast<HBITMAP>(GetPropW(picture, PictureProperty));
    BITMAP info{};
    // Only 32-bit bitmaps carry the alpha byte that the code below relies on.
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
    // A negative height asks for rows from the top down, which is how ScalePixels indexes them.
    // Rows of 32-bit pixels have no padding, so the vector maps onto them exactly.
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
        // With alpha 128 a colour byte of 200 becomes (200 * 128 + 127) / 255 = 100. Alpha 255
        // leaves the colour as it was, and alpha 0 makes the whole pixel zero.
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
    // The section has the same top-down 32-bit layout as the vector, so a straight copy fits. Its
    // memory belongs to target and goes with it.
    std::copy(scaled.begin(), scaled.end(), static_cast<uint32_t*>(bits));
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(memory, target);
    // The constant alpha of 255 adds no fading of its own; only the alpha of each pixel counts.
    const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    AlphaBlend(dc, box.left, box.top, tw, th, memory, 0, 0, tw, th, blend);
    // A bitmap must be out of its device context before it can be deleted, hence this order.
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
        // Drops only the reference; the bitmap itself is left to its owner.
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
    // The font is kept in a property for the percentage text drawn below. The low word of lParam
    // says whether the sender wants a redraw at once.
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
        // Bar and text are put together off screen and copied over in one go, so the steps between
        // are never seen.
        HDC memory = CreateCompatibleDC(dc);
        HBITMAP canvas = CreateCompatibleBitmap(dc, std::max(width, 1), std::max(height, 1));
        HGDIOBJ oldBitmap = SelectObject(memory, canvas);
        // Has the original progress bar draw itself into the memory context instead of the window.
        DefSubclassProc(gauge, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(memory), PRF_CLIENT | PRF_ERASEBKGND);

        // The position can be read as a percentage because MakeGauge sets the range to 0..100.
        const int percent = static_cast<int>(SendMessageW(gauge, PBM_GETPOS, 0, 0));
        const std::wstring text = std::to_wstring(percent) + L"%";
        HGDIOBJ oldFont = SelectObject(memory, static_cast<HFONT>(GetPropW(gauge, FontProperty)));
        SetBkMode(memory, TRANSPARENT);
        SetTextColor(memory, RGB(0, 0, 0));
        RECT all = box;
        DrawTextW(memory, text.c_str(), -1, &all, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        // At 37 percent of a width of 200 the bar is 74 pixels wide. The second, white drawing of
        // the same text is clipped to it, so a digit lying across the edge changes colour at that
        // point.
        const RECT bar{box.left, box.top, box.left + width * percent / 100, box.bottom};
        HRGN clip = CreateRectRgnIndirect(&bar);
        SelectClipRgn(memory, clip);
        SetTextColor(memory, RGB(255, 255, 255));
        DrawTextW(memory, text.c_str(), -1, &all, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        SelectClipRgn(memory, nullptr);
        // SelectClipRgn works with a copy, so the region made here still has to be deleted.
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
        // Codes below 0x20 pass through, as backspace and the Ctrl shortcuts arrive as such
        // characters.
        if (wParam >= 0x20 && !IsCharAlphaNumericW(static_cast<wchar_t>(wParam))) {
            MessageBeep(MB_OK);
            return 0;
        }
        break;
    // Replaces the control's own paste, which would insert the text unfiltered: "ab-12 c" goes in
    // as "ab12c".
    case WM_PASTE: {
        std::wstring kept;
        if (OpenClipboard(edit)) {
            if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
                if (const auto* text = static_cast<const wchar_t*>(GlobalLock(data))) {
                    for (const wchar_t* c = text; *c; ++c)
                        if (IsCharAlphaNumericW(*c))
                            kept += *c;
                    // The data stays the clipboard's property, so it is unlocked but not freed.
                    GlobalUnlock(data);
                }
            }
            CloseClipboard();
        }
        // Puts the text in place of the selection, as a normal paste does; TRUE lets the user undo
        // it.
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

} // namespace

// Procedure and id 1 together name the subclass: a second call for the same label only swaps the
// table entry, and removal has to give the same id.
void MakeLabel(HWND label, const forms::Control& control) {
    SetWindowSubclass(label, LabelProc, 1, reinterpret_cast<DWORD_PTR>(&control));
}

void MakePicture(HWND picture) {
    SetWindowSubclass(picture, PictureProc, 1, 0);
}

void MakeGauge(HWND gauge) {
    // Without a visual style the bar takes the colours given; a blank name is what switches the style off.
    SetWindowTheme(gauge, L" ", L" ");
    SendMessageW(gauge, PBM_SETRANGE32, 0, 100);
    // The black bar and white ground have to match the text colours in GaugeProc, or the figure
    // would vanish into them.
    SendMessageW(gauge, PBM_SETBARCOLOR, 0, RGB(0, 0, 0));
    SendMessageW(gauge, PBM_SETBKCOLOR, 0, RGB(255, 255, 255));
    SetWindowSubclass(gauge, GaugeProc, 1, 0);
}

// A zero PasswordChar would show the text as typed, and a zero MaxLength means the control's
// largest length, not none.
void MakePasswordEdit(HWND edit, const forms::Control& control) {
    SendMessageW(edit, EM_SETPASSWORDCHAR, static_cast<WPARAM>(control.PasswordChar), 0);
    SendMessageW(edit, EM_SETLIMITTEXT, static_cast<WPARAM>(control.MaxLength), 0);
    SetWindowSubclass(edit, PasswordProc, 1, 0);
}

// The bitmap shown before is not deleted, and a null one leaves just the background.
void SetPicture(HWND picture, HBITMAP bitmap) {
    SetPropW(picture, PictureProperty, bitmap);
    InvalidateRect(picture, nullptr, TRUE);
}

// Values outside the range are pulled in: 130 becomes 100 and -5 becomes 0. An unchanged value
// returns early and saves a repaint. The whole gauge is invalidated because the figure can lie
// outside the part of the bar that changed.
void SetGaugePercent(HWND gauge, int percent) {
    percent = std::clamp(percent, 0, 100);
    if (GaugePercentOf(gauge) == percent)
        return;
    SendMessageW(gauge, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
    InvalidateRect(gauge, nullptr, FALSE);
}

// Asks the control itself, so there is no second copy of the value to keep in step.
int GaugePercentOf(HWND gauge) {
    return static_cast<int>(SendMessageW(gauge, PBM_GETPOS, 0, 0));
}

} // namespace wingui
