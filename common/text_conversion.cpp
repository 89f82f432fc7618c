/*
 * Converts between 8-bit code-page text and UTF-16 through MultiByteToWideChar and
 * WideCharToMultiByte. Each is called twice: once to size the result, once to fill it. The Ansi
 * helpers fix the code page to the thread's ANSI one, and CodePageToWide cuts the bytes at the
 * first NUL before decoding. WholeCharacterBytes tells how many leading bytes end on a character
 * boundary.
 */
#include "common/text_conversion.h"

#include <windows.h>

#include <cstring>

std::wstring DecodeCodePage(unsigned int codePage, const char* bytes, size_t cbBytes)
{
    // The APIs take an int length, so counts above 0x7FFFFFFF give empty text, as zero bytes do.
    if (cbBytes == 0 || cbBytes > 0x7FFFFFFF)
    {
        return std::wstring();
    }
    const int cchText = ::MultiByteToWideChar(codePage, 0, bytes, static_cast<int>(cbBytes), nullptr, 0);
    if (cchText <= 0)
    {
        return std::wstring();
    }
    std::wstring text(static_cast<size_t>(cchText), L'\0');
    ::MultiByteToWideChar(codePage, 0, bytes, static_cast<int>(cbBytes), &text[0], cchText);
    return text;
}

std::wstring CodePageToWide(unsigned int codePage, const char* bytes, size_t cbBytes)
{
    const void* nul = std::memchr(bytes, '\0', cbBytes);
    // Only the bytes before the first NUL are decoded: "ab\0cd" with 5 bytes gives L"ab".
    return DecodeCodePage(codePage, bytes, nul ? static_cast<const char*>(nul) - bytes : cbBytes);
}

std::wstring AnsiToWide(const char* bytes, size_t cbBytes)
{
    return CodePageToWide(CP_THREAD_ACP, bytes, cbBytes);
}

size_t WholeCharacterBytes(unsigned int codePage, const char* bytes, size_t cbBytes)
{
    // A trail byte may look like a lead byte: walk from the start.
    size_t i = 0;
    while (i < cbBytes)
    {
        if (::IsDBCSLeadByteEx(codePage, static_cast<BYTE>(bytes[i])))
        {
            if (i + 1 == cbBytes)
            {
                // A lead byte in the last place has no trail byte, so the count stops before it.
                // For example, two single bytes followed by a lead byte give 2.
                return i;
            }
            i += 2;
        }
        else
        {
            ++i;
        }
    }
    return cbBytes;
}

std::wstring AnsiToWide(const char* text)
{
    return AnsiToWide(text, std::strlen(text));
}

std::string EncodeCodePage(unsigned int codePage, const std::wstring& text)
{
    if (text.empty() || text.size() > 0x7FFFFFFF)
    {
        return std::string();
    }
    const int cchText = static_cast<int>(text.size());
    const int cbText = ::WideCharToMultiByte(codePage, 0, text.data(), cchText, nullptr, 0, nullptr, nullptr);
    if (cbText <= 0)
    {
        return std::string();
    }
    std::string bytes(static_cast<size_t>(cbText), '\0');
    ::WideCharToMultiByte(codePage, 0, text.data(), cchText, &bytes[0], cbText, nullptr, nullptr);
    return bytes;
}

std::string WideToAnsi(const std::wstring& text)
{
    return EncodeCodePage(CP_THREAD_ACP, text);
}
