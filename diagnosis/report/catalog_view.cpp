/*
 * Reads the Winsock catalogs of both bitnesses into CatalogView values for the report. The own
 * catalog is read directly by ReadCatalogWith through the catalog API. A 64-bit build reads the
 * 32-bit catalog through ws2_32's 32-bit exports, mapping System32 to SysWOW64. A 32-bit build
 * runs a helper program and parses its text listing: FormatCatalogListing writes that listing and
 * ParseCatalogListing reads it back, as a "catalog N" line, one tab-separated entry line or an
 * "unread" line, then "end". g_reader and g_helperPath, set through SetOtherCatalogReader and
 * SetCatalogHelperPath, replace the system read and the helper lookup.
 */
#include "diagnosis/report/catalog_view.h"

#include "common/catalog_api.h"
#include "common/guid.h"
#include "common/platform.h"
#include "common/product_paths.h"
#include "common/text_conversion.h"
#include "diagnosis/report/console_redirector.h"

#include <winsock2.h>
#include <ws2spi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace
{

using EnumProtocolsFn = int(WSPAPI*)(LPINT, LPWSAPROTOCOL_INFOW, LPDWORD, LPINT);
using GetProviderPathFn = int(WSPAPI*)(LPGUID, WCHAR*, LPINT, LPINT);
// Where a process of the catalog's bitness finds an expanded path.
using PathMapper = std::wstring (*)(const std::wstring&);

// When set, ReadOtherCatalog returns this reader's view instead of reading the system; nullptr
// restores the normal path.
OtherCatalogReader g_reader = nullptr;
// A non-empty value is returned by FindCatalogHelper as is, without checking that the file exists.
std::wstring g_helperPath;

// Path mapper for the own catalog: a process of this bitness sees an expanded path unchanged.
std::wstring SamePath(const std::wstring& path)
{
    return path;
}

// True only for an existing non-directory; a path whose attributes cannot be read counts as no
// file.
bool IsFile(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

} // namespace

// Matches a folder whose last component is i686, case-insensitively, with the trailing backslash
// required: "D:\dist\i686\" matches, while "D:\dist\i686" does not.
bool IsBuildLayoutFolder(const std::wstring& folder)
{
    static const wchar_t kBuildFolder[] = L"\\i686\\";
    const size_t cchBuildFolder = sizeof(kBuildFolder) / sizeof(kBuildFolder[0]) - 1;
    return folder.size() >= cchBuildFolder
           && ::lstrcmpiW(folder.c_str() + folder.size() - cchBuildFolder, kBuildFolder) == 0;
}

namespace
{

// Classification order: empty path gives NoPath; a failed or too-long expansion, or a leftover '%'
// from an unset variable, gives Unexpandable; otherwise *expanded is set to the mapped path and
// the file's existence decides Present or Missing.
ProviderFileState StateOf(const std::wstring& path, std::wstring* expanded, PathMapper mapPath)
{
    if (path.empty())
    {
        return ProviderFileState::NoPath;
    }
    wchar_t buffer[MAX_PATH] = L"";
    const DWORD cchExpanded = ::ExpandEnvironmentStringsW(path.c_str(), buffer, MAX_PATH);
    // The returned count includes the terminator, so a value above MAX_PATH means the buffer was
    // too small and holds nothing usable.
    if (cchExpanded == 0 || cchExpanded > MAX_PATH || std::wstring(buffer).find(L'%') != std::wstring::npos)
    {
        return ProviderFileState::Unexpandable;
    }
    *expanded = mapPath(buffer);
    return IsFile(*expanded) ? ProviderFileState::Present : ProviderFileState::Missing;
}

// A catalog through the functions of its bitness. Each provider's entries
// share one file, which is looked up once.
CatalogView ReadCatalogWith(int bits, EnumProtocolsFn enumerate, GetProviderPathFn getPath, PathMapper mapPath)
{
    CatalogView view;
    view.bits = bits;
    std::vector<WSAPROTOCOL_INFOW> entries;
    DWORD cbEntries = 0;
    int error = 0;
    // Starting at SOCKET_ERROR makes the loop run at least once.
    int count = SOCKET_ERROR;
    // The catalog may grow between the two calls: a few tries.
    for (int attempt = 0; attempt < 3 && count == SOCKET_ERROR; ++attempt)
    {
        // The first try holds one entry because cbEntries is 0; after WSAENOBUFS cbEntries holds
        // the required size. For example, 5 entries' bytes give room for 6, leaving one spare in
        // case the catalog grew.
        entries.resize(cbEntries / sizeof(WSAPROTOCOL_INFOW) + 1);
        cbEntries = static_cast<DWORD>(entries.size() * sizeof(WSAPROTOCOL_INFOW));
        count = enumerate(nullptr, entries.data(), &cbEntries, &error);
        // Only a buffer that is too small is worth retrying; any other error leaves count at
        // SOCKET_ERROR.
        if (count == SOCKET_ERROR && error != WSAENOBUFS)
        {
            break;
        }
    }
    if (count == SOCKET_ERROR)
    {
        view.whyNot = L"WSCEnumProtocols failed. " + std::to_wstring(error);
        return view;
    }
    if (count <= 0)
    {
        view.whyNot = L"WSCEnumProtocols found no entries";
        return view;
    }
    // Never more entries than the block holds, whatever the count says.
    entries.resize(std::min(static_cast<size_t>(count), entries.size()));
    for (const WSAPROTOCOL_INFOW& info : entries)
    {
        CatalogEntry entry;
        entry.id = info.dwCatalogEntryId;
        entry.providerId = info.ProviderId;
        entry.family = info.iAddressFamily;
        entry.protocol = info.iProtocol;
        entry.chainLength = info.ProtocolChain.ChainLen;
        // The raw ChainLen is kept in chainLength, but only 0..MAX_PROTOCOL_CHAIN links are
        // copied, so an odd length cannot read past ChainEntries.
        const int cchain = std::max(0, std::min(info.ProtocolChain.ChainLen, MAX_PROTOCOL_CHAIN));
        entry.chain.assign(info.ProtocolChain.ChainEntries, info.ProtocolChain.ChainEntries + cchain);
        // szProtocol holds WSAPROTOCOL_LEN + 1 characters, so an unterminated name takes the whole
        // array.
        const wchar_t* nameEnd = std::find(info.szProtocol, info.szProtocol + WSAPROTOCOL_LEN + 1, L'\0');
        entry.name.assign(info.szProtocol, nameEnd);
        // The first entry read for a provider GUID decides path and file state for every later
        // entry with that GUID.
        const auto same = std::find_if(view.entries.begin(), view.entries.end(), [&](const CatalogEntry& seen) {
            return IsSameGuid(seen.providerId, entry.providerId);
        });
        if (same != view.entries.end())
        {
            entry.path = same->path;
            entry.expandedPath = same->expandedPath;
            entry.file = same->file;
        }
        else
        {
            wchar_t path[MAX_PATH] = L"";
            int cchPath = MAX_PATH;
            GUID providerId = entry.providerId;
            // On failure the path stays empty, and StateOf then gives NoPath.
            if (getPath(&providerId, path, &cchPath, &error) != SOCKET_ERROR)
            {
                // Forces termination in case the call filled the whole buffer.
                path[MAX_PATH - 1] = L'\0';
                entry.path = path;
            }
            entry.file = StateOf(entry.path, &entry.expandedPath, mapPath);
        }
        view.entries.push_back(std::move(entry));
    }
    // Reached only with at least one entry, so a read view is never empty.
    view.isRead = true;
    return view;
}

#if defined(_WIN64)

// System32 in a 32-bit catalog means SysWOW64 to the processes that use it.
std::wstring AsSeenBy32BitProcesses(const std::wstring& path)
{
    wchar_t system[MAX_PATH] = L"";
    wchar_t wow64[MAX_PATH] = L"";
    const UINT cchSystem = ::GetSystemDirectoryW(system, MAX_PATH);
    const UINT cchWow64 = ::GetSystemWow64DirectoryW(wow64, MAX_PATH);
    // Only a path that starts with the system directory followed by a backslash is rewritten. For
    // example, with system "C:\Windows\system32" (19 chars), "C:\Windows\system32\mswsock.dll" has
    // '\' at index 19 and becomes SysWOW64's path + "\mswsock.dll".
    if (cchSystem == 0 || cchSystem >= MAX_PATH || cchWow64 == 0 || cchWow64 >= MAX_PATH
        || path.size() <= cchSystem || path[cchSystem] != L'\\'
        || ::CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, path.c_str(), static_cast<int>(cchSystem), system,
                            static_cast<int>(cchSystem))
               != CSTR_EQUAL)
    {
        return path;
    }
    return wow64 + path.substr(cchSystem);
}

// Where ws2_32.dll lacks WSCGetProviderPath32 (Wine does), the entries are
// read all the same, and each file counts as one the catalog does not give.
int WSPAPI NoProviderPath(LPGUID, WCHAR*, LPINT, LPINT errorCode)
{
    *errorCode = WSAEINVAL;
    // Every entry then gets an empty path and the NoPath state.
    return SOCKET_ERROR;
}

CatalogView ReadOtherCatalogOfTheSystem()
{
    const auto enumerate = FindLoadedExport<EnumProtocolsFn>(L"ws2_32.dll", "WSCEnumProtocols32");
    const auto getPath = FindLoadedExport<GetProviderPathFn>(L"ws2_32.dll", "WSCGetProviderPath32");
    if (enumerate == nullptr)
    {
        CatalogView view;
        view.bits = 32;
        view.whyNot = L"ws2_32.dll has no WSCEnumProtocols32";
        return view;
    }
    // A missing WSCGetProviderPath32 does not stop the read, whereas a missing WSCEnumProtocols32
    // does.
    return ReadCatalogWith(32, enumerate, getPath != nullptr ? getPath : NoProviderPath, AsSeenBy32BitProcesses);
}

#else

std::wstring FindCatalogHelper()
{
    if (!g_helperPath.empty())
    {
        return g_helperPath;
    }
    // Beside the program, where the product installs it; in the build's
    // layout (dist/i686 beside dist/x64), and only there, in ..\x64\. Never
    // a folder outside the program's own otherwise: from C:\Tools\ that
    // would be C:\x64\, which any user may create on Windows XP.
    const std::wstring folder = GetProgramFolder();
    if (folder.empty())
    {
        return std::wstring();
    }
    // The folder beside the program is tried first, and the build layout's x64 folder only after
    // it.
    std::vector<std::wstring> candidates = {folder + kCatalogHelperFile};
    if (IsBuildLayoutFolder(folder))
    {
        candidates.push_back(folder + L"..\\x64\\" + kCatalogHelperFile);
    }
    for (const std::wstring& candidate : candidates)
    {
        if (IsFile(candidate))
        {
            return candidate;
        }
    }
    return std::wstring();
}

CatalogView ReadOtherCatalogOfTheSystem()
{
    CatalogView view;
    view.bits = 64;
    const std::wstring helper = FindCatalogHelper();
    if (helper.empty())
    {
        view.whyNot = std::wstring(kCatalogHelperFile) + L", which reads it for this 32-bit program, is missing "
                      L"beside the program";
        return view;
    }
    bool didFinish = false;
    // The path is quoted so that spaces in folder names stay within one argument.
    const std::string output = RunCommandForOutput((L"\"" + helper + L"\"").c_str(), kCatalogHelperTimeoutMs,
                                                   &didFinish);
    // A timeout leaves bits at 64 and isRead false, with the reason.
    if (!didFinish)
    {
        view.whyNot = helper + L" did not finish within " + std::to_wstring(kCatalogHelperTimeoutMs / 1000) + L" s";
    }
    else if (!ParseCatalogListing(output, &view) || view.bits != 64)
    {
        // The reset drops any entries parsed before the bad line.
        view = CatalogView();
        view.bits = 64;
        view.whyNot = helper + L" gave no listing of the 64-bit catalog";
    }
    else if (!view.isRead && view.whyNot.empty())
    {
        view.whyNot = helper + L" could not read it";
    }
    return view;
}

#endif

// UTF-8 with tabs and newlines turned into spaces, so a value cannot split a field or a line of
// the listing.
std::string Field(const std::wstring& text)
{
    std::string bytes = EncodeCodePage(CP_UTF8, text);
    std::replace(bytes.begin(), bytes.end(), '\t', ' ');
    std::replace(bytes.begin(), bytes.end(), '\n', ' ');
    return bytes;
}

// Always returns at least one part: "a\t\tb" gives "a", "", "b", and an empty text gives one empty
// part.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
    {
        parts.push_back(text.substr(start, end - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// A whole decimal number that fits, else false.
bool ParseNumber(const std::string& text, long long* value)
{
    // At most 12 characters keeps any accepted value far inside long long's range.
    if (text.empty() || text.size() > 12)
    {
        return false;
    }
    char* end = nullptr;
    *value = std::strtoll(text.c_str(), &end, 10);
    return end == text.c_str() + text.size();
}

// Fields are, in FormatCatalogListing's order: id, braced GUID of 38 chars, family, protocol,
// chain length, comma-separated chain, file state, path, expanded path and name; the file state
// must lie within 0..Unexpandable.
bool ParseEntry(const std::string& line, CatalogEntry* entry)
{
    const std::vector<std::string> fields = Split(line, '\t');
    long long id = 0, family = 0, protocol = 0, chainLength = 0, file = 0;
    if (fields.size() != 10 || !ParseNumber(fields[0], &id) || fields[1].size() != 38
        || !ParseBracedGuid(fields[1].c_str(), &entry->providerId) || !ParseNumber(fields[2], &family)
        || !ParseNumber(fields[3], &protocol) || !ParseNumber(fields[4], &chainLength)
        || !ParseNumber(fields[6], &file) || file < 0 || file > static_cast<long long>(ProviderFileState::Unexpandable))
    {
        return false;
    }
    entry->id = static_cast<DWORD>(id);
    entry->family = static_cast<int>(family);
    entry->protocol = static_cast<int>(protocol);
    entry->chainLength = static_cast<int>(chainLength);
    entry->file = static_cast<ProviderFileState>(file);
    entry->chain.clear();
    for (const std::string& link : fields[5].empty() ? std::vector<std::string>() : Split(fields[5], ','))
    {
        long long linked = 0;
        // More than MAX_PROTOCOL_CHAIN links is rejected, matching the copy limit in
        // ReadCatalogWith.
        if (!ParseNumber(link, &linked) || entry->chain.size() == MAX_PROTOCOL_CHAIN)
        {
            return false;
        }
        entry->chain.push_back(static_cast<DWORD>(linked));
    }
    entry->path = DecodeCodePage(CP_UTF8, fields[7].data(), fields[7].size());
    entry->expandedPath = DecodeCodePage(CP_UTF8, fields[8].data(), fields[8].size());
    entry->name = DecodeCodePage(CP_UTF8, fields[9].data(), fields[9].size());
    return true;
}

} // namespace

CatalogView ReadOwnCatalog()
{
    const CatalogApi& api = GetCatalogApi();
    return ReadCatalogWith(kProgramBits, api.EnumProtocols, api.GetProviderPath, SamePath);
}

CatalogView ReadOtherCatalog()
{
    if (g_reader != nullptr)
    {
        return g_reader();
    }
    // A 32-bit program on 32-bit Windows has no other catalog; ReadCatalogs leaves out a view
    // whose bits is 0.
    if (kProgramBits == 32 && !IsWindows64())
    {
        return CatalogView();
    }
    return ReadOtherCatalogOfTheSystem();
}

std::vector<CatalogView> ReadCatalogs()
{
    std::vector<CatalogView> views;
    // The own catalog always comes first, and the other bitness's second when it exists.
    views.push_back(ReadOwnCatalog());
    CatalogView other = ReadOtherCatalog();
    if (other.bits != 0)
    {
        views.push_back(std::move(other));
    }
    return views;
}

std::string FormatCatalogListing(const CatalogView& view)
{
    // For example, "catalog 64\n", then entry lines such as "1001\t{GUID}\t2\t6\t1\t\t0\t...\n",
    // then "end\n".
    std::string listing = "catalog " + std::to_string(view.bits) + "\n";
    if (!view.isRead)
    {
        // An unread view gives only its reason, so the parser sees whyNot with no entries.
        return listing + "unread\t" + Field(view.whyNot) + "\nend\n";
    }
    for (const CatalogEntry& entry : view.entries)
    {
        std::string chain;
        for (DWORD link : entry.chain)
        {
            chain += (chain.empty() ? "" : ",") + std::to_string(link);
        }
        listing += std::to_string(entry.id) + "\t{" + Field(GuidToText(entry.providerId)) + "}\t"
                   + std::to_string(entry.family) + "\t" + std::to_string(entry.protocol) + "\t"
                   + std::to_string(entry.chainLength) + "\t" + chain + "\t"
                   + std::to_string(static_cast<int>(entry.file)) + "\t" + Field(entry.path) + "\t"
                   + Field(entry.expandedPath) + "\t" + Field(entry.name) + "\n";
    }
    // A listing cut short (the helper ended before it was written) lacks it.
    return listing + "end\n";
}

bool ParseCatalogListing(const std::string& listing, CatalogView* view)
{
    *view = CatalogView();
    // Splitting on '\n' and then dropping a trailing '\r' accepts both LF and CRLF listings.
    std::vector<std::string> lines = Split(listing, '\n');
    for (std::string& line : lines)
    {
        if (!line.empty() && line.back() == '\r')
        {
            line.pop_back();
        }
    }
    long long bits = 0;
    if (lines.empty() || lines[0].compare(0, 8, "catalog ") != 0 || !ParseNumber(lines[0].substr(8), &bits)
        || (bits != 32 && bits != 64))
    {
        return false;
    }
    view->bits = static_cast<int>(bits);
    for (size_t i = 1; i < lines.size(); ++i)
    {
        if (lines[i] == "end")
        {
            // isRead requires the end marker, no unread reason and at least one entry, matching
            // what ReadCatalogWith produces.
            view->isRead = view->whyNot.empty() && !view->entries.empty();
            return true;
        }
        // An unread line discards any entries already parsed.
        if (lines[i].compare(0, 7, "unread\t") == 0)
        {
            view->whyNot = DecodeCodePage(CP_UTF8, lines[i].data() + 7, lines[i].size() - 7);
            view->entries.clear();
            continue;
        }
        CatalogEntry entry;
        if (!ParseEntry(lines[i], &entry))
        {
            return false;
        }
        view->entries.push_back(std::move(entry));
    }
    // With no "end" line the listing was cut short and is rejected as a whole.
    return false;
}

void SetOtherCatalogReader(OtherCatalogReader reader)
{
    g_reader = reader;
}

void SetCatalogHelperPath(const std::wstring& path)
{
    g_helperPath = path;
}
