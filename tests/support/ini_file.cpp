#include "tests/support/ini_file.h"

#include "common/ini_text.h"

#include <windows.h>

#include <cwchar>

namespace
{

// The first read uses twice this many characters; every truncated read is
// repeated with twice the size, without an upper bound.
constexpr DWORD kInitialChars = 1024;
// Slack behind the size handed to the system.
constexpr DWORD kSlackChars = 10;

// Reads with a buffer that doubles while the system reports a truncated
// result. read(buffer, size) returns the length the system reports; the
// value is truncated when that equals size - truncationMargin. Returns false
// when memory runs out.
template <typename Char, typename ReadFn>
bool ReadGrowing(std::basic_string<Char>& out, DWORD truncationMargin, ReadFn read) noexcept
{
    try
    {
        DWORD size = kInitialChars;
        DWORD length = size - truncationMargin;
        while (length == size - truncationMargin)
        {
            if (size > MAXDWORD / 2 - kSlackChars)
            {
                return false;
            }
            size *= 2;
            out.assign(size + kSlackChars, Char());
            length = read(&out[0], size);
        }
        out.resize(length);
        return true;
    }
    catch (...)
    {
        out.clear();
        return false;
    }
}

// Splits the system's block of NUL-separated section names, unescaping each.
void ParseSectionNameBlock(const std::wstring& block, std::vector<std::wstring>& names)
{
    size_t position = 0;
    while (position < block.size())
    {
        size_t end = block.find(L'\0', position);
        if (end == std::wstring::npos || end == position)
        {
            break;
        }
        names.push_back(UnescapeSectionName(block.substr(position, end - position)));
        position = end + 1;
    }
}

} // namespace

IniFile::IniFile(const std::wstring& path) noexcept
{
    try
    {
        m_path = path;
    }
    catch (...)
    {
        // An empty path reads as a missing file.
    }
}

std::wstring IniFile::GetString(const std::wstring& section, const std::wstring& key,
                                const std::wstring& defaultValue) const noexcept
{
    try
    {
        std::wstring escaped = EscapeSectionName(section);
        std::wstring value;
        bool isRead = ReadGrowing(value, 1, [&](wchar_t* buffer, DWORD size) {
            return ::GetPrivateProfileStringW(escaped.c_str(), key.c_str(), defaultValue.c_str(), buffer, size,
                                              m_path.c_str());
        });
        if (!isRead)
        {
            return defaultValue;
        }
        // The length is the one the terminator gives.
        value.resize(std::wcslen(value.c_str()));
        return value;
    }
    catch (...)
    {
        try
        {
            return defaultValue;
        }
        catch (...)
        {
            return std::wstring();
        }
    }
}

int IniFile::GetInt(const std::wstring& section, const std::wstring& key, int defaultValue) const noexcept
{
    return ProfileTextToInt(GetString(section, key, std::wstring()), defaultValue);
}

void IniFile::WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& value) const noexcept
{
    try
    {
        ::WritePrivateProfileStringW(EscapeSectionName(section).c_str(), key.c_str(), value.c_str(), m_path.c_str());
    }
    catch (...)
    {
    }
}

void IniFile::GetSectionNames(std::vector<std::wstring>& names) const noexcept
{
    names.clear();
    try
    {
        std::wstring block;
        // The system reports size - 2 when the names do not fit.
        if (!ReadGrowing(block, 2, [&](wchar_t* buffer, DWORD size) {
                return ::GetPrivateProfileSectionNamesW(buffer, size, m_path.c_str());
            }))
        {
            return;
        }
        ParseSectionNameBlock(block, names);
    }
    catch (...)
    {
        names.clear();
    }
}
