#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Whole-file reads and writes for the files the user hands the tool and the settings files it saves, with the
// failures as KXError.

// Reads the whole file. Throws KXError (InputFile) with the file name and the system's message.
std::vector<uint8_t> ReadWholeFile(const std::string& path);

// Replaces `path` with `data` so that a reader sees either the old file or the complete new one (see
// platform::WriteFileAtomically). On failure the old file is left as it was and KXError (System) carries the
// file name and the system's message.
void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& data);

// A path from the program's UTF-8 text, and back. std::filesystem reads a plain char string in the ANSI code page
// on Windows, which cannot hold every name (a Cyrillic user folder under another code page); as char8_t text it
// is UTF-8 on every system.
std::filesystem::path Utf8Path(const std::string& text);
std::string Utf8Text(const std::filesystem::path& path);
