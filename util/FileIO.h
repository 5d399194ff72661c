#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Whole-file reads and writes for the files the user hands the tool and the settings files it saves, with the
// failures as KXError.

// What a file the tool reads is; each kind has the largest size the tool reads of it.
enum class FileKind {
    Settings, // a .kest file: the key table covers 4096 bytes, a longer file cannot be unscrambled
    Firmware, // a .rom image
    Loader,   // a program for the generic loaders
    Ini,      // the INI store
    State,    // the state file of an unfinished upgrade: a few lines
    Journal,  // the service journal: moved aside past 10 MB, so a little more than that at most
};

uint64_t MaxFileBytes(FileKind kind);

// Reads the whole file when it is a regular file of at most MaxFileBytes(kind). Throws KXError (InputFile) with the
// file name: a name that is no regular file (a folder, a FIFO, a device, a socket) before it is opened for reading,
// a bigger file by its size before it is read ("файл FILE слишком велик: N байт, не больше M"), and a file the system
// refuses with the system's message.
std::vector<uint8_t> ReadWholeFile(const std::string& path, FileKind kind);

// As ReadWholeFile, but a name that does not exist reads as no file: false and `out` empty.
bool ReadFileIfExists(const std::string& path, FileKind kind, std::vector<uint8_t>& out);

// The text ReadWholeFile throws for a file of `size` bytes that is too large for `kind`.
std::string FileTooLargeText(const std::string& path, uint64_t size, FileKind kind);

// Replaces `path` with `data` so that a reader sees either the old file or the complete new one (see
// platform::WriteFileAtomically). On failure the old file is left as it was and KXError (System) carries the
// file name and the system's message.
void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& data);

// A path from the program's UTF-8 text, and back. std::filesystem reads a plain char string in the ANSI code page
// on Windows, which cannot hold every name (a Cyrillic user folder under another code page); as char8_t text it
// is UTF-8 on every system.
std::filesystem::path Utf8Path(const std::string& text);
std::string Utf8Text(const std::filesystem::path& path);
// The path as the user will look for it: whole and without "." or "..", also for a name given relative to the
// current folder; as given when the system cannot tell the current folder.
std::string WholePath(const std::string& path);
