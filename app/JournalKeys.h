#pragma once

// The words of a journal line, spelt here alone: the keys its writer (journal::JobRecord) puts in and the fixed
// values its readers (the table and CSV, the service report, the search for a device's settings copy) compare
// against. A line's bytes are made of them, and journals written long ago are read with them: none changes; a new
// fact gets a new key.

namespace journal {

// The keys of a line. Stored format: readers of old journals rely on them.
namespace key {
inline constexpr const char* Time = "time";
inline constexpr const char* Host = "host";
inline constexpr const char* User = "user";
inline constexpr const char* Program = "program";
inline constexpr const char* Version = "version";
inline constexpr const char* Job = "job";
inline constexpr const char* Port = "port";
inline constexpr const char* Device = "device";
inline constexpr const char* Files = "files";
inline constexpr const char* Records = "records";
inline constexpr const char* Phases = "phases";
inline constexpr const char* Checks = "checks";
inline constexpr const char* Outcome = "outcome";
inline constexpr const char* ExitCode = "exit_code";
inline constexpr const char* Message = "message";
inline constexpr const char* DeviceHolds = "device_holds";
inline constexpr const char* NextStep = "next_step";
inline constexpr const char* Report = "report";
// Only in an entry that journal::Read kept of a damaged line: the mark, and the line's text.
inline constexpr const char* Damaged = "damaged";
inline constexpr const char* Raw = "raw";

// The keys of the "device" object. Stored format: readers of old journals rely on them.
namespace device {
inline constexpr const char* Type = "type";
inline constexpr const char* VersionBefore = "version_before";
inline constexpr const char* VersionAfter = "version_after";
inline constexpr const char* Instance = "instance";
} // namespace device

// The keys of each object of "files". Stored format: readers of old journals rely on them.
namespace file {
inline constexpr const char* Role = "role";
inline constexpr const char* Path = "path";
inline constexpr const char* Size = "size";
inline constexpr const char* Sha256 = "sha256";
} // namespace file

// The keys of each object of "records". Stored format: readers of old journals rely on them.
namespace record {
inline constexpr const char* Record = "record";
inline constexpr const char* Offset = "offset";
inline constexpr const char* Length = "length";
inline constexpr const char* FileOffset = "file_offset";
inline constexpr const char* FileLength = "file_length";
inline constexpr const char* Written = "written";
inline constexpr const char* Outcome = "outcome";
inline constexpr const char* ReadBack = "read_back";
} // namespace record

// The keys of each finding of "checks". Stored format: readers of old journals rely on them.
namespace check {
inline constexpr const char* Ok = "ok";
inline constexpr const char* Text = "text";
inline constexpr const char* Fix = "fix";
} // namespace check

} // namespace key

// The values of "outcome": how the job ended. Stored format: readers of old journals rely on them.
namespace outcome {
inline constexpr const char* Done = "done";
inline constexpr const char* Failed = "failed";
inline constexpr const char* Cancelled = "cancelled";
} // namespace outcome

// The values of "device_holds": what the device holds after a job that ended early. Stored format: readers of old
// journals rely on them.
namespace holds {
inline constexpr const char* Untouched = "untouched";
inline constexpr const char* FirmwareIncomplete = "firmware_incomplete";
inline constexpr const char* SettingsIncomplete = "settings_incomplete";
inline constexpr const char* SettingsReset = "settings_reset";
} // namespace holds

// The values of a file's "role". Stored format: readers of old journals rely on them.
namespace role {
inline constexpr const char* Firmware = "firmware";
inline constexpr const char* Settings = "settings";
} // namespace role

// The values of a record's "outcome": what became of it. Stored format: readers of old journals rely on them.
namespace recorded {
inline constexpr const char* Written = "written";
inline constexpr const char* FileLonger = "file_longer";
inline constexpr const char* FileShorter = "file_shorter";
inline constexpr const char* OnlyInDevice = "only_in_device";
inline constexpr const char* OnlyInFile = "only_in_file";
} // namespace recorded

// The values of a record's "read_back": the verdict of reading a written record back. Stored format: readers of old
// journals rely on them.
namespace readback {
inline constexpr const char* Same = "same";
inline constexpr const char* Differs = "differs";
} // namespace readback

// The values of "job" that a reader tells apart: the names of the commands (kxctl's, and the window's steps). Stored
// format: readers of old journals rely on them.
namespace job {
inline constexpr const char* Backup = "backup";
inline constexpr const char* Flash = "flash";
inline constexpr const char* Restore = "restore";
inline constexpr const char* Upgrade = "upgrade";
inline constexpr const char* Loader = "loader";
inline constexpr const char* AccessPassword = "access-password";
} // namespace job

// The keys of "phases". A window's step is one phase under its job's name; an upgrade's phases are its steps and the
// wait between them. Stored format: readers of old journals rely on them.
namespace phase {
inline constexpr const char* Backup = job::Backup;
inline constexpr const char* Flash = job::Flash;
inline constexpr const char* Restore = job::Restore;
inline constexpr const char* Loader = job::Loader;
inline constexpr const char* Firmware = "firmware";
inline constexpr const char* Wait = "wait";
} // namespace phase

} // namespace journal
