#include "bind/core/route_pipe.h"
#include "tests/support/import_hook.h"
#include "tests/support/route_test.h"
#include "tests/support/test_support.h"
#include "standins/vpnclient/route_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <future>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// Sends a request that must be answered as expected; prints and returns how
// long it took.
long long TimeRequest(const char* situation, ULONG host, RouteAnswer expected)
{
    const auto start = Clock::now();
    EXPECT_EQ(expected, SendRouteRequestToRouteServer(host));
    const long long elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::printf("%s: answer %d after %lld ms\n", situation, static_cast<int>(expected), elapsedMs);
    return elapsedMs;
}

// No exchange waits for a second deadline, whatever the server does (a
// bound that leaves the machine's load its room); a silent server costs the
// exchange's read deadline at least.
constexpr long long kNoSecondDeadlineMs = 2 * kRouteExchangeDeadlineMs;
constexpr long long kReadDeadlineMs = kRouteExchangeDeadlineMs - kRouteCancelGraceMs - 100;

// The request goes to the contract's pipe name and is the command and the
// host as it lies in sin_addr; the answer follows the reply's byte, any
// other reply is a failed exchange, and none within the deadline no answer.
TEST(RoutePipe, AnswerForEachWayTheServerReplies)
{
    EXPECT_STREQ(kRoutePipeName, NORVEX_ROUTE_PIPE_NAME);
    static const struct
    {
        const char* name;
        RouteReplyPlan plan;
        ULONG host;
        const char* bytes;
        RouteAnswer expected;
        long long minMs;
    } cases[] = {
        {"byte 0", {RouteReplyKind::Byte, 0}, Ipv4(10, 1, 2, 3), "\x01\x0A\x01\x02\x03", RouteAnswer::Refused, 0},
        {"byte 1", {RouteReplyKind::Byte, 1}, Ipv4(192, 0, 2, 255), "\x01\xC0\x00\x02\xFF", RouteAnswer::Prepared, 0},
        {"byte 0x7F", {RouteReplyKind::Byte, 0x7F}, Ipv4(255, 255, 255, 255), "\x01\xFF\xFF\xFF\xFF",
         RouteAnswer::Prepared, 0},
        {"byte 0xFF", {RouteReplyKind::Byte, 0xFF}, Ipv4(10, 1, 2, 3), "\x01\x0A\x01\x02\x03", RouteAnswer::Prepared,
         0},
        {"two bytes", {RouteReplyKind::TwoBytes, 1}, Ipv4(10, 1, 2, 3), "\x01\x0A\x01\x02\x03", RouteAnswer::Failed,
         0},
        {"closed without reply", {RouteReplyKind::Close}, Ipv4(10, 1, 2, 3), "\x01\x0A\x01\x02\x03",
         RouteAnswer::Failed, 0},
        {"silent", {RouteReplyKind::Never}, Ipv4(10, 0, 0, 1), "\x01\x0A\x00\x00\x01", RouteAnswer::Unanswered,
         kReadDeadlineMs},
        {"slow, within the deadline", {RouteReplyKind::Slow, 1, 300}, Ipv4(10, 0, 0, 1), "\x01\x0A\x00\x00\x01",
         RouteAnswer::Prepared, 250},
        {"slow, past the deadline", {RouteReplyKind::Slow, 1, kRouteExchangeDeadlineMs + 2000}, Ipv4(10, 0, 0, 1),
         "\x01\x0A\x00\x00\x01", RouteAnswer::Unanswered, kReadDeadlineMs},
    };
    RouteServer server;
    ASSERT_TRUE(server.Start(kRoutePipeName, 2, RouteReplyPlan{}));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        server.SetReply(c.plan);
        server.ClearRequests();
        const long long elapsedMs = TimeRequest(c.name, c.host, c.expected);
        EXPECT_GE(elapsedMs, c.minMs);
        EXPECT_LT(elapsedMs, kNoSecondDeadlineMs);
        EXPECT_EQ(std::vector<std::string>{std::string(c.bytes, 5)}, server.Requests());
    }
    // The instances that waited for us are free again.
    server.SetReply(RouteReplyPlan{});
    EXPECT_EQ(RouteAnswer::Prepared, SendRouteRequestToRouteServer(Ipv4(10, 0, 0, 2)));
}

// Without a server: no server, told apart from a refusal, without waiting
// for one to appear.
TEST(RoutePipe, FailsAtOnceWithoutServer)
{
    EXPECT_LT(TimeRequest("no server", Ipv4(10, 1, 2, 3), RouteAnswer::NoServer), kRouteExchangeDeadlineMs / 2);
}

// The server's only instance is held by a first request whose reply waits.
class BusyRoutePipe : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.Start(kRoutePipeName, 1, RouteReplyPlan{}));
        m_server.HoldReplies();
        m_first = std::async(std::launch::async, [] { return SendRouteRequestToRouteServer(Ipv4(10, 0, 0, 1)); });
        ASSERT_TRUE(m_server.WaitForRequests(1, 5000));
    }

    void TearDown() override
    {
        m_server.ReleaseReplies();
    }

    RouteServer m_server;
    std::future<RouteAnswer> m_first; // waited for when the test ends
};

// While the instance is busy the request waits, and the instance that
// frees within the wait serves it.
TEST_F(BusyRoutePipe, WaitsForAnInstanceThatFreesWithinTheWait)
{
    auto second = std::async(std::launch::async, [] { return SendRouteRequestToRouteServer(Ipv4(10, 0, 0, 2)); });
    ::Sleep(300);
    EXPECT_EQ(std::future_status::timeout, second.wait_for(std::chrono::seconds(0)));
    m_server.ReleaseReplies();

    EXPECT_EQ(RouteAnswer::Prepared, m_first.get());
    EXPECT_EQ(RouteAnswer::Prepared, second.get());
    auto requests = m_server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(std::string("\x01\x0A\x00\x00\x02", 5), requests[1]);
}

TEST_F(BusyRoutePipe, GivesUpWhenNoInstanceFreesWithinTheWait)
{
    const long long elapsedMs = TimeRequest("all instances busy", Ipv4(10, 0, 0, 2), RouteAnswer::Unanswered);
    EXPECT_GE(elapsedMs, kRoutePipeBusyWaitMs - 100);
    EXPECT_LT(elapsedMs, kNoSecondDeadlineMs);

    m_server.ReleaseReplies();
    EXPECT_EQ(RouteAnswer::Prepared, m_first.get());
    EXPECT_EQ(1u, m_server.RequestCount());
}

TEST(RoutePipe, AProcessHoldingTheNameCostsAtMostTheDeadline)
{
    const std::wstring eventName = L"NorvexRouteSquatterStop-" + std::to_wstring(::GetCurrentProcessId());
    HeldChild squatter(GetTestBinFolder() + L"vpnclient.exe", L"serve-routes --instances 1 --reply never", eventName);
    ASSERT_TRUE(squatter.IsStarted());
    ASSERT_TRUE(WaitForRoutePipe());
    // The server is another process here: every handle counted is the client's.
    ASSERT_TRUE(IsHandleCountWorking());
    const DWORD handlesBefore = CountOwnHandles();
    for (const char* request : {"first request to a process that never answers", "second request"})
    {
        EXPECT_LT(TimeRequest(request, Ipv4(10, 0, 0, 1), RouteAnswer::Unanswered), kNoSecondDeadlineMs);
    }
    EXPECT_LE(CountOwnHandles(), handlesBefore) << "the abandoned exchanges closed their pipe";
    DWORD exitCode = 1;
    EXPECT_TRUE(squatter.Release(30000, &exitCode)) << "the squatter ends when asked";
    EXPECT_EQ(0u, exitCode);
}

// A server may learn who asks, but never act as the asking application:
// the open asks for identification only. (Wine gives the server an
// impersonation token whatever the client asks for, so the open's flags
// are what can be checked here.)
DWORD g_pipeOpenFlags = 0;
ImportHook* g_createFileHook = nullptr;

HANDLE WINAPI NoteRoutePipeOpen(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE templateFile)
{
    if (std::wcscmp(name, kRoutePipeName) == 0)
    {
        g_pipeOpenFlags = flags;
    }
    using CreateFileFn = decltype(&NoteRoutePipeOpen);
    return g_createFileHook->Original<CreateFileFn>()(name, access, share, security, disposition, flags,
                                                       templateFile);
}

TEST(RoutePipe, OpensThePipeForIdentificationOnly)
{
    RouteServer server;
    ASSERT_TRUE(server.Start(kRoutePipeName, 1, RouteReplyPlan{}));
    ImportHook hook("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(NoteRoutePipeOpen));
    ASSERT_TRUE(hook.IsHooked());
    g_createFileHook = &hook;
    EXPECT_EQ(RouteAnswer::Prepared, SendRouteRequestToRouteServer(Ipv4(10, 0, 0, 1)));
    EXPECT_EQ(static_cast<DWORD>(SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION),
              g_pipeOpenFlags & (SECURITY_SQOS_PRESENT | SECURITY_VALID_SQOS_FLAGS));
}

} // namespace
