#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Reads the whole file into `out`; false with the system's message in `error`.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, std::string& error);

// True when `path` names an existing file that this process may write to.
bool FileWritable(const std::string& path);

// Replaces the file at `path` with `data` so that a reader sees either the old file or the complete new one.
// When `path` is a link of this process's user or of root, the file it points to is replaced and the link stays;
// another user's link, or a name that is no regular file (a FIFO, a device, a folder), is refused with `error`
// saying so and nothing is written. The new contents go into a
// uniquely named file created exclusively in the same folder, flushed to disk, given the old file's
// permissions (or those of a new file), and renamed over the target. On failure the old file is left as it was,
// no temporary file remains, and `error` holds the system's message.
bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& data, std::string& error);

// Writes `data` into a new file at `path` and never replaces anything: the contents are written and flushed
// under a temporary name first, and the name is taken in one step that fails when it exists already, so two
// writers racing for one name never both get it. False when the name is taken (`exists` set, nothing changed) or
// on a failure (`error` holds the system's message, no file left behind).
bool WriteNewFile(const std::string& path, const std::vector<uint8_t>& data, bool& exists, std::string& error);

// Appends `data` to the file at `path`, created when missing, with one write at its end: lines that several
// processes append at once never interleave. Links and names that are no regular file are refused as by
// WriteFileAtomically, without waiting on them. False with the system's message or the refusal in `error`.
bool AppendToFile(const std::string& path, const std::vector<uint8_t>& data, std::string& error);

} // namespace platform
