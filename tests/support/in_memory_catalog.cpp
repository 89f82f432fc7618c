/*
 * Backs the provider's CatalogApi with plain functions over file-level state, because those
 * function pointers carry no context. g_entries is the catalog in its current order, g_nextId
 * hands out catalog ids, and g_owner points at the live InMemoryCatalog so the functions can read
 * its failure switches. The constructor resets this state and installs the table; the destructor
 * uninstalls it and clears the entries. A second live instance would reset the same state and take
 * over g_owner.
 */
#include "tests/support/in_memory_catalog.h"

#include <algorithm>
#include <cstring>

namespace
{

struct Entry
{
    WSAPROTOCOL_INFOW info;
    std::wstring path;
};

std::vector<Entry> g_entries;
DWORD g_nextId = 2001;
InMemoryCatalog* g_owner = nullptr;

int WSPAPI Enumerate(LPINT, LPWSAPROTOCOL_INFOW buffer, LPDWORD cbBuffer, LPINT errorCode)
{
    // Forced failure, so tests can see how the provider handles a catalog it cannot read.
    if (g_owner->failEnumeration)
    {
        *errorCode = WSAEFAULT;
        return SOCKET_ERROR;
    }
    // The whole catalog is needed at once; for example, three entries need three times
    // sizeof(WSAPROTOCOL_INFOW).
    DWORD cbNeeded = static_cast<DWORD>(g_entries.size() * sizeof(WSAPROTOCOL_INFOW));
    // A null buffer is the usual sizing call. It gets the needed size back with WSAENOBUFS, and
    // nothing is copied.
    if (buffer == nullptr || *cbBuffer < cbNeeded)
    {
        *cbBuffer = cbNeeded;
        *errorCode = WSAENOBUFS;
        return SOCKET_ERROR;
    }
    for (size_t i = 0; i < g_entries.size(); ++i)
    {
        buffer[i] = g_entries[i].info;
    }
    return static_cast<int>(g_entries.size());
}

int WSPAPI GetPath(LPGUID providerId, WCHAR* path, LPINT cchPath, LPINT errorCode)
{
    for (const Entry& entry : g_entries)
    {
        if (!IsEqualGUID(entry.info.ProviderId, *providerId))
        {
            continue;
        }
        // The path must fit together with its terminator: a 10-character path needs *cchPath of at
        // least 11.
        if (static_cast<int>(entry.path.size()) >= *cchPath)
        {
            *errorCode = WSAEFAULT;
            return SOCKET_ERROR;
        }
        std::wcscpy(path, entry.path.c_str());
        *cchPath = static_cast<int>(entry.path.size() + 1);
        return 0;
    }
    *errorCode = WSAEINVAL;
    return SOCKET_ERROR;
}

int WSPAPI Install(LPGUID providerId, const WCHAR* path, const LPWSAPROTOCOL_INFOW entries, DWORD count,
                   LPINT errorCode)
{
    // Install is refused for a provider id that is already present. No entries are added in that
    // case.
    for (const Entry& entry : g_entries)
    {
        if (IsEqualGUID(entry.info.ProviderId, *providerId))
        {
            *errorCode = WSAEINVAL; // a provider id is installed once
            return SOCKET_ERROR;
        }
    }
    for (DWORD i = 0; i < count; ++i)
    {
        // Every entry takes the given provider id and a fresh catalog id, so ids rise from 2001 in
        // install order.
        Entry entry{entries[i], path};
        entry.info.ProviderId = *providerId;
        entry.info.dwCatalogEntryId = g_nextId++;
        g_entries.push_back(entry);
    }
    return 0;
}

int WSPAPI WriteOrder(LPDWORD ids, DWORD count)
{
    // A non-zero writeOrderResult makes the rewrite fail with that code before anything is
    // checked.
    if (g_owner->writeOrderResult != 0)
    {
        return g_owner->writeOrderResult;
    }
    // The id list must be as long as the catalog, and each id must name an existing entry.
    if (count != g_entries.size())
    {
        return WSAEINVAL;
    }
    std::vector<Entry> reordered;
    for (DWORD i = 0; i < count; ++i)
    {
        auto found = std::find_if(g_entries.begin(), g_entries.end(),
                                  [&](const Entry& e) { return e.info.dwCatalogEntryId == ids[i]; });
        if (found == g_entries.end())
        {
            return WSAEINVAL;
        }
        reordered.push_back(*found);
    }
    // The new order is copied in only after every id was found, so a failed rewrite leaves the
    // order untouched.
    g_entries = reordered;
    return 0;
}

int WSPAPI Deinstall(LPGUID providerId, LPINT errorCode)
{
    // Lets a test make the removal of one chosen provider fail.
    if (IsEqualGUID(g_owner->refuseDeinstallOf, *providerId))
    {
        *errorCode = WSANO_RECOVERY;
        return SOCKET_ERROR;
    }
    // remove_if only moves the matching entries to the back. An end equal to end() means none
    // matched.
    auto end = std::remove_if(g_entries.begin(), g_entries.end(),
                              [&](const Entry& e) { return IsEqualGUID(e.info.ProviderId, *providerId); });
    if (end == g_entries.end())
    {
        *errorCode = WSAEINVAL;
        return SOCKET_ERROR;
    }
    g_entries.erase(end, g_entries.end());
    return 0;
}

} // namespace

// Resetting g_nextId makes each catalog's first id 2001, so ids are the same from test to test.
InMemoryCatalog::InMemoryCatalog() : m_api{Enumerate, GetPath, Install, WriteOrder, Deinstall}
{
    g_entries.clear();
    g_nextId = 2001;
    g_owner = this;
    SetCatalogApi(&m_api);
}

InMemoryCatalog::~InMemoryCatalog()
{
    SetCatalogApi(nullptr);
    g_owner = nullptr;
    g_entries.clear();
}

DWORD InMemoryCatalog::Add(const GUID& providerId, const std::wstring& path, DWORD serviceFlags1,
                           std::vector<DWORD> chain)
{
    WSAPROTOCOL_INFOW info{};
    info.ProviderId = providerId;
    info.dwServiceFlags1 = serviceFlags1;
    // An empty chain marks a layered entry, with ChainLen equal to LAYERED_PROTOCOL.
    info.ProtocolChain.ChainLen = chain.empty() ? LAYERED_PROTOCOL : static_cast<int>(chain.size());
    for (size_t i = 0; i < chain.size() && i < MAX_PROTOCOL_CHAIN; ++i)
    {
        info.ProtocolChain.ChainEntries[i] = chain[i];
    }
    return AddEntry(info, path);
}

DWORD InMemoryCatalog::AddEntry(const WSAPROTOCOL_INFOW& info, const std::wstring& path)
{
    Entry entry{info, path};
    // Unlike Install, AddEntry keeps the provider id as given and does not check it for
    // duplicates; only the catalog id is replaced.
    entry.info.dwCatalogEntryId = g_nextId++;
    g_entries.push_back(entry);
    return entry.info.dwCatalogEntryId;
}

std::vector<WSAPROTOCOL_INFOW> InMemoryCatalog::Entries() const
{
    std::vector<WSAPROTOCOL_INFOW> infos;
    for (const Entry& entry : g_entries)
    {
        infos.push_back(entry.info);
    }
    return infos;
}

WSAPROTOCOL_INFOW InMemoryCatalog::EntryOf(DWORD catalogEntryId) const
{
    for (const Entry& entry : g_entries)
    {
        if (entry.info.dwCatalogEntryId == catalogEntryId)
        {
            return entry.info;
        }
    }
    return WSAPROTOCOL_INFOW{};
}

GUID TestGuid(unsigned n)
{
    GUID guid{};
    guid.Data1 = n;
    return guid;
}
