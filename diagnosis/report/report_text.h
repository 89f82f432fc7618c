// Text building of the report: printf-style formatting into UTF-16, and
// times as the report shows them.
#pragma once

#include <windows.h>

#include <string>

// Formats as _snwprintf does (msvcrt conventions: "%ls" a wide string, "%hs"
// an 8-bit string, "%I64d" a 64-bit number); the text grows as needed.
std::wstring FormatText(const wchar_t* format, ...);

// A FILETIME value (UTC) in local time, "YYYY-MM-DD hh:mm:ss", or only
// "hh:mm:ss"; empty when it cannot be converted.
std::wstring LocalTimeText(ULONGLONG fileTime, bool withDate);
