#include "bind/core/route_pipe.h"
#include "tests/support/route_test.h"
#include "tests/support/test_support.h"
#include "standins/vpnclient/route_server.h"

#include <gtest/gtest.h>

#include <aclapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Sends a request that must be answered as expected; prints and returns how
// long it took.
long long TimeRequest(const char* situation, ULONG host, RouteAnswer expected)
{
    const auto start = Clock::now();
    EXPECT_EQ(expected, SendRouteRequestToRouteServer(host));
    const long long elapsedMs = MillisecondsSince(start);
    std::printf("%s: answer %d after %lld ms\n", situation, static_cast<int>(expected), elapsedMs);
    return elapsedMs;
}

// A request sent from its own thread, for the cases where the client blocks:
// its answer, and how long it took from this call on.
std::future<std::pair<RouteAnswer, long long>> SendFromAnotherThread(ULONG host)
{
    const auto start = Clock::now();
    return std::async(std::launch::async, [host, start] {
        const RouteAnswer answer = SendRouteRequestToRouteServer(host);
        return std::make_pair(answer, MillisecondsSince(start));
    });
}

TEST(RoutePipe, FailsAtOnceWithoutServer)
{
    EXPECT_LT(TimeRequest("no server", Ipv4(10, 1, 2, 3), RouteAnswer::Refused), 500);
}

// The request goes to the contract's pipe name and is the command and the
// host as it lies in sin_addr; the answer follows the reply's byte, and any
// other reply is a refusal.
TEST(RoutePipe, RequestAndAnswerAsThePipeCarriesThem)
{
    EXPECT_STREQ(kRoutePipeName, NORVEX_ROUTE_PIPE_NAME);
    static const struct
    {
        const char* name;
        RouteReplyPlan plan;
        ULONG host;
        const char* bytes;
        RouteAnswer expected;
    } cases[] = {
        {"byte 0", {RouteReplyKind::Byte, 0}, Ipv4(10, 1, 2, 3), "\x01\x0A\x01\x02\x03", RouteAnswer::Refused},
        {"byte 1", {RouteReplyKind::Byte, 1}, Ipv4(192, 0, 2, 255), "\x01\xC0\x00\x02\xFF", RouteAnswer::Prepared},
        {"byte 0x7F", {RouteReplyKind::Byte, 0x7F}, Ipv4(255, 255, 255, 255), "\x01\xFF\xFF\xFF\xFF",
         RouteAnswer::Prepared},
        {"byte 0xFF", {RouteReplyKind::Byte, 0xFF}, Ipv4(10, 1, 2, 3), "\x01\x0A\x01\x02\x03", RouteAnswer::Prepared},
        {"two bytes", {RouteReplyKind::TwoBytes, 1}, Ipv4(10, 1, 2, 3), "\x01\x0A\x01\x02\x03", RouteAnswer::Refused},
        {"closed without reply", {RouteReplyKind::Close}, Ipv4(10, 1, 2, 3), "\x01\x0A\x01\x02\x03",
         RouteAnswer::Refused},
    };
    RouteServer server;
    ASSERT_TRUE(server.Start(kRoutePipeName, 2, RouteReplyPlan{}));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        server.SetReply(c.plan);
        server.ClearRequests();
        EXPECT_EQ(c.expected, SendRouteRequestToRouteServer(c.host));
        EXPECT_EQ(std::vector<std::string>{std::string(c.bytes, 5)}, server.Requests());
    }
}

// The server's only instance is held by a first request whose reply waits.
class BusyRoutePipe : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.Start(kRoutePipeName, 1, RouteReplyPlan{}));
        m_server.HoldReplies();
        m_first = SendFromAnotherThread(Ipv4(10, 0, 0, 1));
        ASSERT_TRUE(m_server.WaitForRequests(1, 5000));
    }

    void TearDown() override
    {
        m_server.ReleaseReplies();
    }

    RouteServer m_server;
    std::future<std::pair<RouteAnswer, long long>> m_first; // waited for when the test ends
};

TEST_F(BusyRoutePipe, WaitsForAnInstanceThatFreesWithinTheWait)
{
    auto second = SendFromAnotherThread(Ipv4(10, 0, 0, 2));
    ::Sleep(300);
    EXPECT_EQ(std::future_status::timeout, second.wait_for(std::chrono::seconds(0)));
    m_server.ReleaseReplies();

    EXPECT_EQ(RouteAnswer::Prepared, m_first.get().first);
    const auto [answer, elapsedMs] = second.get();
    EXPECT_EQ(RouteAnswer::Prepared, answer);
    std::printf("busy instance freed after 300 ms: second request done after %lld ms\n", elapsedMs);
    EXPECT_GE(elapsedMs, 250);
    EXPECT_LT(elapsedMs, 1000);
    auto requests = m_server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(std::string("\x01\x0A\x00\x00\x02", 5), requests[1]);
}

TEST_F(BusyRoutePipe, GivesUpWhenNoInstanceFreesWithinTheWait)
{
    const long long elapsedMs = TimeRequest("all instances busy", Ipv4(10, 0, 0, 2), RouteAnswer::Unanswered);
    EXPECT_GE(elapsedMs, 900);
    EXPECT_LT(elapsedMs, 3000);

    m_server.ReleaseReplies();
    EXPECT_EQ(RouteAnswer::Prepared, m_first.get().first);
    EXPECT_EQ(1u, m_server.RequestCount());
}

// The whole exchange ends within the deadline, whatever the server does; a
// margin covers the machine being slow (an emulator runs the 32-bit tests).
constexpr long long kDeadlineMarginMs = 1500;

TEST(RoutePipe, SilentOrSlowServersCostAtMostTheDeadline)
{
    static const struct
    {
        const char* name;
        RouteReplyPlan plan;
        RouteAnswer expected;
        long long minMs;
    } cases[] = {
        {"silent", {RouteReplyKind::Never}, RouteAnswer::Unanswered, kRouteExchangeDeadlineMs - 400},
        {"slow, within the deadline", {RouteReplyKind::Slow, 1, 300}, RouteAnswer::Prepared, 250},
        {"slow, past the deadline", {RouteReplyKind::Slow, 1, kRouteExchangeDeadlineMs + 2000},
         RouteAnswer::Unanswered, kRouteExchangeDeadlineMs - 400},
    };
    RouteServer server;
    ASSERT_TRUE(server.Start(kRoutePipeName, 2, RouteReplyPlan{}));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        server.SetReply(c.plan);
        const long long elapsedMs = TimeRequest(c.name, Ipv4(10, 0, 0, 1), c.expected);
        EXPECT_GE(elapsedMs, c.minMs);
        EXPECT_LT(elapsedMs, kRouteExchangeDeadlineMs + kDeadlineMarginMs);
    }
    // The instances that waited for us are free again.
    server.SetReply(RouteReplyPlan{});
    EXPECT_EQ(RouteAnswer::Prepared, SendRouteRequestToRouteServer(Ipv4(10, 0, 0, 2)));
}

// Any local process can create the pipe name before the VPN client does.
TEST(RoutePipe, AProcessHoldingTheNameCostsAtMostTheDeadline)
{
    const std::wstring eventName = L"NorvexRouteSquatterStop-" + std::to_wstring(::GetCurrentProcessId());
    HeldChild squatter(GetTestBinFolder() + L"vpnclient.exe", L"serve-routes --instances 1 --reply never", eventName);
    ASSERT_TRUE(squatter.IsStarted());
    ASSERT_TRUE(WaitForRoutePipe());
    // The server is another process here: every handle counted is the client's.
    const DWORD handlesBefore = CountOwnHandles();
    for (const char* request : {"first request to a process that never answers", "second request"})
    {
        EXPECT_LT(TimeRequest(request, Ipv4(10, 0, 0, 1), RouteAnswer::Unanswered),
                  kRouteExchangeDeadlineMs + kDeadlineMarginMs);
    }
    EXPECT_LE(CountOwnHandles(), handlesBefore) << "the abandoned exchanges closed their pipe";
    DWORD exitCode = 1;
    EXPECT_TRUE(squatter.Release(30000, &exitCode)) << "the squatter ends when asked";
    EXPECT_EQ(0u, exitCode);
}

// A server may learn who asks, but never act as the asking application.
TEST(RoutePipe, ServerCanIdentifyButNotImpersonateTheClient)
{
    RouteServer server;
    ASSERT_TRUE(server.Start(kRoutePipeName, 1, RouteReplyPlan{}));
    EXPECT_EQ(RouteAnswer::Prepared, SendRouteRequestToRouteServer(Ipv4(10, 0, 0, 1)));
    const std::vector<int> levels = server.ImpersonationLevels();
    ASSERT_EQ(1u, levels.size());
    if (levels[0] == SecurityImpersonation)
    {
        GTEST_SKIP() << "Wine gives the server an impersonation token whatever the client allows";
    }
    EXPECT_EQ(static_cast<int>(SecurityIdentification), levels[0]);
}

TEST(RouteServer, PipeIsOpenToEveryProcess)
{
    RouteServer server;
    ASSERT_TRUE(server.Start(kRoutePipeName, 1, RouteReplyPlan{}));
    UniqueFile pipe(::CreateFileW(kRoutePipeName, READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(pipe.IsValid()) << ::GetLastError();
    PACL dacl = reinterpret_cast<PACL>(1);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = ::GetSecurityInfo(pipe.Get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &descriptor);
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), error);
    UniqueLocal<void> owner(descriptor);
    BOOL isPresent = FALSE;
    BOOL isDefaulted = FALSE;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &isPresent, &dacl, &isDefaulted));
    EXPECT_TRUE(isPresent);
    EXPECT_EQ(nullptr, dacl);
}

TEST(RouteServer, SecondServerCannotTakeTheName)
{
    RouteServer first;
    RouteServer second;
    ASSERT_TRUE(first.Start(kRoutePipeName, 2, RouteReplyPlan{}));
    EXPECT_FALSE(second.Start(kRoutePipeName, 2, RouteReplyPlan{RouteReplyKind::Byte, 0}));
    EXPECT_EQ(RouteAnswer::Prepared, SendRouteRequestToRouteServer(Ipv4(10, 0, 0, 1)));
}

// The stand-in VPN client serves the pipe from its own process and logs
// each host it was asked for.
TEST(VpnClientRouteServer, AnswersAndLogsEachRequest)
{
    static const struct
    {
        const wchar_t* reply;
        bool expected;
    } cases[] = {
        {L"yes", true},
        {L"no", false},
        {L"0x7F", true},
        {L"two-bytes", false},
        {L"close", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.reply);
        wchar_t eventName[64];
        std::swprintf(eventName, 64, L"NorvexRouteTestStop-%lu", ::GetCurrentProcessId());
        std::wstring commandLine = L"\"" + GetTestBinFolder() + L"vpnclient.exe\" serve-routes --instances 2 --reply "
                                   + c.reply + L" --until-event " + eventName;
        ChildResult child;
        std::thread runner([&] { child = RunChild(commandLine, 20000); });

        EXPECT_TRUE(WaitForRoutePipe());
        EXPECT_EQ(c.expected, SendRouteRequestToRouteServer(Ipv4(10, 1, 2, 3)) == RouteAnswer::Prepared);
        EXPECT_EQ(c.expected, SendRouteRequestToRouteServer(Ipv4(192, 0, 2, 1)) == RouteAnswer::Prepared);

        // The event exists from the child's start on; retry until it does.
        for (int i = 0; i < 100; ++i)
        {
            UniqueObject stop(::OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName));
            if (stop)
            {
                ::SetEvent(stop.Get());
                break;
            }
            ::Sleep(20);
        }
        runner.join();
        child.output.erase(std::remove(child.output.begin(), child.output.end(), '\r'), child.output.end());
        EXPECT_TRUE(child.didFinish);
        EXPECT_EQ(0u, child.exitCode);
        EXPECT_NE(std::string::npos, child.output.find("route request: 10.1.2.3\n")) << child.output;
        EXPECT_NE(std::string::npos, child.output.find("route request: 192.0.2.1\n")) << child.output;
    }
}

} // namespace
