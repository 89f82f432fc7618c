/*
 * Tests how the provider snapshots the protocol catalog and chooses its next-layer library, using
 * an in-memory catalog whose entries name system libraries, so that loads really succeed or fail.
 * LoadNext takes a fresh ProtocolCatalog snapshot on each call and reports the file name of the
 * loaded module, and the fallback cases expect mswsock.dll. Other tests check lookups by GUID and
 * id, environment-variable expansion against the path limit, and case-insensitive substring
 * search.
 */
#include "bind/core/protocol_catalog.h"
#include "tests/support/in_memory_catalog.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace
{

// System libraries that load, so a chain entry naming one of them succeeds; kMissingDll names a
// file that never loads.
const wchar_t kVersionDll[] = L"%SystemRoot%\\system32\\version.dll";
const wchar_t kMsimgDll[] = L"%SystemRoot%\\system32\\msimg32.dll";
const wchar_t kImmDll[] = L"%SystemRoot%\\system32\\imm32.dll";
const wchar_t kMissingDll[] = L"%SystemRoot%\\system32\\no-such-provider.dll";

// ChainLen ends up as the number of ids given, and the entries follow their order.
WSAPROTOCOLCHAIN Chain(std::initializer_list<DWORD> ids)
{
    WSAPROTOCOLCHAIN chain{};
    for (DWORD id : ids)
    {
        chain.ChainEntries[chain.ChainLen++] = id;
    }
    return chain;
}

// The file name of the library loaded as the next layer, lower case, or "(none)".
std::wstring LoadNext(const WSAPROTOCOLCHAIN& chain)
{
    ProtocolCatalog snapshot;
    const HMODULE module = LoadNextLayerDll(snapshot, chain, kBindLayeredProviderId);
    wchar_t path[MAX_PATH] = L"(none)";
    if (module != nullptr)
    {
        ::GetModuleFileNameW(module, path, MAX_PATH);
    }
    const wchar_t* name = std::wcsrchr(path, L'\\');
    // Lowercased in place; when the path has no backslash, the whole buffer, e.g. "(none)", is
    // returned.
    return ::_wcslwr(name != nullptr ? const_cast<wchar_t*>(name) + 1 : path);
}

// Our own entry's library loads here, as it does in a real chain (it is this
// provider): standing twice in a chain it must never be taken as its own
// next layer.
TEST(NextLayer, LoadsTheEntryAfterOurOwn)
{
    InMemoryCatalog catalog;
    DWORD own = catalog.Add(kBindLayeredProviderId, kImmDll);
    DWORD other = catalog.Add(TestGuid(1), kMsimgDll);
    DWORD base = catalog.Add(TestGuid(2), kVersionDll);
    DWORD missing = catalog.Add(TestGuid(3), kMissingDll);
    // Its file name is in mixed case, and the cases expect it to be passed over just like a name
    // on the skip list.
    DWORD skipped = catalog.Add(TestGuid(4), L"%SystemRoot%\\system32\\gamelink.DLL");

    static const struct { const char* name; std::initializer_list<DWORD> chain; const wchar_t* loaded; } cases[] = {
        {"chain of two, own first", {own, base}, L"version.dll"},
        {"own in the middle: the ones before are ignored", {other, own, base}, L"version.dll"},
        {"a library that does not load is passed over", {own, missing, base}, L"version.dll"},
        {"skip-list name in another letter case", {own, skipped, base}, L"version.dll"},
        {"skip-list entry last", {own, skipped}, L"mswsock.dll"},
        {"nothing loads", {own, missing}, L"mswsock.dll"},
        {"own entry last", {base, own}, L"mswsock.dll"},
        {"own entry not in the chain", {other, base}, L"mswsock.dll"},
        {"entry id not in the catalog", {own, 9999, base}, L"version.dll"},
        {"own entry twice: tried from each", {own, missing, own, other}, L"msimg32.dll"},
        {"own entry right after itself", {own, own, base}, L"version.dll"},
        {"own entry again after a failed one", {own, missing, own, base}, L"version.dll"},
        {"own entry again, last", {own, missing, own}, L"mswsock.dll"},
        {"empty chain", {}, L"mswsock.dll"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.loaded, LoadNext(Chain(c.chain)));
    }
}

TEST(NextLayer, OwnEntryMissingFromTheCatalogFallsBack)
{
    InMemoryCatalog catalog;
    DWORD base = catalog.Add(TestGuid(2), kVersionDll);
    // 0 is what the lookup yields for a missing own entry; a chain holding 0
    // must not match it.
    EXPECT_EQ(L"mswsock.dll", LoadNext(Chain({0, base})));

    // With enumeration failing the snapshot is empty, and the fallback still applies.
    catalog.failEnumeration = true;
    EXPECT_EQ(L"mswsock.dll", LoadNext(Chain({0, base})));
}

TEST(NextLayer, OversizedChainLengthIsBoundedByTheChainType)
{
    InMemoryCatalog catalog;
    DWORD own = catalog.Add(kBindLayeredProviderId, L"own.dll");
    WSAPROTOCOLCHAIN chain = Chain({own, 9999, 9999, 9999, 9999, 9999, 9999});
    // ChainLen lies far beyond the entries array; the entries actually read all hold 9999, which
    // is absent from the catalog, so the fallback loads.
    chain.ChainLen = 1000;
    EXPECT_EQ(L"mswsock.dll", LoadNext(chain));
}

TEST(ProtocolCatalog, SnapshotAndLookups)
{
    InMemoryCatalog catalog;
    DWORD first = catalog.Add(TestGuid(7), L"first.dll");
    DWORD second = catalog.Add(TestGuid(7), L"second.dll");
    ProtocolCatalog snapshot;
    // Both entries share one GUID: the lookup returns the first, and an unknown GUID gives 0.
    ASSERT_EQ(2, snapshot.Count());
    EXPECT_EQ(first, snapshot.FindCatalogEntryId(TestGuid(7))) << "the first entry with the id";
    EXPECT_NE(first, second);
    EXPECT_EQ(0u, snapshot.FindCatalogEntryId(TestGuid(8)));

    wchar_t path[kLayerPathChars];
    // The count includes the terminator: "first.dll" has 9 characters, so 10; an unknown id gives
    // 0.
    EXPECT_EQ(10, snapshot.GetLayerPath(first, path));
    EXPECT_STREQ(L"first.dll", path);
    EXPECT_EQ(0, snapshot.GetLayerPath(12345, path));

    catalog.failEnumeration = true;
    ProtocolCatalog empty;
    EXPECT_EQ(0, empty.Count());
    EXPECT_EQ(nullptr, empty.Entries());
}

TEST(ProtocolCatalog, ExpandsVariablesAndRefusesOverlongPaths)
{
    InMemoryCatalog catalog;
    DWORD expanded = catalog.Add(TestGuid(1), L"%NORVEX_TEST_DIR%\\layer.dll");
    ::SetEnvironmentVariableW(L"NORVEX_TEST_DIR", L"C:\\layers");
    ProtocolCatalog snapshot;
    wchar_t path[kLayerPathChars + 16];
    // "C:\layers\layer.dll" has 19 characters, plus the terminator makes 20.
    EXPECT_EQ(20, snapshot.GetLayerPath(expanded, path));
    EXPECT_STREQ(L"C:\\layers\\layer.dll", path);

    // Expanded to more than the buffer holds: refused, and nothing written
    // past the 260 characters.
    for (size_t length : {248u, 249u, 250u, 400u})
    {
        SCOPED_TRACE(length);
        std::wstring longDir = L"C:\\" + std::wstring(length - 3, L'd');
        ::SetEnvironmentVariableW(L"NORVEX_TEST_DIR", longDir.c_str());
        // Filled with '#' so that any write past kLayerPathChars shows up in the 16 extra
        // characters.
        std::fill(std::begin(path), std::end(path), L'#');
        // Folder plus 10 characters of "\layer.dll" plus a terminator: 248 needs 259 and fits, 249
        // needs exactly 260 and fits, while 250 needs 261 and is refused with 0.
        const size_t needed = longDir.size() + std::wcslen(L"\\layer.dll") + 1;
        EXPECT_EQ(needed <= kLayerPathChars ? static_cast<int>(needed) : 0, snapshot.GetLayerPath(expanded, path));
        for (size_t i = kLayerPathChars; i < std::size(path); ++i)
        {
            ASSERT_EQ(L'#', path[i]);
        }
    }
    ::SetEnvironmentVariableW(L"NORVEX_TEST_DIR", nullptr);
}

TEST(FindSubstringNoCase, FindsThePatternAnywhere)
{
    static const struct
    {
        const wchar_t* text;
        const wchar_t* pattern;
        int position; // -1: not found
    } cases[] = {
        {L"C:\\x\\GameLink.dll", L"GameLink.dll", 5},
        {L"c:\\x\\gamelink.dll", L"GameLink.dll", 5},
        {L"C:\\GAMELINK.DLL.bak", L"GameLink.dll", 3},
        {L"C:\\GameLink.dl", L"GameLink.dll", -1},
        {L"", L"GameLink.dll", -1},
        {L"abc", L"", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.text);
        // Returns a pointer into text, whose offset is the match index: 5 for "GameLink.dll" after
        // "C:\x\", and 0 for an empty pattern.
        const wchar_t* found = FindSubstringNoCase(c.text, c.pattern);
        EXPECT_EQ(c.position, found == nullptr ? -1 : static_cast<int>(found - c.text));
    }
}

} // namespace
