// The matching rules of the application list (app_list_match.cpp), over any
// store that reads the list as the profile functions do: IniSnapshot (one
// read of the file, what DetermineBindType and the diagnosis use) or the
// tests' IniFile (a profile-function call per key, the reference). Both must
// give the same answer.
#pragma once

#include "common/ascii_case.h"
#include "sdk/norvex_bind.h"

#include <string>
#include <vector>

// The lower-case directory prefix (ending in a backslash) that an entry's
// executable path selects, widened by up to level parent folders but never to
// a drive root or a protected folder. Empty when the path is not usable.
std::wstring GetEntryPrefix(const std::wstring& appFullname, int level);

// An active section as the matching reads it: its name and its prefix.
struct ListEntry
{
    std::wstring section;
    std::wstring prefix;
};

// The active sections with a usable prefix, in file order. May throw
// std::bad_alloc.
template <typename Store>
std::vector<ListEntry> ReadListEntries(const Store& list)
{
    std::vector<std::wstring> sections;
    list.GetSectionNames(sections);

    std::vector<ListEntry> entries;
    for (const std::wstring& section : sections)
    {
        if (list.GetInt(section, NORVEX_APPLIST_KEY_ACTIVE, 0) == 0)
        {
            continue;
        }
        std::wstring prefix = GetEntryPrefix(list.GetString(section, NORVEX_APPLIST_KEY_APPFULLNAME, std::wstring()),
                                             list.GetInt(section, NORVEX_APPLIST_KEY_PATHFUZZYLEVEL, 0));
        if (!prefix.empty())
        {
            entries.push_back(ListEntry{section, std::move(prefix)});
        }
    }
    return entries;
}

// The entry whose prefix is the longest one that imagePath starts with, the
// earlier one on a tie; null when none. May throw std::bad_alloc.
const ListEntry* FindLongestMatch(const std::vector<ListEntry>& entries, const std::wstring& imagePath);

// The first active section, in file order, whose prefix is the longest one
// that imagePath starts with; empty when none. May throw std::bad_alloc.
template <typename Store>
std::wstring MatchApplication(const Store& list, const std::wstring& imagePath)
{
    const std::vector<ListEntry> entries = ReadListEntries(list);
    const ListEntry* match = FindLongestMatch(entries, imagePath);
    return match != nullptr ? match->section : std::wstring();
}
