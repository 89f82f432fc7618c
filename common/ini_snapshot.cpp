/*
 * Reads an INI file once into one wide string, parses it into spans over that text, and answers
 * lookups from those spans, copying only the text it returns. The constructor chains
 * ReadCappedFile, DecodeText and Parse; Parse splits the text into lines and hands each to
 * AddLine, which appends either a Section or a Key. Each section owns a contiguous run of m_keys
 * starting at firstKey, because keys are appended in file order to the section pushed last.
 * Lookups trim and fold the names asked for, find the first section of that name through
 * m_firstSectionOfName, and then scan its keys in order.
 */
#include "common/ini_snapshot.h"

#include "common/ascii_case.h"
#include "common/ini_text.h"
#include "common/text_conversion.h"
#include "common/win32_handle.h"

#include <windows.h>


namespace
{

// Tab, LF, VT, FF and CR, Ctrl-Z and space.
bool IsProfileBlank(wchar_t c) noexcept
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x1A || c == L' ';
}

// A value in matching quotes reads without them; so does the default.
std::wstring WithoutQuotes(const wchar_t* text, size_t length)
{
    // Both ends must hold the same quote character, so a value that opens with one kind and closes
    // with the other keeps both; a lone quote of length 1 stays as it is.
    if (length >= 2 && (text[0] == L'"' || text[0] == L'\'') && text[length - 1] == text[0])
    {
        return std::wstring(text + 1, length - 2);
    }
    return std::wstring(text, length);
}

} // namespace

std::string ReadCappedFile(const std::wstring& path, bool* isTooLarge)
{
    // Every failure returns this empty string, so a missing, locked or unreadable file reads as a
    // file with no sections.
    std::string bytes;
    *isTooLarge = false;
    if (path.empty())
    {
        return bytes;
    }
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
    {
        return bytes;
    }
    DWORD cbHigh = 0;
    const DWORD cbFile = ::GetFileSize(file.Get(), &cbHigh);
    // INVALID_FILE_SIZE is also a valid low word for a file of 4 GB or more, so only a set last
    // error marks failure.
    if (cbFile == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR)
    {
        return bytes;
    }
    // A non-zero high word means at least 4 GB; both cases set *isTooLarge and read nothing.
    if (cbHigh != 0 || cbFile > kMaxIniFileBytes)
    {
        *isTooLarge = true;
        return bytes;
    }
    if (cbFile == 0)
    {
        return bytes;
    }
    bytes.resize(cbFile);
    DWORD cbRead = 0;
    if (!::ReadFile(file.Get(), &bytes[0], cbFile, &cbRead, nullptr))
    {
        bytes.clear();
        return bytes;
    }
    // ReadFile may deliver fewer bytes than asked, so only the bytes it delivered are kept.
    bytes.resize(cbRead);
    return bytes;
}

std::wstring IniSnapshot::DecodeText(const std::string& bytes)
{
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t cb = bytes.size();
    // The UTF-8 byte order mark is skipped before conversion.
    if (cb >= 3 && raw[0] == 0xEF && raw[1] == 0xBB && raw[2] == 0xBF)
    {
        return DecodeCodePage(CP_UTF8, bytes.data() + 3, cb - 3);
    }
    // UTF-16 in either byte order: each pair after the mark forms one character, and an odd last
    // byte is dropped by the division. Example: FF FE 41 00 gives the single character 0x0041.
    if (cb >= 2 && ((raw[0] == 0xFF && raw[1] == 0xFE) || (raw[0] == 0xFE && raw[1] == 0xFF)))
    {
        const bool isBigEndian = raw[0] == 0xFE;
        std::wstring text((cb - 2) / 2, L'\0');
        for (size_t i = 0; i < text.size(); ++i)
        {
            const unsigned char first = raw[2 + 2 * i];
            const unsigned char second = raw[3 + 2 * i];
            text[i] = static_cast<wchar_t>(isBigEndian ? (first << 8) | second : (second << 8) | first);
        }
        return text;
    }
    // Without a mark the bytes are taken as the ANSI code page.
    return DecodeCodePage(CP_ACP, bytes.data(), cb);
}

IniSnapshot::IniSnapshot(const std::wstring& path)
{
    // The read sets m_isTooLarge before the decode; an empty text leaves Parse with only the
    // unnamed section.
    m_text = DecodeText(ReadCappedFile(path, &m_isTooLarge));
    Parse();
}

std::wstring IniSnapshot::FoldedName(const wchar_t* text, size_t length)
{
    std::wstring folded(text, length);
    for (wchar_t& c : folded)
    {
        c = ToLowerAscii(c);
    }
    return folded;
}

void IniSnapshot::Parse()
{
    // Section 0 has no name and takes the keys before the first section line, so AddLine always
    // has a back() to count into.
    m_sections.push_back(Section{});
    const size_t length = m_text.size();
    size_t position = 0;
    while (position < length)
    {
        size_t end = position;
        while (end < length && m_text[end] != L'\n' && m_text[end] != L'\r')
        {
            ++end;
        }
        AddLine(position, end);
        position = end;
        // A run of CR and LF of any length ends one line, so empty lines never reach AddLine.
        while (position < length && (m_text[position] == L'\n' || m_text[position] == L'\r'))
        {
            ++position;
        }
    }
    m_firstSectionOfName.reserve(m_sections.size());
    for (size_t i = 0; i < m_sections.size(); ++i)
    {
        const Span name = m_sections[i].name;
        // emplace leaves an existing entry alone, so a repeated name keeps the index of its first
        // section, and section 0 answers for the empty name even when a later "[]" exists.
        m_firstSectionOfName.emplace(FoldedName(m_text.data() + name.begin, name.length), i); // keeps the first
    }
}

IniSnapshot::Span IniSnapshot::Trimmed(size_t begin, size_t end) const noexcept
{
    while (begin < end && IsProfileBlank(m_text[begin]))
    {
        ++begin;
    }
    while (end > begin && IsProfileBlank(m_text[end - 1]))
    {
        --end;
    }
    return Span{begin, end - begin};
}

IniSnapshot::Span IniSnapshot::UpToNul(Span span) const noexcept
{
    // Text after an embedded NUL is dropped from the span.
    for (size_t i = 0; i < span.length; ++i)
    {
        if (m_text[span.begin + i] == L'\0')
        {
            span.length = i;
            break;
        }
    }
    return span;
}

void IniSnapshot::AddLine(size_t begin, size_t end)
{
    const Span line = Trimmed(begin, end);
    if (line.length == 0)
    {
        return;
    }
    const size_t lineEnd = line.begin + line.length;
    // The scan goes backward to the last ']', so "[a]b]" names the section "a]b".
    if (m_text[line.begin] == L'[')
    {
        size_t close = lineEnd;
        while (close > line.begin && m_text[close - 1] != L']')
        {
            --close;
        }
        // close is one past the last ']'; the opening '[' alone is none.
        if (close > line.begin + 1)
        {
            Section section;
            section.name = UpToNul(Trimmed(line.begin + 1, close - 1));
            section.firstKey = m_keys.size();
            m_sections.push_back(section);
            return;
        }
    }
    // A line starting with '[' but with no ']' after it, such as "[abc", falls through to here and
    // becomes a key.
    Key key;
    size_t equals = line.begin;
    while (equals < lineEnd && m_text[equals] != L'=')
    {
        ++equals;
    }
    // Only the first '=' splits the line, so "a=b=c" has the key "a" with the value "b=c".
    if (equals < lineEnd)
    {
        key.name = UpToNul(Trimmed(line.begin, equals));
        key.value = UpToNul(Trimmed(equals + 1, lineEnd));
        key.hasValue = true;
    }
    else
    {
        // Without '=', hasValue stays false, which GetString treats as a missing key.
        key.name = UpToNul(line);
    }
    m_keys.push_back(key);
    // The key belongs to the section pushed last; this keeps each section's keys contiguous from
    // firstKey.
    ++m_sections.back().keyCount;
}

bool IniSnapshot::Equals(Span span, const std::wstring& text, size_t textBegin, size_t textLength) const noexcept
{
    // Differing lengths fail without comparing characters.
    if (span.length != textLength)
    {
        return false;
    }
    for (size_t i = 0; i < textLength; ++i)
    {
        if (ToLowerAscii(m_text[span.begin + i]) != ToLowerAscii(text[textBegin + i]))
        {
            return false;
        }
    }
    return true;
}

const IniSnapshot::Key* IniSnapshot::Find(const std::wstring& section, const std::wstring& key) const
{
    // The names asked for are trimmed as the file's are, and end at a NUL.
    auto trim = [](const std::wstring& text, size_t* begin, size_t* length) {
        size_t end = text.find(L'\0');
        end = end == std::wstring::npos ? text.size() : end;
        size_t start = 0;
        while (start < end && IsProfileBlank(text[start]))
        {
            ++start;
        }
        while (end > start && IsProfileBlank(text[end - 1]))
        {
            --end;
        }
        *begin = start;
        *length = end - start;
    };
    size_t sectionBegin = 0;
    size_t sectionLength = 0;
    trim(section, &sectionBegin, &sectionLength);
    size_t keyBegin = 0;
    size_t keyLength = 0;
    trim(key, &keyBegin, &keyLength);

    // The folded, trimmed name has the same form as the map's keys; a miss means no section of
    // that name.
    const auto first = m_firstSectionOfName.find(FoldedName(section.data() + sectionBegin, sectionLength));
    if (first == m_firstSectionOfName.end())
    {
        return nullptr;
    }
    // Only the first section of the name answers, and in it the first key.
    const Section& found = m_sections[first->second];
    // Keys are compared in file order, so the first key of a name wins over later duplicates.
    for (size_t i = 0; i < found.keyCount; ++i)
    {
        const Key& candidate = m_keys[found.firstKey + i];
        if (Equals(candidate.name, key, keyBegin, keyLength))
        {
            return &candidate;
        }
    }
    return nullptr;
}

void IniSnapshot::GetSectionNames(std::vector<std::wstring>& names) const
{
    names.clear();
    // Starts at 1 to skip the unnamed section; an empty name, from "[]" or "[ ]", stops the list
    // there.
    for (size_t i = 1; i < m_sections.size(); ++i)
    {
        const Span name = m_sections[i].name;
        if (name.length == 0)
        {
            break;
        }
        names.push_back(UnescapeSectionName(m_text.substr(name.begin, name.length)));
    }
}

std::wstring IniSnapshot::GetString(const std::wstring& section, const std::wstring& key,
                                    const std::wstring& defaultValue) const
{
    // The name is escaped into the form stored in the file before the lookup, matching the
    // unescaping in GetSectionNames.
    const Key* found = Find(EscapeSectionName(section), key);
    if (found != nullptr && found->hasValue)
    {
        // A key with '=' gives its value, even an empty one; a key without '=', or no key, gives
        // the default.
        return WithoutQuotes(m_text.data() + found->value.begin, found->value.length);
    }
    // The default loses its trailing spaces (spaces only) and its quotes.
    size_t length = defaultValue.find(L'\0');
    length = length == std::wstring::npos ? defaultValue.size() : length;
    // The loop stops at one character, so a default of a single space stays " ", while "x  "
    // becomes "x".
    while (length > 1 && defaultValue[length - 1] == L' ')
    {
        --length;
    }
    return WithoutQuotes(defaultValue.data(), length);
}

int IniSnapshot::GetInt(const std::wstring& section, const std::wstring& key, int defaultValue) const
{
    // The empty default lets a missing key reach ProfileTextToInt as empty text, which then
    // decides with defaultValue.
    return ProfileTextToInt(GetString(section, key, std::wstring()), defaultValue);
}

bool IniSnapshot::MentionsKey(const std::wstring& key) const noexcept
{
    // The whole key, untrimmed, is compared against every key of every section, including the
    // unnamed one and sections not otherwise asked about.
    for (const Key& candidate : m_keys)
    {
        if (Equals(candidate.name, key, 0, key.size()))
        {
            return true;
        }
    }
    return false;
}
