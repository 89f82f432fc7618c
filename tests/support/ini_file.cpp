#include "tests/support/ini_file.h"

#include "common/ini_text.h"

#include <windows.h>

namespace
{

// Reads through read(buffer, size) with a buffer that doubles while the
// system reports a result cut to it, a length of size - margin; ten
// characters of slack lie behind the size handed to the system.
template <typename Read>
std::wstring ReadWhole(DWORD margin, Read read)
{
    for (DWORD size = 2048;; size *= 2)
    {
        std::wstring buffer(size + 10, L'\0');
        const DWORD length = read(&buffer[0], size);
        if (length != size - margin)
        {
            buffer.resize(length);
            return buffer;
        }
    }
}

} // namespace

IniFile::IniFile(const std::wstring& path) noexcept : m_path(path)
{
}

std::wstring IniFile::GetString(const std::wstring& section, const std::wstring& key,
                                const std::wstring& defaultValue) const noexcept
{
    const std::wstring escaped = EscapeSectionName(section);
    // The length is the one the terminator gives.
    return ReadWhole(1, [&](wchar_t* buffer, DWORD size) {
               return ::GetPrivateProfileStringW(escaped.c_str(), key.c_str(), defaultValue.c_str(), buffer, size,
                                                 m_path.c_str());
           }).c_str();
}

int IniFile::GetInt(const std::wstring& section, const std::wstring& key, int defaultValue) const noexcept
{
    return ProfileTextToInt(GetString(section, key, std::wstring()), defaultValue);
}

void IniFile::WriteString(const std::wstring& section, const std::wstring& key,
                          const std::wstring& value) const noexcept
{
    ::WritePrivateProfileStringW(EscapeSectionName(section).c_str(), key.c_str(), value.c_str(), m_path.c_str());
}

void IniFile::GetSectionNames(std::vector<std::wstring>& names) const noexcept
{
    names.clear();
    // The system reports size - 2 when the names do not fit.
    const std::wstring block = ReadWhole(2, [&](wchar_t* buffer, DWORD size) {
        return ::GetPrivateProfileSectionNamesW(buffer, size, m_path.c_str());
    });
    for (size_t at = 0, end; (end = block.find(L'\0', at)) != std::wstring::npos && end != at; at = end + 1)
    {
        names.push_back(UnescapeSectionName(block.substr(at, end - at)));
    }
}
