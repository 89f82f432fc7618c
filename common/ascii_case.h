// Case without regard to the locale: A to Z only, as the C locale and the
// profile functions compare, so that "Ä" never matches "ä".
#pragma once

#include <string>

inline wchar_t ToLowerAscii(wchar_t c) noexcept
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + (L'a' - L'A')) : c;
}

inline void ToLowerAsciiInPlace(std::wstring& text) noexcept
{
    for (wchar_t& c : text)
    {
        c = ToLowerAscii(c);
    }
}

inline bool EqualsIgnoringAsciiCase(const std::wstring& text, const wchar_t* literal) noexcept
{
    size_t i = 0;
    for (; i < text.size() && literal[i] != L'\0'; ++i)
    {
        if (ToLowerAscii(text[i]) != ToLowerAscii(literal[i]))
        {
            return false;
        }
    }
    return i == text.size() && literal[i] == L'\0';
}
