#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// A window whose placement the INI store can save and restore.
class IPlacementWindow {
public:
    enum State { Normal = 0, Minimized = 1, Maximized = 2 };
    virtual ~IPlacementWindow() = default;
    virtual int WindowState() const = 0;
    virtual void SetWindowState(int state) = 0;
    virtual int Left() const = 0;
    virtual int Top() const = 0;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    virtual void SetLeft(int v) = 0;
    virtual void SetTop(int v) = 0;
    virtual void SetWidth(int v) = 0;
    virtual void SetHeight(int v) = 0;
    virtual bool Resizable() const = 0;
};

// Windows-style INI file. The object holds only the path: every read parses the file, every write reaches
// the file at once (rewritten atomically), and sections/keys compare without regard to letter case. Several
// programs may share the file (the window, kxctl runs): each update reads, changes and replaces it under an
// exclusive lock on "<file>.lock" beside it, so no writer loses another's keys.
class TMIniFile {
public:
    // Creates the file as the three bytes 20 0D 0A when missing; throws KXError (the system's message) when
    // it cannot be created, and the reader's text when the name is no regular file or too large for an INI.
    explicit TMIniFile(const std::string& path);

    // <exe folder>/<exe name>.ini when that folder is writable, else $XDG_CONFIG_HOME/kxservice/<name>.ini.
    static std::string DefaultPath();
    // The same place for a file of another name: where the window program keeps "kxservice.ini", for a program
    // beside it that shares its settings.
    static std::string DefaultPathFor(const std::string& fileName);

    const std::string& FileName() const { return path_; }

    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    // Decimal, or hexadecimal with a 0x or $ prefix; anything else gives `def`.
    int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def) const;
    bool ReadBool(const std::string& section, const std::string& key, bool def) const;
    bool ValueExists(const std::string& section, const std::string& key) const;
    // Key names of a section, in file order.
    std::vector<std::string> ReadSection(const std::string& section) const;
    // The keys of a section in file order, each with the value ReadString gives for it (a key written twice reads
    // as its first line), from one read of the file.
    std::vector<std::pair<std::string, std::string>> ReadSectionValues(const std::string& section) const;

    // Runs `changes` as one update: the writes it makes reach the file together, in one locked read-modify-write
    // after it returns (nothing is written when it throws). Reads inside it see the file, not the writes pending.
    // An update inside an update joins the outer one.
    void Update(const std::function<void()>& changes);

    // One key as an update of its own, or part of the update under way. Throw KXError "Не могу записать <path>:
    // <the system's reason>" when the file cannot be written, and the reader's text when it is no regular file or
    // too large for an INI.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int32_t value);
    void WriteBool(const std::string& section, const std::string& key, bool value);

    void ReadFormPlacement(const std::string& section, IPlacementWindow& window) const;
    void WriteFormPlacement(const std::string& section, const IPlacementWindow& window);

private:
    struct TPendingWrite {
        std::string Section, Key, Value;
    };
    void Apply(const std::vector<TPendingWrite>& writes);

    std::string path_;
    std::vector<TPendingWrite>* pending_ = nullptr;
};
