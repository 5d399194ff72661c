/*
 * Lists the ttys that belong to USB devices with a given vendor and product id by walking
 * class/tty under a sysfs root. Each entry is resolved to its real device directory, from which
 * the search climbs to the USB device holding the ids and the texts for the names. An entry that
 * can't be resolved or doesn't match is skipped alone. The result is sorted, so its order doesn't
 * depend on the directory's.
 */
#include "platform/UsbDevices.h"
#include "platform/posix/SystemRoots.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <tuple>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Gives the first line without trailing blanks; a missing file reads as empty, which callers treat
// as an absent attribute.
std::string ReadAttribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    const auto last = line.find_last_not_of(" \t\r\n");
    line.erase(last == std::string::npos ? 0 : last + 1);
    return line;
}

bool SameHex(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has.
    // "0aBc" matches "0AbC", but "abc" doesn't match "0abc".
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The nearest ancestor of a tty's device directory that is a whole USB device (it carries the ids); the
// interface directory between them does not.
fs::path UsbDeviceOf(fs::path dir, const fs::path& root) {
    std::error_code ec;
    // The climb ends at the root or at "/". From .../1-2/1-2:1.0/tty/ttyACM0 it passes tty and
    // 1-2:1.0 and stops at 1-2.
    while (dir.has_relative_path() && dir != root) {
        if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "idProduct", ec))
            return dir;
        dir = dir.parent_path();
    }
    return {};
}

struct Found {
    UsbDeviceRecord record;
    std::string ttyName;
};

} // namespace

std::vector<UsbDeviceRecord> ListUsbSerialDevices(const std::string& vendorId, const std::string& productId,
                                                  const PortTable& table) {
    return ListUsbSerialDevicesUnder("/sys", vendorId, productId, table);
}

std::vector<UsbDeviceRecord> ListUsbSerialDevicesUnder(const std::string& sysfsRoot, const std::string& vendorId,
                                                       const std::string& productId, const PortTable& table) {
    std::error_code ec;
    // UsbDeviceOf compares this root with canonical paths, so a root reached through a symlink
    // must be resolved too.
    const fs::path root = fs::canonical(sysfsRoot, ec);
    if (ec)
        return {};
    std::vector<Found> found;
    for (fs::directory_iterator it(root / "class" / "tty", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code entryEc;
        // A separate error code keeps one dangling link from ending the loop, which stops on ec.
        const fs::path device = fs::canonical(entry.path(), entryEc);
        if (entryEc)
            continue;
        const fs::path usb = UsbDeviceOf(device, root);
        if (usb.empty() || !SameHex(ReadAttribute(usb / "idVendor"), vendorId) ||
            !SameHex(ReadAttribute(usb / "idProduct"), productId))
            continue;
        const std::string ttyName = entry.path().filename().string();
        std::string name;
        for (const auto& part : {ReadAttribute(usb / "manufacturer"), ReadAttribute(usb / "product")})
            if (!part.empty())
                name += (name.empty() ? "" : " ") + part;
        // A tty outside the port table keeps its own name, which cannot be mistaken for a COM port.
        const int number = table.NumberOf("/dev/" + ttyName);
        // "Acme" and "Link" on port 5 give "Acme Link (COM5)"; with both texts missing it is
        // "(COM5)".
        name += (name.empty() ? "(" : " (") + (number > 0 ? "COM" + std::to_string(number) : ttyName) + ")";
        std::string instance = ReadAttribute(usb / "serial");
        // Without a serial number the instance is the bus position, such as "1-2", and changes
        // with the socket used.
        if (instance.empty())
            instance = usb.filename().string();
        found.push_back({{instance, name}, ttyName});
    }
    // Two ttys of one USB device share the instance name; the tty name, compared as text, settles
    // their order.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return std::tie(a.record.InstanceName, a.ttyName) < std::tie(b.record.InstanceName, b.ttyName);
    });
    std::vector<UsbDeviceRecord> records;
    records.reserve(found.size());
    for (auto& f : found)
        records.push_back(std::move(f.record));
    return records;
}

std::string NamelessRecordCause() {
    return {};
}

} // namespace platform
