#pragma once
#include <cstdint>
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
