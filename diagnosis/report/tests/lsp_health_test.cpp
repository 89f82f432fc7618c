// The catalogs as the report reads and checks them: the problems each kind
// of damage counts (and what it does not count), the catalog read through
// the seam with its files looked up, the helper's listing read back, and the
// machine's own catalogs under Wine, the 64-bit one read by the helper from
// a 32-bit program.
#include "diagnosis/report/lsp_health.h"

#include "tests/support/in_memory_catalog.h"
#include "common/bind_entries.h"
#include "common/guid.h"
#include "common/platform.h"
#include "tests/shipped_dir.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Every base entry shares this provider id; only the ids 1 to 4 tell them apart.
const GUID kBaseId = TestGuid(0xE70);

// An empty chain makes a layered entry with LAYERED_PROTOCOL and no ids. Otherwise the chain
// length is its id count: {10, 1} gives 2, our layer 10 over base entry 1. The path is taken as
// already expanded, and the file as present.
CatalogEntry Entry(DWORD id, const GUID& providerId, int family, int protocol, std::vector<DWORD> chain,
                   const wchar_t* name, const wchar_t* file = L"C:\\Windows\\system32\\mswsock.dll")
{
    CatalogEntry entry;
    entry.id = id;
    entry.providerId = providerId;
    entry.family = family;
    entry.protocol = protocol;
    entry.chainLength = chain.empty() ? LAYERED_PROTOCOL : static_cast<int>(chain.size());
    entry.chain = chain.empty() ? std::vector<DWORD>() : chain;
    entry.name = name;
    entry.path = file;
    entry.expandedPath = file;
    entry.file = ProviderFileState::Present;
    return entry;
}

// A 32-bit catalog with IPv4 and IPv6 base entries (ids 1 to 4), and, with
// ours, our five entries first (ids 10 to 14) over them.
CatalogView Catalog(bool withOurs, const wchar_t* ourFile = L"C:\\Windows\\system32\\NorvexBind.dll")
{
    CatalogView view;
    view.bits = 32;
    view.isRead = true;
    if (withOurs)
    {
        // Our chains come before the base entries, each naming layer 10 first and then its own
        // base entry, from 1 to 4. The layer's own entry is appended after the chains.
        view.entries.push_back(Entry(11, BindProviderGuids[kBindTcp], AF_INET, IPPROTO_TCP, {10, 1}, L"tcp", ourFile));
        view.entries.push_back(Entry(12, BindProviderGuids[kBindUdp], AF_INET, IPPROTO_UDP, {10, 2}, L"udp", ourFile));
        view.entries.push_back(Entry(13, BindProviderGuids[kBindTcp6], AF_INET6, IPPROTO_TCP, {10, 3}, L"t6", ourFile));
        view.entries.push_back(Entry(14, BindProviderGuids[kBindUdp6], AF_INET6, IPPROTO_UDP, {10, 4}, L"u6", ourFile));
        view.entries.push_back(Entry(10, BindProviderGuids[kBindLayered], 0, 0, {}, L"layer", ourFile));
    }
    view.entries.push_back(Entry(1, kBaseId, AF_INET, IPPROTO_TCP, {0}, L"MSAFD Tcpip [TCP/IP]"));
    view.entries.push_back(Entry(2, kBaseId, AF_INET, IPPROTO_UDP, {0}, L"MSAFD Tcpip [UDP/IP]"));
    view.entries.push_back(Entry(3, kBaseId, AF_INET6, IPPROTO_TCP, {0}, L"MSAFD Tcpip [TCP/IPv6]"));
    view.entries.push_back(Entry(4, kBaseId, AF_INET6, IPPROTO_UDP, {0}, L"MSAFD Tcpip [UDP/IPv6]"));
    return view;
}

// Removes every entry whose id is in the list; ids with no entry are ignored.
void Remove(CatalogView& view, std::initializer_list<DWORD> ids)
{
    view.entries.erase(std::remove_if(view.entries.begin(), view.entries.end(), [ids](const CatalogEntry& entry) {
                           return std::find(ids.begin(), ids.end(), entry.id) != ids.end();
                       }),
                       view.entries.end());
}

// The file of each entry that is ours (isOurs) or another's.
void SetFile(CatalogView& view, bool isOurs, ProviderFileState file)
{
    for (CatalogEntry& entry : view.entries)
    {
        // Ids of 10 and above count as ours. This only tells ours apart from the base entries 1 to
        // 4, which is how the cases use it.
        entry.file = (entry.id >= 10) == isOurs ? file : entry.file;
    }
}

TEST(LspHealth, EachDamageCountsWhatItBreaks)
{
    using P = CatalogProblem;
    static const struct
    {
        const char* name;
        void (*damage)(CatalogView&);
        Registration registration;
        std::vector<CatalogProblem> problems;
    } cases[] = {
        {"healthy", [](CatalogView&) {}, Registration::Yes, {}},
        {"not installed: one problem", [](CatalogView& v) { v = Catalog(false); }, Registration::No,
         {P::NotInstalled}},
        {"without IPv6 the IPv6 chains are not needed", [](CatalogView& v) { Remove(v, {13, 14, 3, 4}); },
         Registration::Yes, {}},
        {"one chain missing", [](CatalogView& v) { Remove(v, {12}); }, Registration::No, {P::EntryMissing}},
        {"a foreign chain first", [](CatalogView& v) {
             // The foreign IPv4 TCP chain goes in front of ours, through its own layer 21 to base
             // entry 1; it is counted as ForeignFirst.
             v.entries.insert(v.entries.begin(), Entry(20, TestGuid(0xF0), AF_INET, IPPROTO_TCP, {21, 1}, L"Other"));
             v.entries.push_back(Entry(21, TestGuid(0xF1), 0, 0, {}, L"Other layer"));
         },
         Registration::Yes, {P::ForeignFirst}},
        {"a foreign chain first that carries ours: named, not counted", [](CatalogView& v) {
             // This foreign chain is first, but it passes through our layer 10, so the check names
             // it without counting it as a problem.
             v.entries.insert(v.entries.begin(), Entry(20, TestGuid(0xF0), AF_INET, IPPROTO_TCP, {21, 10, 1}, L"O"));
             v.entries.push_back(Entry(21, TestGuid(0xF1), 0, 0, {}, L"Other layer"));
         },
         Registration::Yes, {}},
        {"broken chains", [](CatalogView& v) {
             // The id 9999 names no entry in the catalog, which counts as ChainNamesMissingId.
             v.entries.push_back(Entry(30, TestGuid(0xBAD), AF_INET, IPPROTO_TCP, {9999, 1}, L"Leftover"));
             CatalogEntry damaged = Entry(31, TestGuid(0xBAE), AF_INET, IPPROTO_UDP, {2, 2}, L"Damaged");
             // The stated length of 1000 counts as ChainTooLong, although the chain holds only two
             // ids.
             damaged.chainLength = 1000;
             v.entries.push_back(damaged);
         },
         Registration::Yes, {P::ChainNamesMissingId, P::ChainTooLong}},
        {"our file missing", [](CatalogView& v) { SetFile(v, true, ProviderFileState::Missing); }, Registration::Yes,
         {P::FileMissing}},
        {"a foreign file with no path", [](CatalogView& v) { SetFile(v, false, ProviderFileState::NoPath); },
         Registration::Yes, {P::FileMissing}},
        {"ours name the other bitness's file",
         [](CatalogView& v) { v = Catalog(true, L"C:\\Windows\\system32\\NorvexBind64.dll"); }, Registration::Yes,
         {P::WrongProviderFile}},
        {"unreadable", [](CatalogView& v) { v = CatalogView(); v.bits = 64; v.whyNot = L"why"; },
         Registration::Unknown, {P::Unreadable}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CatalogView view = Catalog(true);
        c.damage(view);
        const CatalogHealth health = CheckCatalog(view);
        EXPECT_EQ(static_cast<int>(c.registration), static_cast<int>(health.registration));
        EXPECT_EQ(c.problems, health.problems);
        // Each problem must bring exactly one finding.
        EXPECT_EQ(c.problems.size(), health.findings.size()) << "one finding per problem";
        // Every line names its catalog.
        for (size_t at = 0, end; (end = health.text.find(L"\r\n", at)) != std::wstring::npos; at = end + 2)
        {
            // The catalog's label must start just after the line's first ": ", for example "32-bit
            // catalog: " for a 32-bit view. A line with no ": " fails this check.
            const std::wstring line = health.text.substr(at, end - at);
            EXPECT_EQ(line.find(L": ") + 2, line.find(std::to_wstring(view.bits) + L"-bit catalog: ")) << line.size();
        }
    }
    // The section counts the problems of both catalogs.
    Findings findings;
    // The catalog without ours counts one NotInstalled and the healthy one counts none, so the
    // total is 1.
    const std::wstring text = LspHealthText({CheckCatalog(Catalog(false)), CheckCatalog(Catalog(true))}, &findings);
    // The header must be found exactly at the text's length minus its own length, which means the
    // header is the section's last line.
    EXPECT_EQ(text.size() - std::wcslen(L"LSP Health: 1 problem(s)\r\n"), text.find(L"LSP Health: 1 problem(s)\r\n"));
    EXPECT_EQ(1u, findings.All().size());
}

// Through the catalog seam: paths expand, System32 stays as it is for this
// program's own catalog, a missing file is told apart from a missing path.
TEST(CatalogView, OwnCatalogLooksEachProviderFileUp)
{
    ScratchFolder folder;
    const std::wstring present = folder.Path() + L"provider.dll";
    ASSERT_TRUE(WriteFileBytes(present, ""));
    ::SetEnvironmentVariableW(L"NORVEX_TEST_FOLDER", folder.Path().c_str());
    // Entries added here are what ReadOwnCatalog then reads, as the size and order checks below
    // show.
    InMemoryCatalog catalog;
    WSAPROTOCOL_INFOW info{};
    info.iAddressFamily = AF_INET;
    info.ProtocolChain.ChainLen = BASE_PROTOCOL;
    const struct
    {
        GUID id;
        std::wstring path;
        ProviderFileState file;
    } rows[] = {
        {TestGuid(1), L"%NORVEX_TEST_FOLDER%provider.dll", ProviderFileState::Present},
        {TestGuid(2), L"%NORVEX_TEST_FOLDER%gone.dll", ProviderFileState::Missing},
        {TestGuid(3), L"%NORVEX_NO_SUCH_VARIABLE%\\x.dll", ProviderFileState::Unexpandable},
        {TestGuid(4), L"", ProviderFileState::NoPath},
    };
    // The four rows give four file states: a file that exists, one that does not, a variable that
    // cannot expand, and an empty path.
    for (const auto& row : rows)
    {
        info.ProviderId = row.id;
        catalog.AddEntry(info, row.path);
    }
    const CatalogView view = ReadOwnCatalog();
    ASSERT_TRUE(view.isRead);
    // The entries keep the order in which they were added, so each entry is checked against the
    // row of the same position.
    ASSERT_EQ(4u, view.entries.size());
    for (size_t i = 0; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(static_cast<int>(rows[i].file), static_cast<int>(view.entries[i].file));
    }
    // The expanded path must be the real path of the file created above.
    EXPECT_EQ(present, view.entries[0].expandedPath);
}

TEST(CatalogView, TheHelpersListingReadsBackAsItWasWritten)
{
    CatalogView view = Catalog(true);
    view.bits = 64;
    // A non-ASCII character and spaces in a name must survive the listing, as must a file state
    // other than Present.
    view.entries[0].name = L"Name with \x00e4 and spaces";
    view.entries[1].file = ProviderFileState::Missing;
    CatalogView read;
    ASSERT_TRUE(ParseCatalogListing(FormatCatalogListing(view), &read));
    // Formatting both views again compares every field at once.
    EXPECT_EQ(FormatCatalogListing(view), FormatCatalogListing(read));
    EXPECT_EQ(view.entries[0].name, read.entries[0].name);
    EXPECT_EQ(64, read.bits);

    // A view that could not be read has only its bitness and its reason; both come back, and the
    // result reads as unread.
    CatalogView unread;
    unread.bits = 64;
    unread.whyNot = L"WSCEnumProtocols failed. 10055";
    ASSERT_TRUE(ParseCatalogListing(FormatCatalogListing(unread), &read));
    EXPECT_FALSE(read.isRead);
    EXPECT_EQ(unread.whyNot, read.whyNot);

    const std::string good = FormatCatalogListing(view);
    // An empty text, a lone header line, a listing cut 20 bytes short and an error message are
    // each rejected.
    for (const std::string& broken : {std::string(), std::string("catalog 48\n"), good.substr(0, good.size() - 20),
                                      std::string("The system cannot find the file specified.\r\n")})
    {
        EXPECT_FALSE(ParseCatalogListing(broken, &read)) << broken;
    }
}

// The machine's catalogs under Wine: this program's, and the other
// bitness's (Wine's 64-bit catalog read by the helper from the 32-bit
// flavour, which finds it in the other test flavour's folder).
TEST(CatalogView, BothCatalogsOfThisMachine)
{
    // Only a 32-bit build that knows the other test flavour's folder points the helper there, to
    // read the 64-bit catalog.
    if (sizeof(void*) == 4 && kOtherTestsBinFolder[0] != L'\0')
    {
        SetCatalogHelperPath(std::wstring(kOtherTestsBinFolder) + kCatalogHelperFile);
    }
    const std::vector<CatalogView> views = ReadCatalogs();
    // The helper path goes back to empty right after reading, so the setting does not reach other
    // tests.
    SetCatalogHelperPath(std::wstring());
    ASSERT_EQ(2u, views.size()) << "Wine runs on 64-bit Linux as 64-bit Windows";
    // This program's own catalog comes first, then the catalog of the other bitness.
    EXPECT_EQ(static_cast<int>(sizeof(void*) * 8), views[0].bits);
    EXPECT_EQ(sizeof(void*) == 8 ? 32 : 64, views[1].bits);
    for (const CatalogView& view : views)
    {
        SCOPED_TRACE(view.bits);
        // A 64-bit program reads the 32-bit catalog through WSCEnumProtocols32. Without that
        // export the view stays unread, and its registration can only be Unknown.
        if (view.bits == 32 && sizeof(void*) == 8
            && FindLoadedExport<FARPROC>(L"ws2_32.dll", "WSCEnumProtocols32") == nullptr)
        {
            EXPECT_FALSE(view.isRead) << "Wine's ws2_32.dll lacks WSCEnumProtocols32: unread, and said so";
            EXPECT_EQ(static_cast<int>(Registration::Unknown), static_cast<int>(CheckCatalog(view).registration));
            continue;
        }
        EXPECT_TRUE(view.isRead) << std::string(view.whyNot.begin(), view.whyNot.end());
        EXPECT_FALSE(view.entries.empty());
        // Wine's catalog installs nothing: ours is not in it.
        EXPECT_EQ(static_cast<int>(Registration::No), static_cast<int>(CheckCatalog(view).registration));
    }
}

} // namespace
