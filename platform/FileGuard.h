#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Two guards on the files the tool shares with the user and with other programs: a read that takes only a regular
// file and never more than a bound (a FIFO would hang the reader, /dev/zero would fill memory), and an exclusive
// lock that several programs writing one file hold across their read-modify-write.

namespace platform {

// What a path names when it is not a regular file.
enum class NodeKind { Regular, Directory, Fifo, Device, Socket, Other };

// What a name that is no regular file is, as the refusal to read or write it says after the name:
// "это канал (FIFO), а не файл.".
inline std::string NodeKindText(NodeKind kind) {
    switch (kind) {
    case NodeKind::Directory:
        return "это папка, а не файл.";
    case NodeKind::Fifo:
        return "это канал (FIFO), а не файл.";
    case NodeKind::Device:
        return "это устройство, а не файл.";
    case NodeKind::Socket:
        return "это сокет, а не файл.";
    case NodeKind::Regular:
    case NodeKind::Other:
        break;
    }
    return "это не обычный файл.";
}

struct BoundedRead {
    enum Outcome {
        Done,
        Failed,     // the system refused: Error holds its message
        NotRegular, // Kind says what the path names; nothing was read from it
        TooLarge,   // Size holds the file's size; nothing (or no more than the bound) was read
    };
    Outcome Result = Failed;
    NodeKind Kind = NodeKind::Regular;
    uint64_t Size = 0;
    std::string Error;
    bool Missing = false; // Failed because nothing has that name
};

// Reads the whole file at `path` into `out` when it is a regular file of at most `maxBytes` bytes. The kind and the
// size are checked before the file is opened, and again on the open file (the name may have been swapped meanwhile);
// a file that grows past the bound while it is read is refused as well.
BoundedRead ReadRegularFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& out);

// An exclusive lock on a lock file, held until the object is destroyed. The lock file is created when missing and
// stays behind: removing it would let a third writer lock a new file while the second still waits on the old one.
class FileLock {
public:
    virtual ~FileLock() = default;
};

// Waits until this process holds the lock on `lockPath` (flock on Linux, LockFileEx on Windows: both are released
// by the system when the process ends, so a writer that crashed never blocks the next one). Null with the system's
// message in `error` when the lock file cannot be opened or created.
std::unique_ptr<FileLock> LockFileExclusive(const std::string& lockPath, std::string& error);

} // namespace platform
