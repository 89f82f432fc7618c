#include "common/app_list.h"

#include "common/app_list_match.h"
#include "common/ini_snapshot.h"
#include "common/product_paths.h"

#include <algorithm>

namespace
{

bool IncludesChildProcesses(const IniSnapshot& list, const std::wstring& section)
{
    return list.GetInt(section, NORVEX_APPLIST_KEY_INCLUDECHILDPROCESSES, 0) != 0;
}

// The nearest ancestor that matches a section including child processes,
// and that section; null when none does.
const ListEntry* MatchThroughLauncher(const IniSnapshot& list, const std::vector<ListEntry>& entries,
                                      const AncestrySource& ancestry, BindType* type)
{
    // A list that never names the key costs one pass over its lines.
    if (!list.MentionsKey(NORVEX_APPLIST_KEY_INCLUDECHILDPROCESSES)
        || std::none_of(entries.begin(), entries.end(),
                        [&list](const ListEntry& entry) { return IncludesChildProcesses(list, entry.section); }))
    {
        return nullptr; // no walk, not a single system call
    }
    for (const Ancestor& ancestor : ancestry.read(ancestry.context))
    {
        const ListEntry* match = FindLongestMatch(entries, ancestor.imagePath);
        if (match != nullptr && IncludesChildProcesses(list, match->section))
        {
            type->launcherProcessId = ancestor.processId;
            type->launcherName = ancestor.imagePath.substr(ancestor.imagePath.rfind(L'\\') + 1);
            return match;
        }
    }
    return nullptr;
}

} // namespace

BindType DecideBindType(const IniSnapshot& list, const std::wstring& imagePath, const AncestrySource* ancestry)
{
    BindType type;
    const std::vector<ListEntry> entries = ReadListEntries(list);
    // Its own path first: a launcher's section never overrides it.
    const ListEntry* match = FindLongestMatch(entries, imagePath);
    if (match == nullptr && ancestry != nullptr)
    {
        match = MatchThroughLauncher(list, entries, *ancestry, &type);
    }
    if (match != nullptr)
    {
        type.section = match->section;
        type.forceWspBind = list.GetInt(type.section, NORVEX_APPLIST_KEY_FORCEWSPBIND, 0);
        type.useAsyncMode = list.GetInt(type.section, NORVEX_APPLIST_KEY_USEASYNCMODE, 0);
    }
    return type;
}

BindType DetermineBindTypeFromList(const std::wstring& listPath, const std::wstring& imagePath,
                                   const AncestrySource* ancestry) noexcept
{
    try
    {
        // One read of the file for the whole decision, switches included.
        const IniSnapshot list(listPath);
        return DecideBindType(list, imagePath, ancestry);
    }
    catch (...)
    {
        // Out of memory: the process is not selected.
        return BindType();
    }
}

BindType DetermineBindType(const std::wstring& imagePath, const AncestrySource* ancestry) noexcept
{
    return DetermineBindTypeFromList(GetAppListPath(), imagePath, ancestry);
}
