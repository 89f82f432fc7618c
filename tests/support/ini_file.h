// Access to one INI file (an application list) through the system's
// profile-file functions, for the tests: the writer of their lists, and the
// reference that the product's one-read IniSnapshot must answer as. Section
// names are stored escaped (common/ini_text.h).
//
// A missing file, key or section reads as the default or an empty list; a
// failed write is silent. Only running out of memory ends the program.
#pragma once

#include <string>
#include <vector>

class IniFile
{
public:
    explicit IniFile(const std::wstring& path) noexcept;

    std::wstring GetString(const std::wstring& section, const std::wstring& key,
                           const std::wstring& defaultValue) const noexcept;
    int GetInt(const std::wstring& section, const std::wstring& key, int defaultValue) const noexcept;

    void WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& value) const noexcept;

    // Replaces names with the file's section names, unescaped, in file order;
    // an empty name ends the list.
    void GetSectionNames(std::vector<std::wstring>& names) const noexcept;

private:
    std::wstring m_path;
};
