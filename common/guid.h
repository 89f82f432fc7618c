// GUIDs as the catalog and the report compare and read them.
#pragma once

#include <windows.h>

#include <cstring>
#include <string>

inline bool IsSameGuid(const GUID& a, const GUID& b) noexcept
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters at text, no more
// read) through the system's parser; false when it is not one. Links
// rpcrt4: the diagnosis program's, never the provider's.
bool ParseBracedGuid(const char* text, GUID* guid) noexcept;
// Lower-case 8-4-4-4-12 groups without braces; empty when conversion fails.
std::wstring GuidToText(const GUID& guid);
