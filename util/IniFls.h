#pragma once
#include <cstdint>
#include <optional>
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
// the file at once (rewritten atomically), and sections/keys compare without regard to letter case.
class TMIniFile {
public:
    // Creates the file as the three bytes 20 0D 0A when missing; throws KXError (the system's message) when
    // it cannot be created.
    explicit TMIniFile(const std::string& path);

    // <exe folder>/<exe name>.ini when that folder is writable, else $XDG_CONFIG_HOME/kxservice/<name>.ini.
    static std::string DefaultPath();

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

    // Throw KXError "Unable to write to <path>" when the file cannot be written.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int32_t value);
    void WriteBool(const std::string& section, const std::string& key, bool value);

    void ReadFormPlacement(const std::string& section, IPlacementWindow& window) const;
    void WriteFormPlacement(const std::string& section, const IPlacementWindow& window);

    // From BeginUpdate to EndUpdate the writes are held back (reads see them) and EndUpdate writes the file once:
    // a window's close saves many keys, and each replacement of the file is one more moment in which a scanner
    // or a sync client may be holding it. EndUpdate throws as the writes do; nothing changed, nothing written.
    void BeginUpdate();
    void EndUpdate();

private:
    void Store(const std::string& text);

    std::string path_;
    bool updating_ = false;
    std::optional<std::string> held_; // the file's text as the held-back writes left it
};
