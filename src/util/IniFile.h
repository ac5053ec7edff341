#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// An INI file as the station has always kept its settings: UTF-8 through this API, GBK on
// disk; section and key names match without regard to (ASCII) case; keys and new sections
// are written upper-case. Lines this class does not touch (other sections and keys,
// comments) are kept as they were. save() writes a temporary file and renames it over the
// old one, so a power cut during a save leaves either the old or the new file.
class IniFile {
public:
    explicit IniFile(std::filesystem::path path);

    // Reads the file; false when it cannot be read (the content is then empty).
    bool load();

    // The text after '=' exactly as stored, blanks included; nullopt when the key is absent.
    std::optional<std::string> value(std::string_view section, std::string_view key) const;
    // Values are single lines: line breaks in value are written as blanks.
    void setValue(std::string_view section, std::string_view key, std::string_view value);
    bool hasSection(std::string_view section) const;
    bool hasKey(std::string_view section, std::string_view key) const;
    void removeKey(std::string_view section, std::string_view key);
    void eraseSection(std::string_view section);

    // Writes the whole file (creating its folder); a new file is readable by its owner only,
    // an existing one keeps its permissions. False when anything failed; the old file then
    // stays as it was.
    bool save() const;

    const std::filesystem::path& path() const { return m_path; }

private:
    struct Line {
        std::string text; // the whole line as read, for lines that are not key=value
        std::string key;  // set for key=value lines
        std::string value;
        bool isEntry = false;
    };
    struct Section {
        std::string name;
        std::vector<Line> lines;
    };

    Section* findSection(std::string_view name);
    const Section* findSection(std::string_view name) const;

    std::filesystem::path m_path;
    std::vector<Line> m_preamble; // lines before the first section
    std::vector<Section> m_sections;
};

// Upper-cases the ASCII letters of a name, as the profile functions store section and key names.
std::string upperName(std::string_view name);

} // namespace station
