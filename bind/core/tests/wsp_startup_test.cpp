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

bool RefusePin() noexcept
{
    return false;
}

void ExpectIntercepted(const WSPPROC_TABLE& table, const WSPPROC_TABLE& next)
{
    WSPPROC_TABLE expected = next;
    expected.lpWSPBind = WSPBind;
    expected.lpWSPConnect = WSPConnect;
    expected.lpWSPSendTo = WSPSendTo;
    expected.lpWSPRecvFrom = WSPRecvFrom;
    expected.lpWSPSend = WSPSend;
    expected.lpWSPRecv = WSPRecv;
    expected.lpWSPGetOverlappedResult = WSPGetOverlappedResult;
    expected.lpWSPCloseSocket = WSPCloseSocket;
    expected.lpWSPIoctl = WSPIoctl;
    const auto* actual = reinterpret_cast<void* const*>(&table);
    const auto* wanted = reinterpret_cast<void* const*>(&expected);
    for (size_t i = 0; i < sizeof(table) / sizeof(void*); ++i)
    {
        EXPECT_EQ(wanted[i], actual[i]) << "entry " << i;
    }
    EXPECT_EQ(0, std::memcmp(&NextProcTable, &next, sizeof(next))) << "the saved table is the next layer's";
}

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
    int startups = 0;
    WSPPROC_TABLE table;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "force " << c.force << ", async " << c.async);
        WriteListEntry(c.forceBind, c.asyncMode);
        ASSERT_EQ(0, Start(&table));
        EXPECT_EQ(++startups, m_next.startupCalls());
        ExpectIntercepted(table, m_nextTable);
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
        bool isStopped;
        bool isIntercepted;
        bool isPinRefused = false;
    } cases[] = {
        {"listed, one tick after the start", kListedExe, 1, false, true},
        {"listed, created at the start time", kListedExe, 0, false, false},
        {"listed, created before", kListedExe, -10000000, false, false},
        {"not listed", L"C:\\Other\\app.exe", 1, false, false},
        {"binding stopped", kListedExe, 1, true, false},
        {"creation time unknown", kListedExe, -static_cast<LONGLONG>(m_startTime), false, false},
        // What it would hand out could outlive the library.
        {"listed, but the library cannot be pinned", kListedExe, 1, false, false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::wcscpy(ProcessImagePath, c.exe);
        ProcessCreateTime = m_startTime + c.createOffset;
        FILETIME saved = ControlBlock->StartTime;
        if (c.isStopped)
        {
            ControlBlock->StartTime = FILETIME{};
        }
        NextProcTable = {};
        WSPPROC_TABLE table;
        SetProviderModulePinner(c.isPinRefused ? RefusePin : nullptr);
        EXPECT_EQ(0, Start(&table));
        SetProviderModulePinner(nullptr);
        if (c.isIntercepted)
        {
            ExpectIntercepted(table, m_nextTable);
        }
        else
        {
            EXPECT_EQ(0, std::memcmp(&table, &m_nextTable, sizeof(table))) << "exactly what the next layer wrote";
        }
        ControlBlock->StartTime = saved;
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

} // namespace

namespace
{

// Real child processes: their creation times and executable paths are their
// own, as in any process Winsock starts the provider in.
class StartupInChildTest : public testing::Test
{
protected:
    void SetUp() override
    {
        OpenGlobalControlBlock();
        ASSERT_NE(nullptr, ControlBlock);
        m_listed = Place(L"listed\\");
        m_unlisted = Place(L"unlisted\\");

        IniFile list(m_list.Path());
        list.WriteString(L"Probe", L"AppFullname", m_listed + L"startup_probe.exe");
        list.WriteString(L"Probe", L"Active", L"1");
        list.WriteString(L"Probe", L"ForceWSPBind", L"1");
        list.WriteString(L"Probe", L"UseAsyncMode", L"3");
    }

    void TearDown() override
    {
        VpnBindStop();
        CloseGlobalControlBlock();
    }

    // Copies the probe and its next layer into a folder of the scratch area.
    std::wstring Place(const wchar_t* name)
    {
        std::wstring folder = m_scratch.Path() + name;
        ::CreateDirectoryW(folder.c_str(), nullptr);
        for (const wchar_t* file : {L"startup_probe.exe", L"recording_provider.dll"})
        {
            EXPECT_TRUE(::CopyFileW((GetTestBinFolder() + file).c_str(), (folder + file).c_str(), FALSE));
        }
        return folder;
    }

    static std::wstring Command(const std::wstring& folder, const std::wstring& extra = L"")
    {
        return L"\"" + folder + L"startup_probe.exe\" \"" + folder + L"recording_provider.dll\"" + extra;
    }

    static std::string Probe(const std::wstring& commandLine)
    {
        ChildResult child = RunChild(commandLine);
        EXPECT_TRUE(child.didFinish);
        EXPECT_EQ(0u, child.exitCode) << child.output;
        return child.output;
    }

    ScratchFolder m_scratch;
    ScopedProductList m_list;
    std::wstring m_listed, m_unlisted;
};

TEST_F(StartupInChildTest, OnlyListedProcessesCreatedAfterTheStartAreIntercepted)
{
    VpnBindStart(0, 0x0200000A);
    ::Sleep(20);
    EXPECT_EQ("replaced=9 force=1 async=3 result=0\r\n", Probe(Command(m_listed)));
    EXPECT_EQ("replaced=0 force=0 async=0 result=0\r\n", Probe(Command(m_unlisted)));

    // Created before a (re-)start: passive. The start waits until the child
    // runs: on a loaded machine its creation can take longer than any sleep.
    UniqueObject go(::CreateEventW(nullptr, TRUE, FALSE, L"NorvexStartupProbeGo"));
    UniqueObject ready(::CreateEventW(nullptr, TRUE, FALSE, L"NorvexStartupProbeGo.ready"));
    std::string early;
    std::thread child([&] { early = Probe(Command(m_listed, L" --wait-event NorvexStartupProbeGo")); });
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(ready.Get(), 30000));
    VpnBindStart(0, 0x0200000A);
    ::SetEvent(go.Get());
    child.join();
    EXPECT_EQ("replaced=0 force=0 async=0 result=0\r\n", early);

    VpnBindStop();
    EXPECT_EQ("replaced=0 force=0 async=0 result=0\r\n", Probe(Command(m_listed)));
}

} // namespace
