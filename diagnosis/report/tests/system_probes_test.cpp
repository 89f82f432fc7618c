/*
 * Checks the text that the system probes produce. GetOsVersionText is driven by a fake
 * GetVersionEx that is swapped in through g_pfnGetVersionEx. ProcessListText is checked against
 * this test process's own toolhelp entry. GetLspListText is checked against an in-memory Winsock
 * catalog. FormatText, GuidToText and AnsiToWide are checked directly. The fake records how often
 * each structure size is requested, and it can refuse the extended form, so the tests can see
 * which form the probe relies on. Lines splits report text at CRLF for line-by-line matching.
 */
#include "common/guid.h"
#include "common/text_conversion.h"
#include "diagnosis/report/report_text.h"
#include "diagnosis/report/system_probes.h"

#include "tests/support/in_memory_catalog.h"
#include "common/product_paths.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Trailing text without a final CRLF is dropped from the result. It is also reported as a
// non-fatal failure, so the caller still gets the complete lines: "a\r\nb" yields {"a"}, and start
// ends at 3 against a size of 4.
std::vector<std::wstring> Lines(const std::wstring& text)
{
    std::vector<std::wstring> lines;
    size_t start = 0;
    for (size_t end; (end = text.find(L"\r\n", start)) != std::wstring::npos; start = end + 2)
    {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "text does not end in a line end";
    return lines;
}

// Version data the fake GetVersionExW hands out: the short form, and the
// extended form for callers that ask for it.
OSVERSIONINFOEXW g_version;
// Per-case call counters, reset before each row, so each row can expect exactly one short call and
// at most one extended call.
int g_shortCalls;
int g_extendedCalls;
// When set, the extended request fails, which forces the probe to fall back to the short form.
bool g_refuseExtended;

// The form is chosen by dwOSVersionInfoSize alone. Any size other than that of OSVERSIONINFOEXW
// takes the short branch.
BOOL WINAPI FakeGetVersionEx(LPOSVERSIONINFOW info)
{
    if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW))
    {
        ++g_extendedCalls;
        if (g_refuseExtended)
        {
            return FALSE;
        }
        *reinterpret_cast<OSVERSIONINFOEXW*>(info) = g_version;
        return TRUE;
    }
    ++g_shortCalls;
    // Only the leading OSVERSIONINFOW part is copied. The extended structure begins with the same
    // fields, so this prefix is a valid short answer.
    memcpy(info, &g_version, sizeof(OSVERSIONINFOW));
    info->dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    // The short form carries a build that must not be used where the
    // extended form is available.
    info->dwBuildNumber = 1;
    return TRUE;
}

// Restores the real GetVersionExW on scope exit, including when an ASSERT leaves the test early.
struct FakeVersion
{
    FakeVersion() { g_pfnGetVersionEx = FakeGetVersionEx; }
    ~FakeVersion() { g_pfnGetVersionEx = ::GetVersionExW; }
};

} // namespace

TEST(OsVersionText, EveryRowOfTheNameTable)
{
    static const struct
    {
        DWORD platform, major, minor, build;
        BYTE productType;
        const wchar_t* servicePack;
        const wchar_t* expected;
        // Defaults to false, so only the fallback row has to spell it out.
        bool refuseExtended = false;
    } cases[] = {
        { VER_PLATFORM_WIN32s, 3, 11, 0, 0, L"", L"Windows(Win32s) 3.11" },
        { VER_PLATFORM_WIN32_WINDOWS, 4, 0, 0, 0, L"", L"Windows 95" },
        { VER_PLATFORM_WIN32_WINDOWS, 7, 0, 0, 0, L"", L"Windows 95" }, // the major is not looked at
        { VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0, 0, L"", L"Windows 98" },
        { VER_PLATFORM_WIN32_WINDOWS, 4, 90, 0, 0, L"", L"Windows Me" },
        { VER_PLATFORM_WIN32_WINDOWS, 4, 20, 0, 0, L"", L"Windows 4.20" },
        { VER_PLATFORM_WIN32_NT, 5, 0, 2195, 1, L"Service Pack 4", L"Windows 2000 Build 2195 Service Pack 4" },
        { VER_PLATFORM_WIN32_NT, 5, 1, 2600, 1, L"Service Pack 3", L"Windows XP Build 2600 Service Pack 3" },
        { VER_PLATFORM_WIN32_NT, 5, 2, 3790, 3, L"Service Pack 2", L"Windows 2003 Build 3790 Service Pack 2" },
        { VER_PLATFORM_WIN32_NT, 6, 0, 6002, 1, L"Service Pack 2", L"Windows Vista Build 6002 Service Pack 2" },
        { VER_PLATFORM_WIN32_NT, 6, 0, 6002, 3, L"Service Pack 2", L"Windows 2008 Build 6002 Service Pack 2" },
        { VER_PLATFORM_WIN32_NT, 6, 0, 6001, 2, L"", L"Windows 2008 Build 6001 " },
        { VER_PLATFORM_WIN32_NT, 6, 1, 7601, 1, L"Service Pack 1", L"Windows 7 Build 7601 Service Pack 1" },
        { VER_PLATFORM_WIN32_NT, 6, 1, 7600, 3, L"", L"Windows 7 Build 7600 " },
        { VER_PLATFORM_WIN32_NT, 6, 2, 9200, 1, L"", L"Windows NT 6.2 Build 9200 " },
        { VER_PLATFORM_WIN32_NT, 4, 0, 1381, 1, L"Service Pack 6", L"Windows NT 4.0 Build 1381 Service Pack 6" },
        // Without the extended form, the short one's build (here 1) is used.
        { VER_PLATFORM_WIN32_NT, 4, 0, 1381, 1, L"Service Pack 5", L"Windows NT 4.0 Build 1 Service Pack 5", true },
        { 3, 10, 0, 0, 0, L"", L"" },
    };
    // The last row uses a platform id outside the three named ones, and the expected text for it
    // is empty.
    FakeVersion fake;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.expected);
        // The whole structure is cleared on each row, so a service pack or product type from the
        // previous row cannot leak into the next one.
        g_version = {};
        g_version.dwOSVersionInfoSize = sizeof(g_version);
        g_version.dwPlatformId = c.platform;
        g_version.dwMajorVersion = c.major;
        g_version.dwMinorVersion = c.minor;
        g_version.dwBuildNumber = c.build;
        g_version.wProductType = c.productType;
        wcscpy(g_version.szCSDVersion, c.servicePack);
        g_refuseExtended = c.refuseExtended;
        g_shortCalls = g_extendedCalls = 0;
        EXPECT_EQ(GetOsVersionText(), c.expected);
        // The short form is asked for exactly once on every platform. The extended form is asked
        // for only on NT, and it is counted even when it is refused.
        EXPECT_EQ(g_shortCalls, 1);
        EXPECT_EQ(g_extendedCalls, c.platform == VER_PLATFORM_WIN32_NT ? 1 : 0);
    }
}

TEST(ProcessListText, OwnProcessWithItsCreateTimeParentAndModules)
{
    PROCESSENTRY32W self = {};
    self.dwSize = sizeof(self);
    // Walks the snapshot until it reaches this process. If the walk runs out, self holds the last
    // entry instead, and the ASSERT below catches that.
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    for (BOOL more = ::Process32FirstW(snapshot, &self); more && self.th32ProcessID != ::GetCurrentProcessId();
         more = ::Process32NextW(snapshot, &self))
    {
    }
    ::CloseHandle(snapshot);
    ASSERT_EQ(self.th32ProcessID, ::GetCurrentProcessId());
    // The exact line the probe should print for this process, built with the same create-time
    // lookup the probe uses.
    const std::wstring ownLine = FormatText(L"[%d] %ls, CreateTime = %I64d, ParentID=%d", self.th32ProcessID,
                                            self.szExeFile, GetProcessCreateTime(self.th32ProcessID),
                                            self.th32ParentProcessID);
    wchar_t exePath[MAX_PATH] = L"";
    ::GetModuleFileNameW(nullptr, exePath, MAX_PATH);

    const std::wregex processLine(LR"(\[\d+\] .*, CreateTime = -?\d+, ParentID=\d+)");
    // Module lines show an 8-hex-digit base, then a name, then a path after ", ".
    const std::wregex moduleLine(LR"(    \[0x[0-9a-f]{8}\] [^,]+, .+)");
    const std::wregex moduleFailure(LR"(    (CreateToolhelp32Snapshot \(of modules\)|Module32First) failed \d+\.)");
    for (bool full : { false, true })
    {
        SCOPED_TRACE(full ? "full module list" : "first module only");
        const std::vector<std::wstring> lines = Lines(ProcessListText(full));
        std::vector<int> moduleCounts;
        std::vector<std::wstring> ownModules;
        bool isOwn = false;
        bool isProcessZero = false;
        // Each process line starts a new module count, and each following module line is counted
        // against the most recent process.
        for (const std::wstring& line : lines)
        {
            if (std::regex_match(line, processLine))
            {
                moduleCounts.push_back(0);
                isOwn = line == ownLine;
                isProcessZero = line.compare(0, 4, L"[0] ") == 0;
                continue;
            }
            ASSERT_FALSE(moduleCounts.empty()) << "module line before any process";
            EXPECT_FALSE(isProcessZero) << "process 0 has no module lines";
            ASSERT_TRUE(std::regex_match(line, moduleLine) || std::regex_match(line, moduleFailure))
                << std::string(line.begin(), line.end());
            ++moduleCounts.back();
            if (isOwn)
            {
                ownModules.push_back(line);
            }
        }
        ASSERT_FALSE(ownModules.empty()) << "own process missing or without modules";
        // The first module is the executable image.
        EXPECT_NE(ownModules[0].find(std::wstring(L", ") + exePath), std::wstring::npos);
        if (full)
        {
            EXPECT_GT(ownModules.size(), 3u);
            EXPECT_TRUE(std::any_of(ownModules.begin(), ownModules.end(), [](const std::wstring& module) {
                return module.find(L"] ntdll.dll, ") != std::wstring::npos;
            }));
        }
        else
        {
            // With full set to false, no process may list more than one module. The own process is
            // already known to have at least one.
            EXPECT_EQ(1, *std::max_element(moduleCounts.begin(), moduleCounts.end())) << "the first module only";
        }
    }
}

TEST(LspListText, EntriesChainsAndPathsFromTheCatalog)
{
    InMemoryCatalog catalog;
    const std::wstring basePath = L"%SystemRoot%\\system32\\mswsock.dll";
    const std::wstring ownPath = L"C:\\Program Files\\Norvex\\NorvexBind.dll";
    // Catalog ids are handed out from 2001 on; a base provider's chain names
    // its own entry.
    const DWORD baseId = catalog.Add(TestGuid(1), basePath, 0x20066, { 2001 });
    const DWORD layeredId = catalog.Add(TestGuid(2), ownPath);
    // A path longer than the probe's 260-character buffer cannot be read.
    const DWORD longPathId = catalog.Add(TestGuid(0xabcdef12), L"C:\\" + std::wstring(300, L'a'), 0, { 2003 });
    // The chain names the layered entry (2002), an id that is not in the catalog (4711), the
    // long-path entry (2003) and the base entry (2001), in that order.
    const DWORD chainId = catalog.Add(TestGuid(4), ownPath, 0x20066, { layeredId, 4711, longPathId, baseId });
    ASSERT_EQ(baseId, 2001u);
    ASSERT_EQ(longPathId, 2003u);

    // The fields the catalog leaves at zero print as 0 or empty, so only the GUID, id and service
    // flags vary between entries.
    auto header = [](const wchar_t* guid, DWORD id, unsigned flags) {
        return FormatText(L" LSP Entry ProviderId={%ls}, CagalogEntryId=%d\r\n"
                          L"   ProtocolName=, ServiceFlags1=0x%x, ProviderFlags=0x0\r\n"
                          L"   Version=0, AddressFamily=0\r\n   SocketType=0, Protocol=0\r\n",
                          guid, id, flags);
    };
    // Entries appear in catalog order. Each chain position that resolves prints one Chain line
    // after the entry's header.
    const std::wstring expected =
        header(L"00000001-0000-0000-0000-000000000000", baseId, 0x20066) +
        L"   Chain=2001, Path=" + basePath + L"\r\n" +
        // The layered entry has no chain lines.
        header(L"00000002-0000-0000-0000-000000000000", layeredId, 0) +
        // A failed path lookup: its line first, then the chain line with an
        // empty path.
        header(L"abcdef12-0000-0000-0000-000000000000", longPathId, 0) +
        L"WSCGetProviderPath failed. 10014\r\n   Chain=2003, Path=\r\n" +
        // Id 4711 is not in the catalog: no line for that position.
        header(L"00000004-0000-0000-0000-000000000000", chainId, 0x20066) +
        L"   Chain=2002, Path=" + ownPath + L"\r\n" +
        L"WSCGetProviderPath failed. 10014\r\n   Chain=2003, Path=\r\n" +
        L"   Chain=2001, Path=" + basePath + L"\r\n";
    // Compared as one string, so every separator and line end is checked as well.
    EXPECT_EQ(GetLspListText(), expected);
}

TEST(LspListText, DamagedChainLengthReadsNoFurtherThanTheChain)
{
    InMemoryCatalog catalog;
    WSAPROTOCOL_INFOW entry = {};
    entry.ProviderId = TestGuid(9);
    // ChainLen claims far more positions than ChainEntries holds.
    entry.ProtocolChain.ChainLen = 1000;
    // Every slot names the same entry, so the number of matching lines equals the number of
    // positions the probe read.
    for (DWORD& id : entry.ProtocolChain.ChainEntries)
    {
        id = 2001;
    }
    catalog.AddEntry(entry, L"C:\\x.dll");
    const std::wstring text = GetLspListText();
    size_t chainLines = 0;
    // Stepping one character past each hit is enough, because the searched line cannot overlap
    // itself.
    for (size_t at = 0; (at = text.find(L"   Chain=2001, Path=C:\\x.dll\r\n", at)) != std::wstring::npos; ++at)
    {
        ++chainLines;
    }
    EXPECT_EQ(chainLines, static_cast<size_t>(MAX_PROTOCOL_CHAIN));
}

TEST(ReportText, FormatGrowsAndFollowsTheRuntimeConventions)
{
    const std::wstring wide(5000, L'w');
    // Covers a result longer than 5000 characters, a narrow string through %hs, a value beyond 32
    // bits through %I64d, zero padding, and lowercase hex.
    const std::wstring text = FormatText(L"%ls|%hs|%I64d|0x%08x|%d", wide.c_str(), "narrow", -5000000000LL, 0xABCu, -1);
    EXPECT_EQ(text, wide + L"|narrow|-5000000000|0x00000abc|-1");
    // GUIDs come out in lowercase, without braces.
    EXPECT_EQ(GuidToText({ 0xe70f1aa0, 0xab8b, 0x11cf, { 0x8c, 0xa3, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92 } }),
              L"e70f1aa0-ab8b-11cf-8ca3-00805f48a192");
    // Converted text ends at the first NUL byte.
    EXPECT_EQ(AnsiToWide("ab\0cd", 5), L"ab");
    // Empty input with a zero length gives empty text.
    EXPECT_EQ(AnsiToWide("", 0), L"");
}
