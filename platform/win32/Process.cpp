#include "platform/Process.h"
#include "platform/win32/WinText.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <vector>

// <windows.h> maps the name to SetCurrentDirectoryW; the shared header's function must keep its own.
#undef SetCurrentDirectory

namespace platform {
namespace {

std::string Environment(const wchar_t* name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0)
        return {};
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(got < n ? got : 0);
    return win32::Utf8(value);
}

} // namespace

std::string ExecutablePath() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            return {};
        if (n < buf.size())
            return win32::Utf8(buf.data(), n);
        buf.resize(buf.size() * 2);
    }
}

bool IsDirectoryWritable(const std::string& dir) {
    if (dir.empty())
        return false;
    // Access lists decide, and only the system can evaluate them: create a file and let it go again.
    const std::wstring probe = win32::Wide(dir) + L"\\.kxservice-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                               std::to_wstring(GetTickCount64()) + L".tmp";
    win32::Handle file(CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE,
                                   nullptr));
    return file.Valid();
}

bool SetCurrentDirectory(const std::string& dir, std::string* error) {
    if (SetCurrentDirectoryW(win32::Wide(dir).c_str()))
        return true;
    if (error)
        *error = win32::ErrorText(GetLastError());
    return false;
}

std::string HomeDirectory() {
    std::string home = Environment(L"USERPROFILE");
    if (home.empty())
        home = Environment(L"HOMEDRIVE") + Environment(L"HOMEPATH");
    return home;
}

std::string UserFilesDirectory() {
    std::string documents;
    PWSTR known = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Documents, KF_FLAG_DEFAULT, nullptr, &known)) && known)
        documents = win32::Utf8(known);
    // Freed whether or not the call succeeded, as its contract asks.
    CoTaskMemFree(known);
    if (documents.empty())
        documents = HomeDirectory() + "\\Documents";
    return documents + "\\kxservice";
}

std::string ConfigDirectory() {
    std::string appData = Environment(L"APPDATA");
    if (appData.empty())
        appData = HomeDirectory() + "\\AppData\\Roaming";
    return appData;
}

std::string StateDirectory() {
    std::string local = Environment(L"LOCALAPPDATA");
    if (local.empty())
        local = HomeDirectory() + "\\AppData\\Local";
    return local;
}

std::string HostName() {
    wchar_t name[256] = {};
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size))
        return {};
    return win32::Utf8(name, size);
}

std::string UserName() {
    wchar_t name[257] = {};
    DWORD size = 257;
    if (!GetUserNameW(name, &size) || size == 0)
        return {};
    // The size counts the closing zero.
    return win32::Utf8(name, size - 1);
}

namespace {

struct SavedPriority {
    bool saved = false;
    DWORD priorityClass = NORMAL_PRIORITY_CLASS;
    int threadPriority = THREAD_PRIORITY_NORMAL;
};

SavedPriority& Saved() {
    static SavedPriority saved;
    return saved;
}

} // namespace

void RaiseSchedulingPriority() {
    SavedPriority& saved = Saved();
    // A second raise before the restore keeps the first save: saving the raised values would make the restore
    // a no-op and leave the process at real-time priority.
    if (!saved.saved) {
        const DWORD priorityClass = GetPriorityClass(GetCurrentProcess());
        const int threadPriority = GetThreadPriority(GetCurrentThread());
        if (priorityClass == 0 || threadPriority == THREAD_PRIORITY_ERROR_RETURN)
            return;
        saved = {true, priorityClass, threadPriority};
    }
    // Without the right to raise to real time, Windows grants "high" instead.
    SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
}

void RestoreSchedulingPriority() {
    SavedPriority& saved = Saved();
    if (!saved.saved)
        return;
    SetThreadPriority(GetCurrentThread(), saved.threadPriority);
    SetPriorityClass(GetCurrentProcess(), saved.priorityClass);
    saved.saved = false;
}

struct SingleInstanceLock::Held {
    explicit Held(HANDLE mutex) : handle(mutex) {}
    win32::Handle handle;
};

SingleInstanceLock::SingleInstanceLock(const std::string& name) {
    // A backslash would name a namespace of the object manager ("Global\", "Local\").
    std::string mutexName = name;
    for (char& c : mutexName)
        if (c == '\\')
            c = '_';
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, win32::Wide(mutexName).c_str());
    const DWORD err = GetLastError();
    if (!mutex) {
        // A mutex of that name that this user may not open belongs to a copy running under another account.
        heldElsewhere_ = err == ERROR_ACCESS_DENIED;
        return;
    }
    if (err == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        heldElsewhere_ = true;
        return;
    }
    held_ = std::make_unique<Held>(mutex);
}

SingleInstanceLock::~SingleInstanceLock() = default;

} // namespace platform
