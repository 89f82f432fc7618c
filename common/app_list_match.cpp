#include "common/app_list_match.h"

#include "common/ascii_case.h"

namespace
{

// Folders an entry is never widened to, on any drive: each holds the
// programs or the data of many vendors or users. The first character stands
// for the drive letter and is compared as a space. The last three are the
// Windows Vista and 7 names of the same folders (32-bit programs on 64-bit
// Windows, the users' and the machine-wide data).
const wchar_t* const kProtectedFolders[] = {
    L" :\\Program Files",
    L" :\\WINDOWS",
    L" :\\Documents and Settings",
    L" :\\Program Files (x86)",
    L" :\\Users",
    L" :\\ProgramData",
};

bool IsProtectedFolder(const std::wstring& folder) noexcept
{
    for (const wchar_t* literal : kProtectedFolders)
    {
        if (EqualsIgnoringAsciiCase(folder, literal))
        {
            return true;
        }
    }
    return false;
}

} // namespace

std::wstring GetEntryPrefix(const std::wstring& appFullname, int level)
{
    if (appFullname.size() <= 4)
    {
        return std::wstring();
    }
    // Drive form: "X:\...". A path that has neither the colon nor the
    // backslash in its place is not one.
    if (appFullname[1] != L':' && appFullname[2] != L'\\')
    {
        return std::wstring();
    }
    size_t lastSlash = appFullname.rfind(L'\\');
    if (lastSlash == std::wstring::npos)
    {
        return std::wstring();
    }
    std::wstring folder = appFullname.substr(0, lastSlash);
    if (folder.empty())
    {
        return std::wstring();
    }
    const wchar_t drive = folder[0];
    folder[0] = L' ';

    // Never up to the drive root, nor to one of the protected folders.
    for (int step = 0; step < level && folder.size() > 3; ++step)
    {
        size_t parentEnd = folder.rfind(L'\\');
        if (parentEnd == std::wstring::npos || parentEnd <= 2)
        {
            break;
        }
        std::wstring parent = folder.substr(0, parentEnd);
        if (IsProtectedFolder(parent))
        {
            break;
        }
        folder.swap(parent);
    }

    folder[0] = drive;
    ToLowerAsciiInPlace(folder);
    folder += L'\\';
    return folder;
}


const ListEntry* FindLongestMatch(const std::vector<ListEntry>& entries, const std::wstring& imagePath)
{
    std::wstring target = imagePath;
    ToLowerAsciiInPlace(target);

    const ListEntry* best = nullptr;
    for (const ListEntry& entry : entries)
    {
        const std::wstring& prefix = entry.prefix;
        // The earlier entry keeps a tie.
        if (target.size() >= prefix.size() && target.compare(0, prefix.size(), prefix) == 0
            && (best == nullptr || prefix.size() > best->prefix.size()))
        {
            best = &entry;
        }
    }
    return best;
}
