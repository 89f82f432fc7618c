#include "bind/control/process_records.h"
#include "bind/core/protocol_catalog.h"
#include "bind/core/wsp_startup.h"
#include "bind/process/provider_state.h"
#include "bind/core/extension_functions.h"
#include "bind/core/socket_hooks.h"
#include "tests/support/in_memory_catalog.h"
#include "bind/core/tests/provider_test_state.h"
#include "bind/core/tests/recording_provider.h"
#include "tests/support/ini_file.h"
#include "common/win32_handle.h"
#include "common/product_paths.h"
#include "tests/support/test_support.h"
#include "common/platform.h"
#include "common/process_ancestry.h"
#include "tests/shipped_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

extern "C" int WSPAPI WSPStartup(WORD, LPWSPDATA, LPWSAPROTOCOL_INFOW, WSPUPCALLTABLE, LPWSPPROC_TABLE);

namespace
{

const wchar_t kListedExe[] = L"C:\\Listed\\app.exe";

class WspStartupTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_next.Find(::LoadLibraryW((GetTestBinFolder() + L"recording_provider.dll").c_str())));

        m_ownId = m_catalog.Add(kBindLayeredProviderId, L"%SystemRoot%\\system32\\NorvexBind.dll");
        m_baseId = m_catalog.Add(TestGuid(0x1001), GetTestBinFolder() + L"recording_provider.dll", XP1_IFS_HANDLES);
        m_chainInfo = m_catalog.EntryOf(m_catalog.Add(TestGuid(0x5001), L"", 0, {m_ownId, m_baseId}));

        // What the next layer writes, for comparison.
        m_next.reset(0, 0);
        WSPDATA data{};
        WSPUPCALLTABLE upcalls{};
        ASSERT_EQ(0, m_next.startup(MAKEWORD(2, 2), &data, &m_chainInfo, upcalls, &m_nextTable));

        ASSERT_NO_FATAL_FAILURE(StartBindingBeforeThisProcess(0x0200000A));
        m_startTime = CurrentBinding().StartTime;
        std::wcscpy(ProcessImagePath, kListedExe);

        WriteListEntry(L"1", L"0x2");
        m_next.reset(0, 0);
    }

    void TearDown() override
    {
        StopBindingAndForgetThisProcess();
        ProcessImagePath[0] = L'\0';
        NextProcTable = {};
        ForceWSPBind = UseAsyncMode = 0;
    }

    // nullptr leaves the key out.
    void WriteListEntry(const wchar_t* forceBind, const wchar_t* asyncMode)
    {
        ::DeleteFileW(m_list.Path().c_str());
        IniFile list(m_list.Path());
        list.WriteString(L"Listed app", L"AppFullname", kListedExe);
        list.WriteString(L"Listed app", L"Active", L"1");
        if (forceBind != nullptr)
        {
            list.WriteString(L"Listed app", L"ForceWSPBind", forceBind);
        }
        if (asyncMode != nullptr)
        {
            list.WriteString(L"Listed app", L"UseAsyncMode", asyncMode);
        }
    }

    // Runs start-up on a table filled with a marker byte.
    int Start(WSPPROC_TABLE* table, WSAPROTOCOL_INFOW* info = nullptr)
    {
        std::memset(table, 0xCD, sizeof(*table));
        WSPDATA data{};
        WSPUPCALLTABLE upcalls{};
        std::memset(&upcalls, 0x5A, sizeof(upcalls));
        return WSPStartup(MAKEWORD(2, 2), &data, info != nullptr ? info : &m_chainInfo, upcalls, table);
    }

    InMemoryCatalog m_catalog;
    RecordingProvider m_next;
    DWORD m_ownId = 0, m_baseId = 0;
    WSAPROTOCOL_INFOW m_chainInfo{};
    WSPPROC_TABLE m_nextTable{};
    ULONGLONG m_startTime = 0;
    ScopedProductList m_list;
};

// Each start-up reads the switches of the process's entry afresh: a later
// one (the UDP chain after the TCP one) overwrites them, and a missing key
// reads as 0, not as what an earlier start-up left.
TEST_F(WspStartupTest, ListedProcessStartedAfterTheBindingIsIntercepted)
{
    static const struct
    {
        const wchar_t* forceBind; // nullptr: the key is missing
        const wchar_t* asyncMode;
        int force;
        int async;
    } cases[] = {
        {L"1", L"0x2", 1, 2},
        {L"0", L"1", 0, 1},
        {L"7", L"3", 7, 3},
        {nullptr, nullptr, 0, 0},
    };
    // The next layer's table with the nine entries the provider replaces.
    WSPPROC_TABLE expected = m_nextTable;
    expected.lpWSPBind = WSPBind;
    expected.lpWSPConnect = WSPConnect;
    expected.lpWSPSendTo = WSPSendTo;
    expected.lpWSPRecvFrom = WSPRecvFrom;
    expected.lpWSPSend = WSPSend;
    expected.lpWSPRecv = WSPRecv;
    expected.lpWSPGetOverlappedResult = WSPGetOverlappedResult;
    expected.lpWSPCloseSocket = WSPCloseSocket;
    expected.lpWSPIoctl = WSPIoctl;
    const auto* wanted = reinterpret_cast<void* const*>(&expected);
    int startups = 0;
    WSPPROC_TABLE table;
    const auto* actual = reinterpret_cast<void* const*>(&table);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "force " << c.force << ", async " << c.async);
        WriteListEntry(c.forceBind, c.asyncMode);
        ASSERT_EQ(0, Start(&table));
        EXPECT_EQ(++startups, m_next.startupCalls());
        for (size_t i = 0; i < sizeof(table) / sizeof(void*); ++i)
        {
            EXPECT_EQ(wanted[i], actual[i]) << "entry " << i;
        }
        EXPECT_EQ(0, std::memcmp(&NextProcTable, &m_nextTable, sizeof(table))) << "the saved table is the next layer's";
        EXPECT_EQ(c.force, ForceWSPBind);
        EXPECT_EQ(c.async, UseAsyncMode);
    }
    std::vector<BYTE> upcalls(sizeof(SavedUpcallTable), 0x5A);
    EXPECT_EQ(0, std::memcmp(&SavedUpcallTable, upcalls.data(), upcalls.size())) << "the upcalls are kept";

    // The replaced procedures hand the call and its result through.
    m_next.reset(0, 4242);
    int error = 0;
    EXPECT_EQ(4242, table.lpWSPCloseSocket(77, &error));
    SOCKET seen = 0;
    EXPECT_STREQ("WSPCloseSocket", m_next.lastCall(&seen));
    EXPECT_EQ(77u, seen);
    EXPECT_EQ(4242, table.lpWSPConnect(78, nullptr, 0, nullptr, nullptr, nullptr, nullptr, &error));
    EXPECT_STREQ("WSPConnect", m_next.lastCall(&seen));
    EXPECT_EQ(78u, seen);
}

TEST_F(WspStartupTest, PassesThroughUnlessListedAndStartedAfterTheBinding)
{
    const struct
    {
        const char* name;
        const wchar_t* exe;
        LONGLONG createOffset; // from the start time
        bool isPinRefused = false;
    } cases[] = {
        {"listed, created at the start time", kListedExe, 0},
        {"listed, created before", kListedExe, -10000000},
        {"not listed", L"C:\\Other\\app.exe", 1},
        {"creation time unknown", kListedExe, -static_cast<LONGLONG>(m_startTime)},
        // What it would hand out could outlive the library.
        {"listed, but the library cannot be pinned", kListedExe, 1, true},
    };
    const ProviderModulePinner refusePin = []() noexcept { return false; };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::wcscpy(ProcessImagePath, c.exe);
        ProcessCreateTime = m_startTime + c.createOffset;
        NextProcTable = {};
        WSPPROC_TABLE table;
        SetProviderModulePinner(c.isPinRefused ? refusePin : nullptr);
        EXPECT_EQ(0, Start(&table));
        SetProviderModulePinner(nullptr);
        EXPECT_EQ(0, std::memcmp(&table, &m_nextTable, sizeof(table))) << "exactly what the next layer wrote";
    }
}

// A failed start-up says why and leaves the table as it was.
TEST_F(WspStartupTest, FailedStartUpLeavesTheTableAlone)
{
    // The library loads but is no provider. (The fallback mswsock.dll cannot
    // stand in here: Wine's exports a WSPStartup that aborts the process.)
    const DWORD notAProvider = m_catalog.Add(TestGuid(0x1002), L"%SystemRoot%\\system32\\version.dll");
    const struct
    {
        const char* name;
        int nextResult;
        int chainLength;
        DWORD nextEntry;
        int expected;
        int nextStartups;
    } cases[] = {
        {"the next layer's error", WSAEPROVIDERFAILEDINIT, 2, m_baseId, WSAEPROVIDERFAILEDINIT, 1},
        {"the layered entry, no chain", 0, LAYERED_PROTOCOL, m_baseId, WSAEPROVIDERFAILEDINIT, 0},
        {"a base entry, no chain", 0, BASE_PROTOCOL, m_baseId, WSAEPROVIDERFAILEDINIT, 0},
        {"no next layer", 0, 2, notAProvider, WSASYSNOTREADY, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_next.reset(c.nextResult, 0);
        WSAPROTOCOL_INFOW info = m_chainInfo;
        info.ProtocolChain.ChainLen = c.chainLength;
        info.ProtocolChain.ChainEntries[1] = c.nextEntry;
        WSPPROC_TABLE table;
        EXPECT_EQ(c.expected, Start(&table, &info));
        EXPECT_EQ(c.nextStartups, m_next.startupCalls());
        std::vector<BYTE> untouched(sizeof(table), 0xCD);
        EXPECT_EQ(0, std::memcmp(&table, untouched.data(), sizeof(table)));
    }
}

// What the start-up probe prints: intercepted with the switches of the
// section that lists it, of the listed launcher's, or passive.
const char kListed[] = "replaced=9 force=1 async=3 result=0\r\n";
const char kLaunched[] = "replaced=9 force=0 async=2 result=0\r\n";
const char kPassive[] = "replaced=0 force=0 async=0 result=0\r\n";

// A path quoted for a command line, and the blank after it.
std::wstring Quoted(const std::wstring& path)
{
    return L"\"" + path + L"\" ";
}

// Real child processes: their creation times and executable paths are their
// own, as in any process Winsock starts the provider in. The probe is listed
// by its path, and so are two launchers of the test's own (copies of
// launcher_probe.exe), one of them with IncludeChildProcesses.
class StartupInChildTest : public testing::Test
{
protected:
    void SetUp() override
    {
        OpenGlobalControlBlock();
        ASSERT_NE(nullptr, ControlBlock);
        const wchar_t* const keys[] = {L"AppFullname", L"Active", L"ForceWSPBind", L"UseAsyncMode",
                                       L"IncludeChildProcesses"};
        const std::vector<std::wstring> sections[] = {
            {L"Probe", Place(L"startup_probe.exe", L"listed\\startup_probe.exe"), L"1", L"1", L"3", L"0"},
            {L"Launcher", Place(L"launcher_probe.exe", L"launcher\\launcher.exe"), L"1", L"0", L"2", L"1"},
            {L"Plain launcher", Place(L"launcher_probe.exe", L"plain\\plain.exe"), L"1", L"0", L"2", L"0"},
        };
        const IniFile list(m_list.Path());
        for (const std::vector<std::wstring>& section : sections)
        {
            for (size_t i = 0; i < 5; ++i)
            {
                list.WriteString(section[0], keys[i], section[i + 1]);
            }
        }
        const std::wstring provider = Quoted(GetTestBinFolder() + L"recording_provider.dll");
        m_listed = Quoted(sections[0][1]) + provider;
        m_unlisted = Quoted(GetTestBinFolder() + L"startup_probe.exe") + provider;
        VpnBindStart(0, 0x0200000A);
        ::Sleep(20);
    }

    void TearDown() override
    {
        VpnBindStop();
        CloseGlobalControlBlock();
    }

    // A program of the folder from, copied to a path under the scratch area; the copy's path.
    std::wstring Place(const wchar_t* program, const std::wstring& relativePath,
                       const std::wstring& from = GetTestBinFolder())
    {
        const std::wstring path = m_scratch.Path() + relativePath;
        ::CreateDirectoryW(path.substr(0, path.rfind(L'\\')).c_str(), nullptr);
        EXPECT_TRUE(::CopyFileW((from + program).c_str(), path.c_str(), FALSE)) << "both test flavours built?";
        return path;
    }

    static std::string Probe(const std::wstring& commandLine)
    {
        ChildResult child = RunChild(commandLine);
        EXPECT_TRUE(child.didFinish);
        EXPECT_EQ(0u, child.exitCode) << child.output;
        return child.output;
    }

    // The record decided last: the probe's, the one start-up of a row.
    static ProcessRecord NewestRecord()
    {
        ProcessRecord newest{}, record;
        SharedViewState state = SharedViewState::Missing;
        const UniqueView view = OpenProcessRecordTable(FILE_MAP_READ, &state);
        for (DWORD slot = 0; view && slot < kProcessRecordSlots; ++slot)
        {
            const bool isRead = CopyProcessRecord(static_cast<const ProcessRecordTable*>(view.get()), slot, &record);
            newest = isRead && record.DecidedAt > newest.DecidedAt ? record : newest;
        }
        return newest;
    }

    ScratchFolder m_scratch;
    ScopedProductList m_list;
    // Probe command lines, each ending in a blank.
    std::wstring m_listed, m_unlisted;
};

TEST_F(StartupInChildTest, OnlyListedProcessesCreatedAfterTheStartAreIntercepted)
{
    EXPECT_EQ(kListed, Probe(m_listed));
    EXPECT_EQ(kPassive, Probe(m_unlisted));

    // Created before a (re-)start: passive. The start waits until the child
    // runs: on a loaded machine its creation can take longer than any sleep.
    SECURITY_ATTRIBUTES inherited{sizeof(inherited), nullptr, TRUE};
    UniqueObject go(::CreateEventW(&inherited, TRUE, FALSE, nullptr));
    UniqueObject ready(::CreateEventW(&inherited, TRUE, FALSE, nullptr));
    const std::wstring handles = std::to_wstring(reinterpret_cast<ULONG_PTR>(go.Get())) + L" "
                                 + std::to_wstring(reinterpret_cast<ULONG_PTR>(ready.Get()));
    std::string early;
    std::thread child([&] { early = Probe(m_listed + L"--after " + handles); });
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(ready.Get(), 30000));
    VpnBindStart(0, 0x0200000A);
    ::SetEvent(go.Get());
    child.join();
    EXPECT_EQ(kPassive, early);

    VpnBindStop();
    EXPECT_EQ(kPassive, Probe(m_listed));
}

TEST_F(StartupInChildTest, ChildrenOfAListedLauncherUseItsSection)
{
    const std::wstring launcherPath = m_scratch.Path() + L"launcher\\launcher.exe";
    const std::wstring launcher = Quoted(launcherPath) + L"wait ";
    const std::wstring plain = Quoted(m_scratch.Path() + L"plain\\plain.exe") + L"wait ";
    const std::wstring middle = Quoted(Place(L"launcher_probe.exe", L"middle\\middle.exe")) + L"wait ";
    const std::wstring otherBits =
        Quoted(Place(L"launcher_probe.exe", L"launcher\\other_bits.exe", kOtherTestsBinFolder)) + L"wait ";
    const struct
    {
        const char* name;
        std::wstring commandLine;
        const char* output;
        const wchar_t* section;
        const wchar_t* launcherName;
    } cases[] = {
        {"listed launcher, child in another folder", launcher + m_unlisted, kLaunched, L"Launcher", L"launcher.exe"},
        {"listed launcher, key off", plain + m_unlisted, kPassive, L"", L""},
        {"unlisted launcher", middle + m_unlisted, kPassive, L"", L""},
        {"grandchild", launcher + middle + m_unlisted, kLaunched, L"Launcher", L"launcher.exe"},
        {"child listed by its own path", launcher + m_listed, kListed, L"Probe", L""},
        // Held open by the child, the ended launcher is told apart by its liveness alone.
        {"launcher ended before the child's start-up",
         middle + Quoted(launcherPath) + L"exit-first " + m_unlisted + L"--after", kPassive, L"", L""},
        {"launcher of the other bitness", otherBits + m_unlisted, kLaunched, L"Launcher", L"other_bits.exe"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.output, Probe(c.commandLine));
        const ProcessRecord record = NewestRecord();
        EXPECT_STREQ(c.section, record.Section);
        EXPECT_STREQ(c.launcherName, record.LauncherName);
        EXPECT_EQ(c.launcherName[0] != L'\0', record.LauncherProcessId != 0);
    }
}

// Each way of learning a path; the walk under Wine takes the first only.
TEST(ProcessAncestry, EachPathSourceGivesTheDrivePath)
{
    const UniqueObject self(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId()));
    for (int source = 0; source < 3; ++source)
    {
        SCOPED_TRACE(source);
        std::wstring path;
        EXPECT_TRUE(ReadProcessImagePath(self.Get(), static_cast<ImagePathSource>(source), &path));
        EXPECT_EQ(GetTestBinFolder() + L"wsp_startup_test.exe", path);
    }
}

} // namespace
