// The provider library as other programs see it, both as this flavour builds
// it and as it ships (the dist folder: stripped, built with the deliverables'
// compilers), run in a test process of its own bitness: loaded by file name,
// the control exports reached as the VPN client reaches them, the block by
// its published name, start-up over a next layer of the same bitness with
// the replaced procedures called through the table, and the registration
// exports through regsvr32. On 32-bit x86 every call also proves that the
// callee removed its arguments (tests/support/stack_check.h).
#include "common/provider_files.h"
#include "common/win32_handle.h"
#include "standins/vpnclient/route_server.h"
#include "tests/shipped_dir.h"
#include "tests/support/provider_library.h"
#include "tests/support/provider_probe.h"
#include "tests/support/route_test.h"
#include "tests/support/stack_check.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <ws2spi.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

#if defined(__i386__)
int __cdecl CallerRemovesTwo(int a, int b)
{
    return a + b;
}
int __stdcall CalleeRemovesTwo(int a, int b)
{
    return a - b;
}
#endif

TEST(StackCheck, TellsTheConventionsApart)
{
#if defined(__i386__)
    std::int32_t moved = 1;
    EXPECT_EQ(1, CallChecked(&CalleeRemovesTwo, &moved, 3, 2));
    EXPECT_EQ(0, moved);
    // The same call through a pointer that claims __stdcall: the two
    // arguments are still on the stack afterwards.
    auto mislabelled = reinterpret_cast<int(__stdcall*)(int, int)>(reinterpret_cast<void*>(&CallerRemovesTwo));
    EXPECT_EQ(5, CallChecked(mislabelled, &moved, 3, 2));
    EXPECT_EQ(-8, moved);
#else
    GTEST_SKIP() << "x86_64 has one calling convention";
#endif
}

// The flavour's own build, or the file as it ships (true).
class ProviderFileTest : public testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        if (GetParam() && kShippedFolder[0] == L'\0')
        {
            GTEST_SKIP() << "configured without the folders of the shipped files";
        }
        m_path = (GetParam() ? std::wstring(kShippedFolder) : GetTestBinFolder()) + kOwnProviderFile;
        m_provider = std::make_unique<ProviderLibrary>(m_path);
        ASSERT_TRUE(m_provider->IsLoaded()) << ::GetLastError();
    }

    std::wstring m_path;
    std::unique_ptr<ProviderLibrary> m_provider;
};

TEST_P(ProviderFileTest, ControlExportsWriteTheNamedBlockAndRemoveTheirArguments)
{
    std::int32_t moved = 1;
    VpnBindGlobalControlBlock* block = CallChecked(m_provider->getBlock, &moved);
    EXPECT_EQ(0, moved);
    ASSERT_NE(nullptr, block);

    // A second view of the same object, opened by its published name.
    UniqueObject mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, kControlBlockName));
    ASSERT_TRUE(mapping);
    UniqueView view(::MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 16));
    ASSERT_TRUE(view);
    const auto* seen = static_cast<const VpnBindGlobalControlBlock*>(view.get());

    moved = 1;
    CallChecked(m_provider->start, &moved, DWORD(0x11223344), DWORD(Ipv4(127, 10, 0, 9)));
    EXPECT_EQ(0, moved) << "VpnBindStart(reserved, vpnIp) takes 8 bytes of arguments";
    EXPECT_NE(0u, seen->StartTime.dwLowDateTime | seen->StartTime.dwHighDateTime);
    EXPECT_EQ(0x11223344u, seen->StartupParmas.Reserved);
    const BYTE vpnIp[4] = {127, 10, 0, 9};
    EXPECT_EQ(0, std::memcmp(vpnIp, reinterpret_cast<const BYTE*>(seen) + 12, 4)) << "network byte order at offset 12";

    moved = 1;
    CallChecked(m_provider->stop, &moved);
    EXPECT_EQ(0, moved);
    EXPECT_EQ(0u, seen->StartTime.dwLowDateTime | seen->StartTime.dwHighDateTime);
    EXPECT_EQ(0u, seen->StartupParmas.VpnIP);
}

TEST_P(ProviderFileTest, LastHolderGoneMeansAFreshStoppedBlock)
{
    m_provider->start(1, Ipv4(127, 0, 0, 1));
    ASSERT_TRUE(m_provider->Unload());
    HANDLE leftover = ::OpenFileMappingW(FILE_MAP_READ, FALSE, kControlBlockName);
    if (leftover != nullptr)
    {
        ::CloseHandle(leftover);
        GTEST_SKIP() << "another process holds the control block";
    }
    m_provider->Load();
    ASSERT_TRUE(m_provider->IsLoaded());
    VpnBindGlobalControlBlock* block = m_provider->getBlock();
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(0u, block->StartTime.dwLowDateTime | block->StartTime.dwHighDateTime);
    EXPECT_EQ(0u, block->StartupParmas.Reserved);
}

TEST_P(ProviderFileTest, StartsOverANextLayerOfItsBitnessAndHooksItsProcedures)
{
    ProviderProbe probe;
    ASSERT_TRUE(probe.IsReady());
    RouteServer server;
    ASSERT_TRUE(server.Start(kRoutePipeName, 2, RouteReplyPlan{}));

    m_provider->start(0, Ipv4(127, 10, 0, 2));
    ::Sleep(20); // the probe must be created strictly after the start
    ChildResult child = probe.Run(m_path);
    server.Stop();
    ASSERT_TRUE(child.didFinish);
    ASSERT_EQ(0u, child.exitCode) << child.output;

    // Every procedure reached the next layer, each removed its arguments,
    // the bind came down rewritten to the VPN address, and the completion
    // routine reached the caller's with the caller's own overlapped structure.
    EXPECT_EQ("WSPStartup result=0 stack=0 replaced=9\r\n"
              "loaded by WSPStartup: mswsock.dll\r\n"
              "WSPBind result=0 stack=0 passed=127.10.0.2:5000\r\n"
              "WSPConnect result=0 stack=0\r\n"
              "WSPSendTo result=0 stack=0\r\n"
              "WSPSend result=0 stack=0\r\n"
              "WSPRecv result=0 stack=0\r\n"
              "WSPRecvFrom result=-1 error=997 stack=0\r\n"
              "completion routine stack=0 caller-calls=1 own-overlapped=1 bytes=5 internal-high=5\r\n"
              "WSPRecvFrom result=0 stack=0\r\n"
              "WSPGetOverlappedResult result=1 stack=0 bytes=5\r\n"
              "WSPCloseSocket result=0 stack=0\r\n"
              "next layer saw: WSPBind WSPConnect WSPSendTo WSPSend WSPRecv WSPRecvFrom WSPRecvFrom "
              "WSPGetOverlappedResult WSPCloseSocket\r\n",
              child.output);
    // Routes for the connect's and the send-to's destinations and for both
    // received sources, in that order, over the real pipe.
    std::vector<std::string> hosts;
    for (const std::string& request : server.Requests())
    {
        hosts.push_back(FormatRouteRequestHost(reinterpret_cast<const BYTE*>(request.data()),
                                               static_cast<DWORD>(request.size())));
    }
    EXPECT_EQ((std::vector<std::string>{"192.0.2.10", "192.0.2.11", "192.0.2.12", "192.0.2.13"}), hosts);
}

// A completion routine the provider put in the caller's place runs the
// provider's code later; the application's WSACleanup, after which Winsock
// frees the library, must not unmap it under a completion still queued.
TEST_P(ProviderFileTest, StaysMappedForAQueuedCompletionAfterWinsockUnloadsIt)
{
    ProviderProbe probe;
    ASSERT_TRUE(probe.IsReady());
    m_provider->start(0, Ipv4(127, 10, 0, 2));
    ::Sleep(20);
    ChildResult child = probe.Run(m_path, L"--unload-before-completion");
    ASSERT_TRUE(child.didFinish);
    EXPECT_EQ(0u, child.exitCode) << child.output;
    EXPECT_EQ("WSPStartup result=0 replaced=9\r\nmapped after FreeLibrary=1\r\ncaller-calls=1\r\n", child.output);
}

// Installers call the registration exports through regsvr32 of the same
// bitness, whose exit code tells a missing library (3), a missing export (4)
// and an export that reported failure (5) apart. Wine's catalog functions
// install nothing: registering succeeds where the catalog has an IPv4 entry
// of protocol 0 to copy the layered entry from (Wine's has none), and
// removing what is not there succeeds.
TEST_P(ProviderFileTest, RegistrationExportsAreCalledByRegsvr32)
{
    DWORD cbEntries = 0;
    int error = 0;
    ::WSCEnumProtocols(nullptr, nullptr, &cbEntries, &error);
    std::vector<WSAPROTOCOL_INFOW> entries(cbEntries / sizeof(WSAPROTOCOL_INFOW) + 1);
    cbEntries = static_cast<DWORD>(entries.size() * sizeof(WSAPROTOCOL_INFOW));
    const int count = ::WSCEnumProtocols(nullptr, entries.data(), &cbEntries, &error);
    ASSERT_GT(count, 0);
    const bool hasTemplate = std::any_of(entries.begin(), entries.begin() + count, [](const WSAPROTOCOL_INFOW& e) {
        return e.iAddressFamily == AF_INET && e.iProtocol == 0;
    });
    const std::wstring quoted = L"\"" + m_path + L"\"";
    const ChildResult registered = RunChild(L"regsvr32.exe /s " + quoted);
    ASSERT_TRUE(registered.didFinish);
    EXPECT_EQ(hasTemplate ? 0u : 5u, registered.exitCode);
    const ChildResult unregistered = RunChild(L"regsvr32.exe /s /u " + quoted);
    ASSERT_TRUE(unregistered.didFinish);
    EXPECT_EQ(0u, unregistered.exitCode);
}

INSTANTIATE_TEST_SUITE_P(, ProviderFileTest, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return info.param ? "Shipped" : "OwnBuild";
});

} // namespace
