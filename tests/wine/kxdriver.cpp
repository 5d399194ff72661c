// kxdriver: acts as the user of a Windows window program, for the end-to-end tests that run both under Wine on
// Linux. It reads a script from stdin (or takes one command from its own arguments) and runs it line by line:
//
//   wait <caption> [ms]             a visible top-level window with exactly that caption appears; prints
//                                   "window: <class> <client width>x<client height>"
//   gone <caption> [ms]             no such window is left
//   click <caption> <x> <y>         brings the window to the front and clicks the mouse at that client point;
//                                   prints "hit: <class> <text>" of what the pointer landed on
//   answer <caption> <id> [ms [file.png]]
//                                   a dialog box with that caption: prints "answer: <its text>", takes a shot of
//                                   it when a file is named, presses button id and waits for the box to go
//   openfile <path> [ms [file.png]] an open-file dialog: prints "filetype: <the file type shown>", types the path
//                                   into its file-name box, takes the shot, presses OK
//   shot <caption> <file.png> [ms]  a PNG of the window, frame included, as the screen shows it
//   close <caption> [ms]            asks the window to close, as its close box would
//   key <caption> <keys>            brings the window to the front and types a key with its modifiers, as the
//                                   keyboard would: "Ctrl+U", "Alt+Space", "Enter", a letter or digit
//
// Captions and paths with spaces go in double quotes; lines starting with '#' are comments. Every wait has a
// limit (10 s unless given), so a script never hangs. Exit codes: 0 all done, 1 a wait ran out, 2 a malformed
// command, 3 an action failed; the reason goes to stderr with the line number.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwctype>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

namespace {

constexpr DWORD DefaultWaitMs = 10000;
constexpr DWORD LongestWaitMs = 600000;
constexpr DWORD PollMs = 50;
// The longest a pressed button's dialog may take to go away before the press counts as lost.
constexpr DWORD CloseWaitMs = 5000;
// Controls of the explorer-style open-file dialog: the file-name box (Wine's cmb13, edt1 on older dialogs) and
// the file-type list.
constexpr int FileNameCombo = 0x47C;
constexpr int FileNameEdit = 0x480;
constexpr int FileTypeCombo = 0x470;

enum Exit { ExitOk = 0, ExitTimedOut = 1, ExitBadCommand = 2, ExitFailed = 3 };

struct Failure {
    int Code;
    std::string Text;
};

std::wstring Wide(const std::string& s) {
    if (s.empty())
        return {};
    std::wstring w(MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size()));
    return w;
}

std::string Utf8(const std::wstring& w) {
    if (w.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// The text of a window of this or another process: WM_GETTEXT with a time limit, so a program that is stuck
// cannot stop the driver.
std::wstring TextOf(HWND hwnd) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length))
        return {};
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                             2000, &copied))
        return {};
    text.resize(copied);
    return text;
}

std::wstring ClassOf(HWND hwnd) {
    wchar_t name[256] = {};
    GetClassNameW(hwnd, name, 256);
    return name;
}

// One line of output: newlines inside a text become "\n" so that each result stays one line.
void Print(const std::string& key, const std::wstring& value) {
    std::string line = key + ": ";
    for (const char c : Utf8(value)) {
        if (c == '\r')
            continue;
        if (c == '\n')
            line += "\\n";
        else
            line += c;
    }
    line += '\n';
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

struct Search {
    const std::wstring* Caption;
    const wchar_t* Class; // null: any
    bool (*Accept)(HWND);
    HWND Found;
};

BOOL CALLBACK MatchTopLevel(HWND hwnd, LPARAM param) {
    auto& s = *reinterpret_cast<Search*>(param);
    if (!IsWindowVisible(hwnd))
        return TRUE;
    if (s.Class && ClassOf(hwnd) != s.Class)
        return TRUE;
    if (s.Caption && TextOf(hwnd) != *s.Caption)
        return TRUE;
    if (s.Accept && !s.Accept(hwnd))
        return TRUE;
    s.Found = hwnd;
    return FALSE;
}

HWND FindTopLevel(const std::wstring* caption, const wchar_t* cls, bool (*accept)(HWND) = nullptr) {
    Search s{caption, cls, accept, nullptr};
    EnumWindows(MatchTopLevel, reinterpret_cast<LPARAM>(&s));
    return s.Found;
}

BOOL CALLBACK ListVisible(HWND hwnd, LPARAM param) {
    auto& list = *reinterpret_cast<std::wstring*>(param);
    if (IsWindowVisible(hwnd))
        list += (list.empty() ? L"" : L", ") + ClassOf(hwnd) + L" \"" + TextOf(hwnd) + L"\"";
    return TRUE;
}

// What the screen shows instead, for the message of a wait that ran out.
std::string VisibleWindows() {
    std::wstring list;
    EnumWindows(ListVisible, reinterpret_cast<LPARAM>(&list));
    return "; on the screen: " + (list.empty() ? std::string("nothing") : Utf8(list));
}

HWND WaitFor(const std::string& what, const std::wstring* caption, const wchar_t* cls, DWORD ms,
             bool (*accept)(HWND) = nullptr) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (HWND hwnd = FindTopLevel(caption, cls, accept))
            return hwnd;
        if (GetTickCount() - start >= ms)
            throw Failure{ExitTimedOut, "no " + what + " after " + std::to_string(ms) + " ms" + VisibleWindows()};
        Sleep(PollMs);
    }
}

HWND WaitForWindow(const std::wstring& caption, DWORD ms, const wchar_t* cls = nullptr) {
    return WaitFor("window \"" + Utf8(caption) + "\"", &caption, cls, ms);
}

bool Shown(HWND hwnd) {
    return IsWindow(hwnd) && IsWindowVisible(hwnd);
}

bool WaitGone(HWND hwnd, DWORD ms) {
    const DWORD start = GetTickCount();
    while (Shown(hwnd)) {
        if (GetTickCount() - start >= ms)
            return false;
        Sleep(PollMs);
    }
    return true;
}

// The window goes on top and gets the keyboard; other processes' windows may be brought forward only while
// the system lets this one, which Wine always does. A window that has just appeared may still be placed by its
// program (centred once its contents are known): a user waits for it to hold still before aiming, and so does this.
void BringToFront(HWND hwnd) {
    if (IsIconic(hwnd))
        ShowWindow(hwnd, SW_RESTORE);
    SetForegroundWindow(hwnd);
    BringWindowToTop(hwnd);
    const DWORD start = GetTickCount();
    while (GetForegroundWindow() != hwnd && GetTickCount() - start < 2000)
        Sleep(PollMs);
    RECT before{};
    GetWindowRect(hwnd, &before);
    for (int still = 0; still < 3 && GetTickCount() - start < 5000;) {
        // The program repaints what was uncovered in its own time.
        Sleep(150);
        RECT now{};
        GetWindowRect(hwnd, &now);
        still = EqualRect(&now, &before) ? still + 1 : 0;
        before = now;
    }
}

// The window a click at `at` reaches, found as the system finds it: the topmost visible child under the point,
// passing over those that call themselves transparent there (group boxes) to the siblings below them. Asked
// from another process, WindowFromPoint alone stops at such a window.
HWND WindowAt(POINT at) {
    HWND hit = WindowFromPoint(at);
    if (!hit)
        return nullptr;
    HWND parent = GetAncestor(hit, GA_ROOT);
    for (HWND child = GetWindow(parent, GW_CHILD); child;) {
        RECT r{};
        GetWindowRect(child, &r);
        DWORD_PTR test = HTCLIENT;
        if (IsWindowVisible(child) && PtInRect(&r, at) &&
            (!SendMessageTimeoutW(child, WM_NCHITTEST, 0, MAKELPARAM(at.x, at.y), SMTO_ABORTIFHUNG, 2000, &test) ||
             static_cast<LRESULT>(test) != HTTRANSPARENT)) {
            // A disabled control does not take the click; its parent sees it.
            if (!IsWindowEnabled(child))
                return parent;
            parent = child;
            child = GetWindow(child, GW_CHILD);
        } else {
            child = GetWindow(child, GW_HWNDNEXT);
        }
    }
    return parent;
}

void Click(HWND hwnd, int x, int y) {
    BringToFront(hwnd);
    POINT at{x, y};
    ClientToScreen(hwnd, &at);
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    INPUT move{};
    move.type = INPUT_MOUSE;
    move.mi.dx = MulDiv(at.x - left, 65536, width) + 1;
    move.mi.dy = MulDiv(at.y - top, 65536, height) + 1;
    move.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
    SendInput(1, &move, sizeof move);
    // Under Wine on X the move above changes only Wine's idea of the pointer; the X pointer stays where it was,
    // and the next X crossing or motion event (raising a window makes one) puts Wine's pointer back there, so a
    // click would land elsewhere. SetCursorPos moves the X pointer too. The press waits until the pointer has
    // stayed on the spot for a while.
    int still = 0;
    for (const DWORD start = GetTickCount(); still < 4 && GetTickCount() - start < 5000;) {
        POINT now{};
        GetCursorPos(&now);
        if (now.x == at.x && now.y == at.y) {
            ++still;
        } else {
            still = 0;
            SetCursorPos(at.x, at.y);
        }
        Sleep(PollMs);
    }
    if (still < 4)
        throw Failure{ExitFailed, "the pointer does not stay at " + std::to_string(at.x) + "," + std::to_string(at.y)};
    HWND hit = WindowAt(at);
    Print("hit", hit ? ClassOf(hit) + L" " + TextOf(hit) : L"nothing");
    INPUT press[2] = {};
    press[0].type = press[1].type = INPUT_MOUSE;
    press[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    press[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    if (SendInput(2, press, sizeof press[0]) != 2)
        throw Failure{ExitFailed, "the system took no mouse input"};
    Sleep(100);
}

// "Ctrl+U" and the like: the virtual keys to hold, the key pressed last.
std::vector<WORD> KeysOf(const std::wstring& combo) {
    std::vector<WORD> keys;
    size_t start = 0;
    for (;;) {
        const size_t plus = combo.find(L'+', start);
        const std::wstring name = combo.substr(start, plus == std::wstring::npos ? std::wstring::npos : plus - start);
        if (name == L"Ctrl")
            keys.push_back(VK_CONTROL);
        else if (name == L"Alt")
            keys.push_back(VK_MENU);
        else if (name == L"Shift")
            keys.push_back(VK_SHIFT);
        else if (name == L"Space")
            keys.push_back(VK_SPACE);
        else if (name == L"Enter")
            keys.push_back(VK_RETURN);
        else if (name.size() == 1 && iswalnum(name[0]) && name[0] < 128)
            keys.push_back(static_cast<WORD>(towupper(name[0])));
        else
            throw Failure{ExitBadCommand, "no key \"" + Utf8(name) + "\""};
        if (plus == std::wstring::npos)
            return keys;
        start = plus + 1;
    }
}

void Type(HWND hwnd, const std::wstring& combo) {
    const std::vector<WORD> keys = KeysOf(combo);
    BringToFront(hwnd);
    std::vector<INPUT> input;
    for (WORD key : keys) {
        INPUT down{};
        down.type = INPUT_KEYBOARD;
        down.ki.wVk = key;
        input.push_back(down);
    }
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        INPUT up{};
        up.type = INPUT_KEYBOARD;
        up.ki.wVk = *key;
        up.ki.dwFlags = KEYEVENTF_KEYUP;
        input.push_back(up);
    }
    if (SendInput(static_cast<UINT>(input.size()), input.data(), sizeof input[0]) != input.size())
        throw Failure{ExitFailed, "the system took no keyboard input"};
    Sleep(100);
}

void ShotOf(HWND hwnd, const std::wstring& file);

BOOL CALLBACK LongestStatic(HWND child, LPARAM param) {
    auto& text = *reinterpret_cast<std::wstring*>(param);
    if (_wcsicmp(ClassOf(child).c_str(), L"Static") == 0) {
        std::wstring t = TextOf(child);
        if (t.size() > text.size())
            text = std::move(t);
    }
    return TRUE;
}

// Presses a button of a dialog as a click would (the button reports BN_CLICKED to its dialog), and waits for
// the dialog to go.
void Press(HWND dialog, int id, const std::string& what) {
    HWND button = GetDlgItem(dialog, id);
    if (!button)
        throw Failure{ExitFailed, what + " has no button " + std::to_string(id)};
    PostMessageW(button, BM_CLICK, 0, 0);
    if (!WaitGone(dialog, CloseWaitMs))
        throw Failure{ExitFailed, what + " is still there " + std::to_string(CloseWaitMs) + " ms after button " +
                                      std::to_string(id) + " was pressed" + VisibleWindows()};
}

void Answer(const std::wstring& caption, int id, DWORD ms, const std::wstring& shot) {
    HWND box = WaitForWindow(caption, ms, L"#32770");
    std::wstring text;
    EnumChildWindows(box, LongestStatic, reinterpret_cast<LPARAM>(&text));
    Print("answer", text);
    if (!shot.empty())
        ShotOf(box, shot);
    Press(box, id, "box \"" + Utf8(caption) + "\"");
}

bool IsOpenFileDialog(HWND hwnd) {
    return GetDlgItem(hwnd, FileNameCombo) || GetDlgItem(hwnd, FileNameEdit);
}

void OpenFile(const std::wstring& path, DWORD ms, const std::wstring& shot) {
    HWND dialog = WaitFor("open-file dialog", nullptr, L"#32770", ms, IsOpenFileDialog);
    Print("filetype", TextOf(GetDlgItem(dialog, FileTypeCombo)));
    HWND name = GetDlgItem(dialog, FileNameCombo);
    if (!name)
        name = GetDlgItem(dialog, FileNameEdit);
    DWORD_PTR ignored = 0;
    if (!SendMessageTimeoutW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()), SMTO_ABORTIFHUNG, 2000,
                             &ignored) ||
        TextOf(name) != path)
        throw Failure{ExitFailed, "the file-name box did not take the path"};
    if (!shot.empty())
        ShotOf(dialog, shot);
    Press(dialog, IDOK, "the open-file dialog");
}

// PNG with the least machinery: 8-bit RGB rows behind filter byte 0, in a zlib stream of stored blocks.
class PngWriter {
public:
    static std::vector<uint8_t> Encode(int width, int height, const std::vector<uint8_t>& rgb) {
        std::vector<uint8_t> raw;
        const size_t row = static_cast<size_t>(width) * 3;
        raw.reserve((row + 1) * static_cast<size_t>(height));
        for (int y = 0; y < height; ++y) {
            raw.push_back(0);
            raw.insert(raw.end(), rgb.begin() + static_cast<ptrdiff_t>(row * y),
                       rgb.begin() + static_cast<ptrdiff_t>(row * (y + 1)));
        }
        std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        std::vector<uint8_t> header;
        PutBE(header, static_cast<uint32_t>(width));
        PutBE(header, static_cast<uint32_t>(height));
        header.insert(header.end(), {8, 2, 0, 0, 0}); // depth 8, RGB, deflate, filter 0, no interlace
        Chunk(png, "IHDR", header);
        Chunk(png, "IDAT", Zlib(raw));
        Chunk(png, "IEND", {});
        return png;
    }

private:
    static void PutBE(std::vector<uint8_t>& out, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(v >> shift));
    }
    static uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc) {
        static uint32_t table[256];
        if (!table[1]) {
            for (uint32_t n = 0; n < 256; ++n) {
                uint32_t c = n;
                for (int k = 0; k < 8; ++k)
                    c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                table[n] = c;
            }
        }
        crc = ~crc;
        for (size_t i = 0; i < size; ++i)
            crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
        return ~crc;
    }
    static void Chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
        PutBE(png, static_cast<uint32_t>(data.size()));
        const size_t start = png.size();
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), data.begin(), data.end());
        PutBE(png, Crc32(png.data() + start, png.size() - start, 0));
    }
    static std::vector<uint8_t> Zlib(const std::vector<uint8_t>& data) {
        std::vector<uint8_t> out = {0x78, 0x01}; // deflate, 32 KiB window, no dictionary
        size_t at = 0;
        do {
            const size_t n = std::min<size_t>(65535, data.size() - at);
            out.push_back(at + n == data.size() ? 1 : 0); // stored block, BFINAL on the last
            out.push_back(static_cast<uint8_t>(n));
            out.push_back(static_cast<uint8_t>(n >> 8));
            out.push_back(static_cast<uint8_t>(~n));
            out.push_back(static_cast<uint8_t>(~n >> 8));
            out.insert(out.end(), data.begin() + static_cast<ptrdiff_t>(at),
                       data.begin() + static_cast<ptrdiff_t>(at + n));
            at += n;
        } while (at < data.size());
        uint32_t a = 1, b = 0;
        for (const uint8_t byte : data) {
            a = (a + byte) % 65521;
            b = (b + a) % 65521;
        }
        PutBE(out, (b << 16) | a);
        return out;
    }
};

void ShotOf(HWND hwnd, const std::wstring& file) {
    BringToFront(hwnd);
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
    Sleep(200);
    RECT r{};
    GetWindowRect(hwnd, &r);
    // Only what lies on the screen can be read back.
    r.left = std::max<LONG>(r.left, GetSystemMetrics(SM_XVIRTUALSCREEN));
    r.top = std::max<LONG>(r.top, GetSystemMetrics(SM_YVIRTUALSCREEN));
    r.right = std::min<LONG>(r.right, GetSystemMetrics(SM_XVIRTUALSCREEN) + GetSystemMetrics(SM_CXVIRTUALSCREEN));
    r.bottom = std::min<LONG>(r.bottom, GetSystemMetrics(SM_YVIRTUALSCREEN) + GetSystemMetrics(SM_CYVIRTUALSCREEN));
    const int width = r.right - r.left;
    const int height = r.bottom - r.top;
    if (width <= 0 || height <= 0)
        throw Failure{ExitFailed, "window \"" + Utf8(TextOf(hwnd)) + "\" is off the screen"};

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height; // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    const bool copied = bitmap && bits && SelectObject(memory, bitmap) &&
                        BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY | CAPTUREBLT);
    GdiFlush();
    std::vector<uint8_t> rgb;
    if (copied) {
        rgb.reserve(static_cast<size_t>(width) * height * 3);
        const auto* px = static_cast<const uint8_t*>(bits);
        for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i)
            rgb.insert(rgb.end(), {px[4 * i + 2], px[4 * i + 1], px[4 * i]});
    }
    DeleteDC(memory);
    if (bitmap)
        DeleteObject(bitmap);
    ReleaseDC(nullptr, screen);
    if (!copied)
        throw Failure{ExitFailed, "the screen could not be read"};

    const std::vector<uint8_t> png = PngWriter::Encode(width, height, rgb);
    FILE* out = _wfopen(file.c_str(), L"wb");
    const bool written = out && fwrite(png.data(), 1, png.size(), out) == png.size();
    if (out && fclose(out) != 0)
        throw Failure{ExitFailed, "cannot write " + Utf8(file)};
    if (!written)
        throw Failure{ExitFailed, "cannot write " + Utf8(file)};
}

void Close(const std::wstring& caption, DWORD ms) {
    HWND hwnd = WaitForWindow(caption, ms);
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    if (!WaitGone(hwnd, ms))
        throw Failure{ExitTimedOut, "window \"" + Utf8(caption) + "\" still open " + std::to_string(ms) +
                                        " ms after it was asked to close"};
}

// Words of a script line: separated by blanks, double quotes keep a word's blanks.
std::vector<std::wstring> SplitWords(const std::wstring& line) {
    std::vector<std::wstring> words;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == L' ' || line[i] == L'\t') {
            ++i;
            continue;
        }
        std::wstring word;
        if (line[i] == L'"') {
            const size_t end = line.find(L'"', i + 1);
            if (end == std::wstring::npos)
                throw Failure{ExitBadCommand, "unterminated quote"};
            word = line.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            while (i < line.size() && line[i] != L' ' && line[i] != L'\t')
                word += line[i++];
        }
        words.push_back(word);
    }
    return words;
}

long Number(const std::wstring& word, long low, long high) {
    wchar_t* end = nullptr;
    const long value = wcstol(word.c_str(), &end, 0);
    if (word.empty() || *end || value < low || value > high)
        throw Failure{ExitBadCommand, "\"" + Utf8(word) + "\" is not a number from " + std::to_string(low) + " to " +
                                          std::to_string(high)};
    return value;
}

void Run(const std::vector<std::wstring>& w) {
    const std::wstring& verb = w[0];
    auto want = [&](size_t least, size_t most) {
        if (w.size() < least || w.size() > most)
            throw Failure{ExitBadCommand, "wrong number of arguments to " + Utf8(verb)};
    };
    auto limit = [&](size_t index) {
        return index < w.size() ? static_cast<DWORD>(Number(w[index], 0, LongestWaitMs)) : DefaultWaitMs;
    };
    auto shot = [&](size_t index) { return index < w.size() ? w[index] : std::wstring(); };
    if (verb == L"wait") {
        want(2, 3);
        HWND hwnd = WaitForWindow(w[1], limit(2));
        RECT client{};
        GetClientRect(hwnd, &client);
        Print("window", ClassOf(hwnd) + L" " + std::to_wstring(client.right) + L"x" + std::to_wstring(client.bottom));
    } else if (verb == L"gone") {
        want(2, 3);
        const DWORD ms = limit(2);
        const DWORD start = GetTickCount();
        while (FindTopLevel(&w[1], nullptr)) {
            if (GetTickCount() - start >= ms)
                throw Failure{ExitTimedOut,
                              "window \"" + Utf8(w[1]) + "\" still there after " + std::to_string(ms) + " ms"};
            Sleep(PollMs);
        }
    } else if (verb == L"click") {
        want(4, 4);
        const int x = Number(w[2], -32768, 32767);
        const int y = Number(w[3], -32768, 32767);
        Click(WaitForWindow(w[1], DefaultWaitMs), x, y);
    } else if (verb == L"answer") {
        want(3, 5);
        Answer(w[1], Number(w[2], 0, 65535), limit(3), shot(4));
    } else if (verb == L"openfile") {
        want(2, 4);
        OpenFile(w[1], limit(2), shot(3));
    } else if (verb == L"shot") {
        want(3, 4);
        ShotOf(WaitForWindow(w[1], limit(3)), w[2]);
    } else if (verb == L"close") {
        want(2, 3);
        Close(w[1], limit(2));
    } else if (verb == L"key") {
        want(3, 3);
        Type(WaitForWindow(w[1], DefaultWaitMs), w[2]);
    } else {
        throw Failure{ExitBadCommand, "unknown command \"" + Utf8(verb) + "\""};
    }
}

std::wstring ReadStdin() {
    std::string bytes;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, stdin)) > 0)
        bytes.append(buf, n);
    return Wide(bytes);
}

} // namespace

int main() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    // Coordinates are the screen's own pixels whatever the DPI setting.
    SetProcessDPIAware();

    std::vector<std::vector<std::wstring>> script;
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    int lineNumber = 0;
    try {
        if (argc > 1) {
            script.emplace_back(argv + 1, argv + argc);
        } else {
            const std::wstring text = ReadStdin();
            // Every line is read before the first runs: a malformed script does nothing.
            size_t start = 0;
            while (start <= text.size()) {
                size_t end = text.find(L'\n', start);
                if (end == std::wstring::npos)
                    end = text.size();
                std::wstring line = text.substr(start, end - start);
                if (!line.empty() && line.back() == L'\r')
                    line.pop_back();
                ++lineNumber;
                std::vector<std::wstring> words = SplitWords(line);
                if (!words.empty() && words[0][0] == L'#')
                    words.clear();
                script.push_back(std::move(words));
                start = end + 1;
            }
        }
        lineNumber = 0;
        for (const auto& words : script) {
            ++lineNumber;
            if (!words.empty())
                Run(words);
        }
    } catch (const Failure& f) {
        fprintf(stderr, "kxdriver: line %d: %s\n", lineNumber, f.Text.c_str());
        return f.Code;
    }
    LocalFree(argv);
    return ExitOk;
}
