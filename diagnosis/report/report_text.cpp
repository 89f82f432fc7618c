/*
 * Builds the report's text: FormatText formats printf-style into a wide string, and LocalTimeText
 * turns a 64-bit UTC FILETIME value into local time text through FormatText.
 */
#include "diagnosis/report/report_text.h"

#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <vector>

std::wstring FormatText(const wchar_t* format, ...)
{
    std::vector<wchar_t> buffer(256);
    for (;;)
    {
        // The argument list is started afresh on each pass, since one formatting call consumes it.
        va_list args;
        va_start(args, format);
        const int written = _vsnwprintf(buffer.data(), buffer.size(), format, args);
        va_end(args);
        // msvcrt reports a text that does not fit with -1 (or exactly the
        // buffer's size, with no room for the NUL).
        if (written >= 0 && static_cast<size_t>(written) < buffer.size())
        {
            return std::wstring(buffer.data(), static_cast<size_t>(written));
        }
        // Doubles until the text fits: a 300-character result fails at 256 and is returned at 512.
        buffer.resize(buffer.size() * 2);
    }
}

std::wstring LocalTimeText(ULONGLONG fileTime, bool withDate)
{
    // The low 32 bits, then the high 32 bits, as FILETIME holds them.
    const FILETIME utc = {static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
    FILETIME local;
    SYSTEMTIME parts;
    if (!::FileTimeToLocalFileTime(&utc, &local) || !::FileTimeToSystemTime(&local, &parts))
    {
        return std::wstring();
    }
    const std::wstring time = FormatText(L"%02u:%02u:%02u", parts.wHour, parts.wMinute, parts.wSecond);
    return withDate ? FormatText(L"%04u-%02u-%02u ", parts.wYear, parts.wMonth, parts.wDay) + time : time;
}
