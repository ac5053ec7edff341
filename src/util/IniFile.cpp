/*
 * Holds an INI file in memory as a list of lines for each section and writes it back whole. load()
 * decodes the bytes and sorts lines into entries and plain text; lookups and changes work on those
 * lists alone, and nothing reaches the disk until save(). Lines before the first section go to a
 * preamble of their own. Where a name occurs twice, value() and setValue() use the first match,
 * while the erasing methods remove repeated ones.
 */
#include "util/IniFile.h"

#include "util/TextCodec.h"
#include "util/Utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace station {
namespace {

bool sameName(std::string_view a, std::string_view b)
{
    return upperName(a) == upperName(b);
}

// A line break inside a value would be read back as the start of another line. Each break
// character becomes one blank, so CR LF gives two.
std::string singleLine(std::string_view value)
{
    std::string out(value);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

bool writeAll(int fd, const std::string& bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        // write() may take only part of the bytes; the loop goes on from the offset reached, and
        // an interrupted call is repeated.
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// Changes only the bytes a to z, independent of the locale, so the multi-byte characters of a
// UTF-8 name pass through intact.
std::string upperName(std::string_view name)
{
    std::string out(name);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

IniFile::IniFile(std::filesystem::path path) : m_path(std::move(path)) {}

bool IniFile::load()
{
    // Cleared before the file is opened, so a failed load leaves no content from an earlier one.
    m_preamble.clear();
    m_sections.clear();
    std::ifstream in(m_path, std::ios::binary);
    if (!in) return false;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return false;

    // Decode the whole file first: a GBK trail byte can look like '[' or ']'.
    const std::string text = gbkToUtf8(bytes.str());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string raw = text.substr(start, end - start);
        start = end + 1;
        // Accepts both LF and CR LF endings; save() writes CR LF for all lines.
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();

        const std::string_view trimmed = trimBlanks(raw);
        if (!trimmed.empty() && trimmed.front() == '[') {
            const auto close = trimmed.find(']');
            // The name runs to the first ']' or, without one, to the end of the line: "[ Main ]"
            // and "[ Main" both give "Main".
            const auto name = trimmed.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
            m_sections.push_back(Section{std::string(trimBlanks(name)), {}});
            continue;
        }
        Line line;
        line.text = raw;
        const auto equals = raw.find('=');
        // Split at the first '=', so "A=b=c" has the key A and the value "b=c". The key is trimmed
        // and the value is not. Comments, lines without '=' and lines with an empty key stay plain
        // text and are written back as read.
        if (!trimmed.empty() && trimmed.front() != ';' && equals != std::string::npos) {
            const auto key = trimBlanks(std::string_view(raw).substr(0, equals));
            if (!key.empty()) {
                line.isEntry = true;
                line.key = std::string(key);
                line.value = raw.substr(equals + 1);
            }
        }
        (m_sections.empty() ? m_preamble : m_sections.back().lines).push_back(std::move(line));
    }
    return true;
}

IniFile::Section* IniFile::findSection(std::string_view name)
{
    for (auto& section : m_sections)
        if (sameName(section.name, name)) return &section;
    return nullptr;
}

const IniFile::Section* IniFile::findSection(std::string_view name) const
{
    for (const auto& section : m_sections)
        if (sameName(section.name, name)) return &section;
    return nullptr;
}

// Looks only in the first section of that name; a key that stands only in a repeated section is
// not found. An entry with nothing after '=' gives an empty string, not nullopt.
std::optional<std::string> IniFile::value(std::string_view section, std::string_view key) const
{
    const Section* found = findSection(section);
    if (!found) return std::nullopt;
    for (const auto& line : found->lines)
        if (line.isEntry && sameName(line.key, key)) return line.value;
    return std::nullopt;
}

void IniFile::setValue(std::string_view section, std::string_view key, std::string_view value)
{
    Section* found = findSection(section);
    if (!found) {
        m_sections.push_back(Section{upperName(section), {}});
        // Taken after push_back, which may move the sections and make earlier pointers invalid.
        found = &m_sections.back();
    }
    Line entry;
    entry.isEntry = true;
    entry.key = upperName(key);
    entry.value = singleLine(value);
    for (auto& line : found->lines) {
        if (line.isEntry && sameName(line.key, key)) {
            // Replaced in place, so the order of the entries stays; the key takes its upper-case
            // form here too.
            line = std::move(entry);
            return;
        }
    }
    // New keys go after the last entry, ahead of any blank lines that separate sections.
    auto at = found->lines.end();
    while (at != found->lines.begin() && !std::prev(at)->isEntry && trimBlanks(std::prev(at)->text).empty()) --at;
    found->lines.insert(at, std::move(entry));
}

bool IniFile::hasSection(std::string_view section) const
{
    return findSection(section) != nullptr;
}

bool IniFile::hasKey(std::string_view section, std::string_view key) const
{
    return value(section, key).has_value();
}

// Removes each repeat of the key, but only in the first section of that name. A missing section or
// key is no error.
void IniFile::removeKey(std::string_view section, std::string_view key)
{
    Section* found = findSection(section);
    if (!found) return;
    std::erase_if(found->lines, [&](const Line& line) { return line.isEntry && sameName(line.key, key); });
}

// Unlike findSection, this takes out all sections of the name, with the comments inside them.
void IniFile::eraseSection(std::string_view section)
{
    std::erase_if(m_sections, [&](const Section& s) { return sameName(s.name, section); });
}

bool IniFile::save() const
{
    std::string text;
    auto put = [&text](const Line& line) {
        // Entries are rebuilt from their parts, so "Name = a" comes back as "Name= a": the blank
        // before '=' went when the key was trimmed.
        text += line.isEntry ? line.key + "=" + line.value : line.text;
        text += "\r\n";
    };
    for (const auto& line : m_preamble) put(line);
    for (const auto& section : m_sections) {
        text += "[" + section.name + "]\r\n";
        for (const auto& line : section.lines) put(line);
    }
    const std::string bytes = utf8ToGbk(text);

    std::error_code ec;
    // The error code is not looked at, since without the folder mkstemp below fails and save()
    // returns false.
    if (m_path.has_parent_path()) std::filesystem::create_directories(m_path.parent_path(), ec);

    std::string temp = m_path.string() + ".XXXXXX";
    const int fd = ::mkstemp(temp.data()); // created 0600
    if (fd < 0) return false;
    struct stat old {};
    // Gives the new file the permission bits of the one it replaces; the mask drops the file type,
    // which st_mode also holds.
    if (::stat(m_path.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
    // Synced before the rename, so that after a power cut the final name does not stand for data
    // that never reached the disk.
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    // Evaluated left to right: rename() runs only once the data is written, synced and closed. On
    // failure just the temporary file is removed.
    if (!written || !closed || ::rename(temp.c_str(), m_path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable.
    const auto folder = m_path.has_parent_path() ? m_path.parent_path() : std::filesystem::path(".");
    // A failure from here on does not change the result, as the new file is already in place.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace station
