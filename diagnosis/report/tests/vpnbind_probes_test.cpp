/*
 * Checks the probes that read the binding provider, the route pipe and the accelerated-app list.
 * ControlBlockInfoFrom must answer each load stage's failure with its own single line.
 * GetVpnBindControlBlockInfo must show the block as the provider's own stop and start calls leave
 * it. The control-block test depends on call order: the first probe loads the provider and keeps
 * it loaded, so the ProviderLibrary opened afterwards gets the same module, and its stop and start
 * change what later probe calls read. ProbeRoutePipe is run against a test route server, and
 * ListFileText against scratch files.
 */
#include "diagnosis/report/vpnbind_probes.h"

#include "common/platform.h"
#include "common/provider_files.h"
#include "tests/support/provider_library.h"
#include "tests/support/route_test.h"
#include "tests/support/test_support.h"
#include "common/product_paths.h"
#include "common/win32_handle.h"
#include "standins/vpnclient/route_server.h"

#include <gtest/gtest.h>

#include <string>

TEST(ControlBlockInfo, EachFailureIsItsOneLine)
{
    // A library that cannot be loaded fails at the first stage.
    EXPECT_EQ(ControlBlockInfoFrom(L"no_such_provider.dll"),
              L"GetVpnBindControlBlockInfo: load library failed, no vpnbind installed?\r\n");
    // A library that loads but lacks the export fails at the second stage.
    EXPECT_EQ(ControlBlockInfoFrom(L"version.dll"),
              L"GetVpnBindControlBlockInfo: get proc address failed, old vpnbind installed?\r\n");
    // A library whose export returns no block fails at the third stage.
    EXPECT_EQ(ControlBlockInfoFrom(L"null_control_block.dll"),
              L"GetVpnBindControlBlockInfo: get control block failed, no memory mapping file?\r\n");
}

TEST(ControlBlockInfo, StoppedAndStartedBindingAsTheProviderMapsIt)
{
    // Loaded by file name from the program's folder, as the report does:
    // the call that loads it reads the block too.
    const std::wstring first = GetVpnBindControlBlockInfo();
    EXPECT_EQ(0u, first.find(L"GetVpnBindControlBlockInfo:\r\n    StartTime = ")) << first.size();
    // ControlBlockInfoFrom never frees the library, so it is still loaded here.
    ASSERT_NE(::GetModuleHandleW(kOwnProviderFile), nullptr) << "the probe keeps the provider loaded";
    ProviderLibrary provider(GetTestBinFolder() + kOwnProviderFile);
    ASSERT_TRUE(provider.IsLoaded());
    EXPECT_EQ(::GetModuleHandleW(kOwnProviderFile), provider.Module());
    const VpnBindGlobalControlBlock* block = provider.getBlock();
    ASSERT_NE(block, nullptr);

    // After stop, the probe shows both fields as zero.
    provider.stop();
    EXPECT_EQ(GetVpnBindControlBlockInfo(),
              L"GetVpnBindControlBlockInfo:\r\n    StartTime = 0\r\n    StartupParmas.VpnIP = 0x00000000\r\n");

    // 10.1.2.3 in network byte order lies in memory as 0A 01 02 03.
    provider.start(7, 0x0302010A);
    const ULONGLONG startTime = FileTimeValue(block->StartTime);
    ASSERT_NE(startTime, 0u);
    // The probe prints StartTime as signed, which matches to_wstring here while the value stays
    // below 2^63.
    EXPECT_EQ(GetVpnBindControlBlockInfo(), L"GetVpnBindControlBlockInfo:\r\n    StartTime = " +
                                                std::to_wstring(startTime) +
                                                L"\r\n    StartupParmas.VpnIP = 0x0302010a\r\n");
}

// The route pipe as the report sees it: missing, served, and served with
// its only instance taken by a client; the check itself takes no instance.
TEST(RoutePipeProbe, MissingFreeAndBusy)
{
    DWORD error = 0;
    // Checked before any server exists, so the pipe name is not found.
    EXPECT_EQ(RoutePipeState::Missing, ProbeRoutePipe(&error));
    RouteServer server;
    ASSERT_TRUE(server.Start(kRoutePipeName, 1, RouteReplyPlan{}));
    // The server offers one instance, and the wait succeeds without taking it.
    EXPECT_EQ(RoutePipeState::Free, ProbeRoutePipe(&error));
    // Opened with no sharing, so the server's only instance is now held.
    const UniqueFile client(::CreateFileW(kRoutePipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                          nullptr));
    ASSERT_TRUE(client) << "the check left the only instance free";
    // The probe's wait times out while the instance is held, which reads as Busy.
    EXPECT_EQ(RoutePipeState::Busy, ProbeRoutePipe(&error));
    // The probes only wait on the pipe and never connect, so the server has seen no requests.
    EXPECT_EQ(0u, server.RequestCount());
}

TEST(AcceleratedAppsText, FileTextUpToTheFirstNulOfEachChunk)
{
    ScratchFolder folder;
    // Set to true first, so the check below shows that a missing file clears it.
    bool isTooLarge = true;
    EXPECT_EQ(ListFileText(folder.Path() + L"missing.ini", &isTooLarge), L"");
    EXPECT_FALSE(isTooLarge);

    const std::wstring path = folder.Path() + L"applist.ini";
    const std::string list = "[C:\\Games\\game.exe]\r\nPathFuzzyLevel=1\r\n";
    ASSERT_TRUE(WriteFileBytes(path, list));
    EXPECT_EQ(ListFileText(path, &isTooLarge), L"[C:\\Games\\game.exe]\r\nPathFuzzyLevel=1\r\n");

    // A NUL in the first 4096-byte chunk hides the rest of that chunk only.
    std::string damaged = "[a.exe]\r\n";
    damaged += '\0';
    // The first chunk is "[a.exe]\r\n" (9 bytes) plus a NUL, padded with 'h' to 4096 bytes. The
    // second chunk has no NUL and is kept whole.
    damaged.append(4096 - damaged.size(), 'h');
    damaged += "[b.exe]\r\n";
    ASSERT_TRUE(WriteFileBytes(path, damaged));
    EXPECT_EQ(ListFileText(path, &isTooLarge), L"[a.exe]\r\n[b.exe]\r\n");
}

TEST(AcceleratedAppsText, ReadsTheProductListWhileItIsOpenForWriting)
{
    ScopedProductList productList;
    ASSERT_TRUE(WriteFileBytes(productList.Path(), "[C:\\Program Files\\App\\app.exe]\r\n"));
    // This handle stays open for writing, with read and write sharing, while the list is read.
    HANDLE writer = ::CreateFileW(productList.Path().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    bool isTooLarge = false;
    // GetAppListPath resolves to the scoped product list, so the probe reads the file the writer
    // holds open.
    EXPECT_EQ(ListFileText(GetAppListPath(), &isTooLarge), L"[C:\\Program Files\\App\\app.exe]\r\n");
    ::CloseHandle(writer);
}
