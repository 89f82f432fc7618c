// The replaced procedures against the recording next layer, which completes
// receive-froms as a real provider does. Nothing leaves the process:
// addresses outside loopback only ever travel as bytes through that layer,
// and routes are asked for on the stand-in's local pipe.
#include "bind/core/caller_memory.h"
#include "bind/core/extension_functions.h"
#include "bind/core/extension_tables.h"
#include "bind/core/host_address.h"
#include "bind/core/recvfrom_tracking.h"
#include "bind/core/route_pipe.h"
#include "bind/core/socket_hooks.h"
#include "bind/core/wsp_startup.h"
#include "bind/core/tests/fake_winsock.h"
#include "bind/core/tests/provider_test_state.h"
#include "bind/core/tests/recording_provider.h"
#include "common/platform.h"
#include "common/win32_handle.h"
#include "tests/support/route_test.h"
#include "tests/support/test_support.h"
#include "standins/vpnclient/route_server.h"

#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace
{

const ULONG kVpnIp = Ipv4(127, 10, 0, 2);
const ULONG kHostA = Ipv4(192, 0, 2, 10);
const ULONG kHostB = Ipv4(192, 0, 2, 11);
const ULONG kSourceA = Ipv4(203, 0, 113, 5);
const ULONG kSourceB = Ipv4(192, 0, 2, 77);
const char kSourceAText[] = "203.0.113.5";
const char kSourceBText[] = "192.0.2.77";

// What the application's own completion routine saw.
struct CallerCompletion
{
    int calls = 0;
    DWORD error = 0;
    DWORD cbTransferred = 0;
    LPWSAOVERLAPPED lpOverlapped = nullptr;
    WSAOVERLAPPED fields{};
    size_t routeRequestsBefore = 0;
    DWORD lastError = 0; // the thread's, as the routine found it
};
CallerCompletion* g_completion = nullptr;
RouteServer* g_server = nullptr;

void CALLBACK CallerRoutine(DWORD dwError, DWORD cbTransferred, LPWSAOVERLAPPED lpOverlapped, DWORD)
{
    g_completion->lastError = ::GetLastError();
    ++g_completion->calls;
    g_completion->error = dwError;
    g_completion->cbTransferred = cbTransferred;
    g_completion->lpOverlapped = lpOverlapped;
    g_completion->fields = *lpOverlapped;
    g_completion->routeRequestsBefore = g_server->RequestCount();
}

LPWSAMSG g_sentMsg = nullptr;

// One overlapped receive-from as an application issues it, with an event
// of its own (unused by receives with a completion routine).
struct Receive
{
    Receive() { overlapped.hEvent = event.Get(); }

    char data[64] = {};
    WSABUF buffer{sizeof(data), data};
    DWORD flags = 0;
    sockaddr_storage from{};
    int cbFrom = sizeof(sockaddr_in);
    LPINT lpFromlen = &cbFrom;
    UniqueObject event{::WSACreateEvent()};
    WSAOVERLAPPED overlapped{};
    int error = 0;
};

// The recording provider as the next layer, the binding started for this
// process, an empty route cache and receive-from table, and a route server
// that says yes; receive-froms stay pending until the test completes them.
class ReplacedProceduresTest : public testing::Test
{
protected:
    void SetUp() override
    {
        HMODULE next = ::LoadLibraryW((GetTestBinFolder() + L"recording_provider.dll").c_str());
        ASSERT_TRUE(m_next.Find(next));
        m_next.reset(0, 0);
        WSPDATA data{};
        WSAPROTOCOL_INFOW info{};
        ASSERT_EQ(0, m_next.startup(MAKEWORD(2, 2), &data, &info, WSPUPCALLTABLE{}, &NextProcTable));
        ForceWSPBind = 1;
        UseAsyncMode = 1;
        g_completion = &m_completion;
        g_server = &m_server;

        ASSERT_NO_FATAL_FAILURE(StartBindingBeforeThisProcess(kVpnIp));
        ASSERT_TRUE(RouteCacheLock.Initialize() && PendingRecvFromLock.Initialize());
        ForgetRoutes();
        {
            auto guard = PendingRecvFromLock.Lock();
            PendingRecvFromTable.Clear();
        }
        ASSERT_TRUE(m_server.Start(kRoutePipeName, 2, RouteReplyPlan{}));
        RouteBackoff.End();
        ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                                      m_thread.Put(), 0, FALSE, DUPLICATE_SAME_ACCESS));
        m_threadId.ThreadHandle = m_thread.Get();
        m_liveBefore = GetLiveRecvFromContextCount();
        Plan(RecvFromPending, kSourceA);
    }

    void TearDown() override
    {
        RunQueuedCompletions();
        EXPECT_EQ(m_liveBefore, GetLiveRecvFromContextCount()) << "a record leaked";
        EXPECT_EQ(m_winsock.opens, m_winsock.closes) << "every opened thread is closed";
        SetRecvFromContextAllocator(nullptr);
        m_server.Stop();
        StopBindingAndForgetThisProcess();
        ForceWSPBind = 0;
        UseAsyncMode = 0;
        NextProcTable = {};
        g_completion = nullptr;
        g_server = nullptr;
    }

    std::string Log() { return m_next.callLog(); }

    int Connect(SOCKET s, ULONG host, USHORT port = 80)
    {
        sockaddr_in to = Ipv4Address(host, port);
        int error = 0;
        return WSPConnect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to), nullptr, nullptr, nullptr, nullptr,
                          &error);
    }

    int SendTo(SOCKET s, const sockaddr_in* to)
    {
        char payload[] = "datagram";
        WSABUF buffer{sizeof(payload), payload};
        DWORD sent = 0;
        int error = 0;
        return WSPSendTo(s, &buffer, 1, &sent, 0, reinterpret_cast<const sockaddr*>(to),
                         to != nullptr ? sizeof(*to) : 0, nullptr, nullptr, nullptr, &error);
    }

    void Plan(int outcome, ULONG source, int error = 0)
    {
        sockaddr_in address = Ipv4Address(source, 5353);
        m_next.planRecvFrom(outcome, error, reinterpret_cast<const BYTE*>(&address), sizeof(address), 42);
    }

    std::vector<std::string> RequestedHosts() const
    {
        std::vector<std::string> hosts;
        for (const std::string& request : m_server.Requests())
        {
            hosts.push_back(FormatRouteRequestHost(reinterpret_cast<const BYTE*>(request.data()),
                                                   static_cast<DWORD>(request.size())));
        }
        return hosts;
    }

    int RecvFrom(SOCKET s, Receive& r, LPWSAOVERLAPPED lpOverlapped,
                 LPWSAOVERLAPPED_COMPLETION_ROUTINE routine = nullptr, LPWSATHREADID threadId = nullptr,
                 bool withFrom = true)
    {
        sockaddr* lpFrom = withFrom ? reinterpret_cast<sockaddr*>(&r.from) : nullptr;
        return WSPRecvFrom(s, &r.buffer, 1, nullptr, &r.flags, lpFrom, withFrom ? r.lpFromlen : nullptr, lpOverlapped,
                           routine, threadId, &r.error);
    }

    BOOL QueryResult(SOCKET s, Receive& r)
    {
        DWORD cbTransfer = 0;
        DWORD flags = 0;
        return WSPGetOverlappedResult(s, &r.overlapped, &cbTransfer, FALSE, &flags, &r.error);
    }

    size_t PendingEntries()
    {
        auto guard = PendingRecvFromLock.Lock();
        return PendingRecvFromTable.Size();
    }

    RecordedRecvFrom LastRecvFrom()
    {
        RecordedRecvFrom recorded{};
        m_next.lastRecvFrom(&recorded);
        return recorded;
    }

    RecordingProvider m_next;
    FakeWinsock m_winsock{kVpnIp};
    CallerCompletion m_completion;
    RouteServer m_server;
    UniqueObject m_thread;
    WSATHREADID m_threadId{};
    LONG m_liveBefore = 0;
};

// One fixture, two suites: the calls to a host, and receive-from with its result query and close.
using SocketHooksTest = ReplacedProceduresTest;
using RecvFromHooksTest = ReplacedProceduresTest;

TEST_F(SocketHooksTest, BindRule)
{
    const ULONG kOther = Ipv4(127, 20, 0, 1);
    static const struct
    {
        const char* name;
        bool isStarted, isAfterStart;
        int force;
        ULONG requested, passed;
    } cases[] = {
        {"stopped", false, true, 1, INADDR_ANY, INADDR_ANY},
        {"switch off", true, true, 0, INADDR_ANY, INADDR_ANY},
        {"any becomes the VPN address", true, true, 1, INADDR_ANY, kVpnIp},
        {"another address stays", true, true, 1, kOther, kOther},
        {"older process: VPN address becomes any", true, false, 1, kVpnIp, INADDR_ANY},
        {"older process: any stays", true, false, 1, INADDR_ANY, INADDR_ANY},
        {"older process: another address stays", true, false, 1, kOther, kOther},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (!c.isStarted)
        {
            VpnBindStop();
        }
        else
        {
            VpnBindStart(0, kVpnIp);
        }
        const ULONGLONG startTime = CurrentBinding().StartTime;
        ProcessCreateTime = c.isAfterStart ? startTime + 1 : startTime;
        ForceWSPBind = c.force;
        // The same rule for the IPv4 address inside a dual-stack socket's
        // mapped one (::ffff:0.0.0.0 and the like).
        for (bool isMapped : {false, true})
        {
            SCOPED_TRACE(isMapped ? "mapped" : "IPv4");
            m_next.reset(0, 0);
            const Address requested(isMapped ? AF_INET6 : AF_INET, c.requested, 5000);
            int error = 0;
            EXPECT_EQ(0, WSPBind(7, requested.Get(), requested.cb, &error));
            BYTE passed[sizeof(sockaddr_in6)] = {};
            EXPECT_EQ(requested.cb, m_next.lastAddressBytes(passed, sizeof(passed)));
            ULONG host = 0;
            std::memcpy(&host, passed + (isMapped ? 20 : 4), sizeof(host));
            EXPECT_EQ(c.passed, host);
            EXPECT_EQ(0, std::memcmp(requested.Get(), passed, isMapped ? 20 : 4)) << "family and port as requested";
        }
    }
}

// In6addr_any and native IPv6 hosts: the VPN carries IPv4 only. No address
// at all goes down as it came too.
TEST_F(SocketHooksTest, NativeIpv6AndMissingAddressesPassUntouched)
{
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    int error = 0;
    EXPECT_EQ(0, WSPBind(7, reinterpret_cast<const sockaddr*>(&v6), sizeof(v6), &error));
    BYTE passed[sizeof(v6)] = {};
    EXPECT_EQ(static_cast<int>(sizeof(v6)), m_next.lastAddressBytes(passed, sizeof(passed)));
    EXPECT_EQ(0, std::memcmp(&v6, passed, sizeof(v6)));
    const BYTE documentationHost[] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}; // 2001:db8::1
    std::memcpy(&v6.sin6_addr, documentationHost, sizeof(documentationHost));
    EXPECT_EQ(0, WSPConnect(8, reinterpret_cast<const sockaddr*>(&v6), sizeof(v6), nullptr, nullptr, nullptr, nullptr,
                            &error));
    EXPECT_EQ(0, WSPBind(7, nullptr, 0, &error));
    EXPECT_EQ("WSPBind WSPConnect WSPBind", Log());
    EXPECT_EQ(0u, m_server.RequestCount());
}

// Where a base provider answers WSAEFAULT (an address that points nowhere,
// or a length past the end of its buffer), the provider must not fault
// first: the call goes down as it came, without a route step.
INT WSAAPI RecordSendMsg(SOCKET, LPWSAMSG lpMsg, DWORD, LPDWORD, LPWSAOVERLAPPED, LPWSAOVERLAPPED_COMPLETION_ROUTINE)
{
    g_sentMsg = lpMsg;
    return 0;
}

TEST_F(SocketHooksTest, UnreadableAddressesPassAsTheyCame)
{
    BYTE* pages = static_cast<BYTE*>(::VirtualAlloc(nullptr, 2 * 4096, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(nullptr, pages);
    ASSERT_NE(nullptr, ::VirtualAlloc(pages, 4096, MEM_COMMIT, PAGE_READWRITE));
    // A whole sockaddr_in that ends where the readable page ends.
    *reinterpret_cast<sockaddr_in*>(pages + 4096 - sizeof(sockaddr_in)) = Ipv4Address(kHostA, 80);
    const auto* atTheEnd = reinterpret_cast<const sockaddr*>(pages + 4096 - sizeof(sockaddr_in));
    const auto* nowhere = reinterpret_cast<const sockaddr*>(pages + 4096);
    ASSERT_TRUE(ExtensionFunctionLock.Initialize());
    {
        auto guard = ExtensionFunctionLock.Lock();
        ASSERT_TRUE(ExtensionFunctionTables().Remember(9, kSendMsg, reinterpret_cast<void*>(&RecordSendMsg)));
    }
    auto* unreadableMsg = reinterpret_cast<WSAMSG*>(pages + 4096);
    int error = 0;
    DWORD sent = 0;
    const struct { const char* name; std::function<int()> call; const char* log; } rows[] = {
        {"connect with a length past the buffer",
         [&] { return WSPConnect(8, atTheEnd, sizeof(sockaddr_in6), nullptr, nullptr, nullptr, nullptr, &error); },
         "WSPConnect"},
        {"send-to nowhere", [&] { return SendTo(8, reinterpret_cast<const sockaddr_in*>(nowhere)); }, "WSPSendTo"},
        // The rule reads the address before it goes down: no row elsewhere
        // gives a bind a pointer to nothing.
        {"bind to nowhere", [&] { return WSPBind(8, nowhere, sizeof(sockaddr_in), &error); }, "WSPBind"},
        {"WSASendMsg with a message nowhere",
         [&] { return WSASendMsgThroughProvider(9, unreadableMsg, 0, &sent, nullptr, nullptr); }, ""},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        m_next.reset(0, 0);
        EXPECT_EQ(0, row.call());
        EXPECT_EQ(row.log, Log());
        EXPECT_EQ(0u, m_server.RequestCount());
    }
    EXPECT_EQ(unreadableMsg, g_sentMsg) << "the caller's own message goes down";
    ForgetExtensionFunctions(9);
    ExtensionFunctionLock.Delete();
    ::VirtualFree(pages, 0, MEM_RELEASE);
}

// The next layer gets the caller's whole address, as long as the caller says
// and the largest address goes, with only sin_addr rewritten; a buffer that
// is shorter than its length, or a length that does not cover a whole
// sockaddr_in, goes down as it came: nothing behind the length is read.
TEST_F(SocketHooksTest, BindPassesTheWholeAddressOn)
{
    BYTE* pages = static_cast<BYTE*>(::VirtualAlloc(nullptr, 2 * 4096, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(nullptr, pages);
    ASSERT_NE(nullptr, ::VirtualAlloc(pages, 4096, MEM_COMMIT, PAGE_READWRITE));
    static const struct
    {
        const char* name;
        int namelen;
        int cbMapped; // of the caller's buffer
        int passedLength;
        bool isRewritten;
    } cases[] = {
        {"sockaddr_in", 16, 16, 16, true},
        {"sockaddr_storage", 128, 128, 128, true},
        {"longer than any address", 200, 200, 128, true},
        {"length beyond the mapped buffer", 128, 40, 128, false},
        {"shorter than sockaddr_in", 8, 8, 8, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The address ends where the mapped page ends.
        BYTE* caller = pages + 4096 - c.cbMapped;
        std::iota(caller, caller + c.cbMapped, static_cast<BYTE>(0xA0));
        sockaddr_in head = Ipv4Address(INADDR_ANY, 5000);
        std::memcpy(caller, &head, std::min<size_t>(sizeof(head), c.cbMapped));
        m_next.reset(0, 0);
        int error = 0;
        EXPECT_EQ(0, WSPBind(7, reinterpret_cast<const sockaddr*>(caller), c.namelen, &error));

        BYTE passed[256] = {};
        EXPECT_EQ(c.isRewritten ? c.passedLength : c.namelen, m_next.lastAddressBytes(passed, sizeof(passed)));
        const auto* passedAddress = reinterpret_cast<const sockaddr_in*>(passed);
        EXPECT_EQ(c.isRewritten ? kVpnIp : INADDR_ANY, passedAddress->sin_addr.s_addr);
        EXPECT_EQ(htons(5000), passedAddress->sin_port);
        // Of an address that went down as it came, the next layer kept 16 bytes at most.
        const int cbFrom = c.isRewritten ? 8 : 0;
        const int cbTo = c.isRewritten ? c.passedLength : std::min(c.namelen, 16);
        EXPECT_EQ(0, std::memcmp(caller + cbFrom, passed + cbFrom, cbTo - cbFrom)) << "the rest as the caller's";
    }
    ::VirtualFree(pages, 0, MEM_RELEASE);
}

// The provider's own steps leave no trace in the thread's last error: the
// next layer finds the application's value, and the application finds the
// next layer's; where the call's result is the next layer's (a log is given),
// that result too, failure or not. Here every own step fails: the route
// server is gone (the pipe open fails with 2) and the forced bind finds the
// socket unbound and is refused.
TEST_F(ReplacedProceduresTest, LastErrorIsTheApplicationsThenTheNextLayers)
{
    m_server.Stop();
    m_winsock.SetPeer(24, kHostB);
    char data[4] = {};
    WSABUF buffer{sizeof(data), data};
    DWORD count = 0;
    DWORD flags = 0;
    int error = 0;
    sockaddr_in any = Ipv4Address(INADDR_ANY, 0);
    sockaddr_in to = Ipv4Address(kHostB, 53);
    Receive r;
    const struct
    {
        const char* name;
        std::function<int()> call;
        const char* log; // nullptr: a receive-from, completed at once as planned
    } cases[] = {
        {"bind", [&] { return WSPBind(24, reinterpret_cast<const sockaddr*>(&any), sizeof(any), &error); }, "WSPBind"},
        {"connect", [&] { return Connect(25, kHostA); }, "WSPBind WSPConnect"},
        {"send-to", [&] { return SendTo(26, &to); }, "WSPBind WSPSendTo"},
        {"send", [&] { return WSPSend(24, &buffer, 1, &count, 0, nullptr, nullptr, nullptr, &error); }, "WSPSend"},
        {"receive", [&] { return WSPRecv(24, &buffer, 1, &count, &flags, nullptr, nullptr, nullptr, &error); },
         "WSPRecv"},
        {"receive-from, blocking", [&] { return RecvFrom(47, r, nullptr); }, nullptr},
        {"receive-from with routine", [&] { return RecvFrom(47, r, &r.overlapped, CallerRoutine, &m_threadId); },
         nullptr},
        {"receive-from with routine, without our thread id",
         [&] { return RecvFrom(47, r, &r.overlapped, CallerRoutine); }, nullptr},
        {"event-based receive-from", [&] { return RecvFrom(47, r, &r.overlapped); }, nullptr},
        {"result query", [&] { return static_cast<int>(QueryResult(47, r)); }, nullptr},
        {"close", [&] { return WSPCloseSocket(47, &error); }, "WSPCloseSocket"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (bool isNextLeaving : {false, true})
        {
            SCOPED_TRACE(isNextLeaving ? "next layer sets its own" : "next layer leaves it");
            const int nextResult = isNextLeaving ? SOCKET_ERROR : 4321;
            m_next.reset(0, nextResult);
            Plan(RecvFromAtOnce, kSourceA);
            m_next.leaveLastError(isNextLeaving, 0x1234);
            ::SetLastError(0xDEADBEEF);
            const int result = c.call();
            const DWORD lastError = ::GetLastError();
            EXPECT_EQ(0xDEADBEEFu, m_next.lastErrorSeen());
            EXPECT_EQ(isNextLeaving ? 0x1234u : 0xDEADBEEFu, lastError);
            if (c.log != nullptr)
            {
                EXPECT_EQ(nextResult, result);
                EXPECT_EQ(c.log, Log());
            }
        }
    }
    // The completion routine finds the value its thread had at the wait.
    m_completion = {};
    ::SetLastError(0xFEEDF00D);
    RunQueuedCompletions();
    EXPECT_EQ(4, m_completion.calls) << "two cases with a routine, twice each";
    EXPECT_EQ(0xFEEDF00Du, m_completion.lastError);
}

// A route server that accepts and never answers costs a listed program one
// exchange: the calls after it go on at once, without asking, until the
// window ends; then the next call asks again, and an answer ends the rest.
TEST_F(SocketHooksTest, AnUnansweredRouteServerCostsOneExchangeNotOnePerCall)
{
    m_server.SetReply({RouteReplyKind::Never});
    FakeNow = 5000;
    SetRouteTickSource(FakeTick);
    const DWORD start = ::GetTickCount();
    EXPECT_EQ(0, Connect(100, Ipv4(192, 0, 2, 20)));
    const DWORD tenStart = ::GetTickCount();
    for (int i = 1; i <= 10; ++i)
    {
        EXPECT_EQ(0, Connect(static_cast<SOCKET>(100 + i), Ipv4(192, 0, 2, static_cast<BYTE>(20 + i))));
    }
    const DWORD end = ::GetTickCount();
    EXPECT_EQ(1u, m_server.RequestCount()) << "the ten after the first did not ask";
    EXPECT_GE(tenStart - start, kRouteExchangeDeadlineMs - kRouteCancelGraceMs - 100) << "the first waited";
    EXPECT_LT(end - tenStart, kRouteExchangeDeadlineMs) << "the ten together did not wait for an exchange";

    m_server.SetReply(RouteReplyPlan{});
    const struct { DWORD advanceMs; SOCKET s; size_t requests; } steps[] = {
        {kRouteServerBackoffMs - 1, 120, 1}, // still within the window
        {1, 121, 2},                         // over: asked again, and answered
        {0, 122, 3},                         // the answer ended the rest
    };
    for (const auto& step : steps)
    {
        FakeNow += step.advanceMs;
        EXPECT_EQ(0, Connect(step.s, step.s == 122 ? kHostB : kHostA));
        EXPECT_EQ(step.requests, m_server.RequestCount()) << "step " << step.s;
    }
    SetRouteTickSource(nullptr);
}

// Whatever the route server does, a connect returns the next layer's result
// with the thread's last error as the application left it.
TEST_F(SocketHooksTest, ConnectKeepsTheLastErrorWhateverTheRouteServerDoes)
{
    const struct { const char* name; RouteReplyPlan plan; } cases[] = {
        {"yes", {RouteReplyKind::Byte, 1}},
        {"no", {RouteReplyKind::Byte, 0}},
        {"silent", {RouteReplyKind::Never}},
        {"closes without a reply", {RouteReplyKind::Close}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        RouteBackoff.End();
        ForgetRoutes();
        m_server.SetReply(c.plan);
        m_server.ClearRequests();
        m_next.reset(0, 4321);
        ::SetLastError(0xDEADBEEF);
        EXPECT_EQ(4321, Connect(8, kHostA));
        EXPECT_EQ(0xDEADBEEFu, ::GetLastError());
        EXPECT_EQ(0xDEADBEEFu, m_next.lastErrorSeen());
        EXPECT_EQ(1u, m_server.RequestCount());
    }
}

// Threads that ask for a host whose exchange is under way wait for its
// answer instead of asking again: while a stuck server holds the first
// exchange, the others cost it no request and no deadline of their own.
TEST_F(SocketHooksTest, ThreadsThatAskForOneHostShareItsExchange)
{
    m_server.HoldReplies();
    std::atomic<int> prepared{0};
    std::atomic<int> started{0};
    const auto ask = [&] {
        ++started;
        prepared += PrepareRouteForHostNetwork(kHostA) ? 1 : 0;
    };
    std::vector<std::thread> threads;
    threads.emplace_back(ask);
    ASSERT_TRUE(m_server.WaitForRequests(1, 10000));
    for (int i = 0; i < 3; ++i)
    {
        threads.emplace_back(ask);
    }
    while (started < 4)
    {
        ::Sleep(10);
    }
    ::Sleep(200); // into their waits (a late one finds the answer cached: no request either)
    m_server.ReleaseReplies();
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(4, prepared.load());
    EXPECT_EQ(1u, m_server.RequestCount());
}

// What a listed program's calls on one socket lead to: the forced bind (a
// WSPBind before the call), the route requests, and whether the provider
// asked Winsock anything of its own (getsockname, bind, getpeername).
TEST_F(SocketHooksTest, ForcedBindAndRouteStepOfEachCall)
{
    char data[4] = {};
    WSABUF buffer{sizeof(data), data};
    DWORD count = 0;
    DWORD flags = 0;
    int error = 0;
    const auto connect = [&](SOCKET s, ULONG host) {
        EXPECT_EQ(0, Connect(s, host, 443));
        sockaddr_in passed{};
        m_next.lastAddressBytes(reinterpret_cast<BYTE*>(&passed), sizeof(passed));
        EXPECT_EQ(host, passed.sin_addr.s_addr) << "the connect goes down unchanged";
        EXPECT_EQ(htons(443), passed.sin_port);
    };
    // Without a host: a datagram socket the application connected.
    const auto sendTo = [&](SOCKET s, ULONG host) {
        const sockaddr_in to = Ipv4Address(host, 53);
        EXPECT_EQ(0, SendTo(s, host != 0 ? &to : nullptr));
    };
    const auto send = [&](SOCKET s) {
        EXPECT_EQ(0, WSPSend(s, &buffer, 1, &count, 0, nullptr, nullptr, nullptr, &error));
    };
    const auto recv = [&](SOCKET s) {
        EXPECT_EQ(0, WSPRecv(s, &buffer, 1, &count, &flags, nullptr, nullptr, nullptr, &error));
    };
    const struct
    {
        const char* name;
        int force;
        bool isBoundByTheApplication;
        ULONG peer; // 0: none
        std::function<void(SOCKET)> calls;
        const char* log;
        size_t requests;
        bool isWinsockLeftAlone;
    } cases[] = {
        {"connect binds an unbound socket, then the cache answers", 1, false, 0,
         [&](SOCKET s) { connect(s, kHostA); connect(s, kHostA); }, "WSPBind WSPConnect WSPConnect", 1, false},
        {"no forced bind for 127.0.0.1", 1, false, 0, [&](SOCKET s) { connect(s, Ipv4(127, 0, 0, 1)); }, "WSPConnect",
         0, true},
        {"other loopback hosts are bound, but no route is asked for", 1, false, 0,
         [&](SOCKET s) { connect(s, Ipv4(127, 0, 0, 2)); }, "WSPBind WSPConnect", 0, false},
        {"switch off: no bind, routes all the same", 0, false, 0,
         [&](SOCKET s) { connect(s, kHostA); sendTo(s, kHostB); }, "WSPConnect WSPSendTo", 2, true},
        {"the first send-to binds, once", 1, false, 0, [&](SOCKET s) { sendTo(s, kHostB); sendTo(s, kHostB); },
         "WSPBind WSPSendTo WSPSendTo", 1, false},
        {"send-to without destination", 1, false, 0, [&](SOCKET s) { sendTo(s, 0); }, "WSPSendTo", 0, true},
        {"an application-bound socket is never rebound", 1, true, 0,
         [&](SOCKET s) { connect(s, kHostA); sendTo(s, kHostA); }, "WSPConnect WSPSendTo", 1, false},
        {"send and receive route to the peer, asked once", 1, false, kHostB, [&](SOCKET s) { send(s); recv(s); },
         "WSPSend WSPRecv", 1, false},
        {"send without a peer asks nothing", 1, false, 0, send, "WSPSend", 0, false},
        // Last: the binding stays stopped.
        {"stopped binding forwards at once", 1, false, kHostA,
         [&](SOCKET s) { connect(s, kHostA); sendTo(s, kHostA); send(s); recv(s); },
         "WSPConnect WSPSendTo WSPSend WSPRecv", 0, true},
    };
    SOCKET s = 10;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ++s;
        if (&c == &cases[std::size(cases) - 1])
        {
            VpnBindStop();
        }
        ForceWSPBind = c.force;
        if (c.isBoundByTheApplication)
        {
            m_winsock.SetBound(s);
        }
        if (c.peer != 0)
        {
            m_winsock.SetPeer(s, c.peer);
        }
        m_winsock.calls = 0;
        m_next.reset(0, 0);
        ForgetRoutes();
        m_server.ClearRequests();
        c.calls(s);
        EXPECT_EQ(c.log, Log());
        EXPECT_EQ(c.requests, m_server.RequestCount());
        if (c.isWinsockLeftAlone)
        {
            EXPECT_EQ(0, m_winsock.calls) << "no Winsock calls of the provider's own";
        }
    }
}

// Without tracking, for every receive that is not overlapped, and for one
// that completed within the call, the route step follows only a receive that
// completed within the call.
TEST_F(RecvFromHooksTest, DirectPath)
{
    static const struct
    {
        const char* name;
        int asyncMode;
        bool isStarted, isOverlapped, withFrom;
        int outcome;
        std::vector<std::string> hosts;
        bool withRoutine = false;
    } cases[] = {
        {"switch on, blocking", 1, true, false, true, RecvFromAtOnce, {kSourceAText}},
        {"switch on, blocking without lpFrom", 1, true, false, false, RecvFromAtOnce, {}},
        {"switch off, overlapped completed at once", 0, true, true, true, RecvFromAtOnce, {kSourceAText}},
        {"switch off, overlapped pending", 0, true, true, true, RecvFromPending, {}},
        // No result query need come: routed at once, and nothing kept.
        {"switch on, event-based completed at once", 1, true, true, true, RecvFromAtOnce, {kSourceAText}},
        {"switch off, refused", 0, true, false, true, RecvFromRefused, {}},
        // Winsock takes this for a plain blocking receive and ignores the routine.
        {"switch on, routine without overlapped structure", 1, true, false, true, RecvFromAtOnce, {kSourceAText},
         true},
        {"binding stopped", 1, false, false, true, RecvFromAtOnce, {}}, // last: the binding stays stopped
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        UseAsyncMode = c.asyncMode;
        if (!c.isStarted)
        {
            VpnBindStop();
        }
        ForgetRoutes();
        m_server.ClearRequests();
        m_next.reset(0, 0);
        Plan(c.outcome, kSourceA, WSAENETDOWN);
        Receive r;
        LPWSAOVERLAPPED overlapped = c.isOverlapped ? &r.overlapped : nullptr;

        const LPWSAOVERLAPPED_COMPLETION_ROUTINE routine = c.withRoutine ? CallerRoutine : nullptr;
        const int result = RecvFrom(30, r, overlapped, routine, c.withRoutine ? &m_threadId : nullptr, c.withFrom);
        EXPECT_EQ(c.outcome == RecvFromAtOnce ? 0 : SOCKET_ERROR, result);
        RecordedRecvFrom seen = LastRecvFrom();
        EXPECT_EQ(overlapped, seen.lpOverlapped) << "the caller's own structures go down";
        EXPECT_EQ(routine, seen.lpCompletionRoutine);
        EXPECT_EQ(c.withFrom ? reinterpret_cast<sockaddr*>(&r.from) : nullptr, seen.lpFrom);
        EXPECT_EQ(c.hosts, RequestedHosts());

        // A late completion leaves no trace either.
        if (m_next.completeRecvFrom(0))
        {
            EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(r.event.Get(), 0));
            EXPECT_TRUE(QueryResult(30, r));
            EXPECT_EQ(c.hosts, RequestedHosts());
        }
        EXPECT_EQ(0u, PendingEntries());
    }
}

// The caller's routine runs once, at its thread's alertable wait, after the
// route step and with the caller's own structure filled in. Until then the
// structure says pending, and so does a result query that does not wait. A
// caller without a thread id (Winsock always passes one) gets the current
// thread opened for the request and closed after its routine. A receive
// that completed within the call was routed within it, whatever the server
// answered, and its routine is queued all the same.
TEST_F(RecvFromHooksTest, CompletionRoutineRunsOnceAfterTheRouteStep)
{
    static const struct
    {
        const char* name;
        int outcome;
        DWORD error, cbTransferred;
        bool withThreadId;
        BYTE reply;
    } cases[] = {
        {"received", RecvFromPending, 0, 42, true, 1},
        {"aborted", RecvFromPending, WSA_OPERATION_ABORTED, 0, true, 1},
        {"received, without a thread id", RecvFromPending, 0, 42, false, 1},
        {"completed within the call", RecvFromAtOnce, 0, 42, true, 1},
        {"completed within the call, route refused", RecvFromAtOnce, 0, 42, true, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const bool isAtOnce = c.outcome == RecvFromAtOnce;
        m_server.SetReply({RouteReplyKind::Byte, c.reply});
        ForgetRoutes();
        m_server.ClearRequests();
        m_completion = {};
        Plan(c.outcome, kSourceB);
        Receive r;
        r.from.ss_family = AF_INET; // what the application left there before an abort
        r.overlapped.Offset = 0x1111;
        r.overlapped.OffsetHigh = 0x2222;
        r.overlapped.Internal = 0xdeadbeef;
        const int opensBefore = m_winsock.opens;

        EXPECT_EQ(isAtOnce ? 0 : SOCKET_ERROR,
                  RecvFrom(31, r, &r.overlapped, CallerRoutine, c.withThreadId ? &m_threadId : nullptr));
        RecordedRecvFrom seen = LastRecvFrom();
        EXPECT_NE(&r.overlapped, seen.lpOverlapped) << "the provider's own structure goes down";
        EXPECT_EQ(0x1111u, seen.Offset);
        EXPECT_EQ(0x2222u, seen.OffsetHigh);
        EXPECT_NE(reinterpret_cast<LPWSAOVERLAPPED_COMPLETION_ROUTINE>(CallerRoutine), seen.lpCompletionRoutine);
        EXPECT_EQ(reinterpret_cast<sockaddr*>(&r.from), seen.lpFrom);
        ASSERT_NE(nullptr, seen.lpThreadId);
        if (c.withThreadId)
        {
            EXPECT_EQ(&m_threadId, seen.lpThreadId) << "the caller's thread id goes down";
        }
        else
        {
            EXPECT_EQ(opensBefore + 1, m_winsock.opens);
            EXPECT_EQ(m_winsock.lastOpened, seen.lpThreadId->ThreadHandle);
        }
        EXPECT_EQ(0u, PendingEntries()) << "requests with a routine are not in the table";
        if (isAtOnce)
        {
            EXPECT_EQ(std::vector<std::string>{kSourceBText}, RequestedHosts());
            EXPECT_EQ(0u, r.overlapped.Internal);
            EXPECT_EQ(42u, r.overlapped.InternalHigh);
            EXPECT_EQ(m_liveBefore + 1, GetLiveRecvFromContextCount()) << "the record waits for its completion";
        }
        else
        {
            EXPECT_EQ(WSA_IO_PENDING, r.error);
            EXPECT_FALSE(HasOverlappedIoCompleted(&r.overlapped));
            EXPECT_FALSE(QueryResult(31, r));
            EXPECT_EQ(WSA_IO_INCOMPLETE, r.error);
            ASSERT_TRUE(m_next.completeRecvFrom(c.error));
            EXPECT_EQ(0, m_completion.calls) << "only at an alertable wait";
            EXPECT_FALSE(HasOverlappedIoCompleted(&r.overlapped)) << "done only when the caller's routine is due";
        }
        RunQueuedCompletions();
        EXPECT_EQ(1, m_completion.calls);
        EXPECT_EQ(&r.overlapped, m_completion.lpOverlapped);
        EXPECT_EQ(c.error, m_completion.error);
        EXPECT_EQ(c.cbTransferred, m_completion.cbTransferred);
        EXPECT_EQ(c.error, m_completion.fields.Internal);
        EXPECT_EQ(c.cbTransferred, m_completion.fields.InternalHigh);
        EXPECT_EQ(0x1111u, m_completion.fields.Offset);
        EXPECT_EQ(0x2222u, m_completion.fields.OffsetHigh);
        EXPECT_EQ(r.event.Get(), r.overlapped.hEvent);
        EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(r.event.Get(), 0));
        if (c.error == 0)
        {
            EXPECT_EQ(1u, m_completion.routeRequestsBefore) << "the route step comes first";
            EXPECT_EQ(std::vector<std::string>{kSourceBText}, RequestedHosts());
        }
        EXPECT_EQ(m_winsock.opens, m_winsock.closes) << "a thread opened for the request is closed after it";
        EXPECT_EQ(m_winsock.lastOpened, m_winsock.lastClosed);
    }
    EXPECT_EQ(1, m_winsock.opens);
}

// Only a whole IPv4 source is a host to route, whether the receive completes
// at once or through the completion routine: the bytes of another family
// where sin_addr would lie are no address (here the flow label of an IPv6
// source), and the bytes behind a caller's source buffer that is shorter
// than the address field belong to someone else and are never read.
TEST_F(RecvFromHooksTest, SourcesThatHoldNoIpv4HostAreNeverRouted)
{
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_flowinfo = kSourceB;
    const sockaddr_in v4 = Ipv4Address(kSourceB, 5353);
    const struct
    {
        const char* name;
        const void* source;
        int cbSource;
        int cbFrom; // of the caller's buffer
    } cases[] = {
        {"IPv6 source", &v6, sizeof(v6), sizeof(sockaddr_storage)},
        {"source buffer of four bytes", &v4, 4, 4},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (bool withRoutine : {false, true})
        {
            SCOPED_TRACE(withRoutine ? "completion routine" : "blocking");
            ForgetRoutes();
            m_server.ClearRequests();
            Receive r;
            *reinterpret_cast<sockaddr_in*>(&r.from) = Ipv4Address(kSourceA, 5353); // behind a short buffer
            r.cbFrom = c.cbFrom;
            m_next.planRecvFrom(RecvFromPending, 0, static_cast<const BYTE*>(c.source), c.cbSource, 42);
            m_completion = {};
            // Blocking, it completes within the call whatever the plan.
            const int result =
                withRoutine ? RecvFrom(34, r, &r.overlapped, CallerRoutine, &m_threadId) : RecvFrom(34, r, nullptr);
            ASSERT_EQ(withRoutine ? SOCKET_ERROR : 0, result);
            ASSERT_EQ(withRoutine, m_next.completeRecvFrom(0) != FALSE);
            RunQueuedCompletions();
            EXPECT_EQ(withRoutine ? 1 : 0, m_completion.calls);
            EXPECT_EQ(c.cbSource, r.cbFrom);
            EXPECT_EQ(std::vector<std::string>{}, RequestedHosts());
        }
    }
}

// Refused at once, the request never completes: its record and the thread
// opened for it are released within the call. On NT a warning status still
// queues the completion of a request that the next layer refused at once:
// that record must wait for it.
TEST_F(RecvFromHooksTest, RefusedRequestLeavesNothingBehindButAWarnedOneWaits)
{
    const struct { const char* name; int outcome, error; LPWSATHREADID threadId; } cases[] = {
        {"network down, caller's thread", RecvFromRefused, WSAENETDOWN, &m_threadId},
        {"network down, opened thread", RecvFromRefused, WSAENETDOWN, nullptr},
        {"datagram cut to the buffer", RecvFromWarnedAndQueued, WSAEMSGSIZE, &m_threadId},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const bool isQueued = c.outcome == RecvFromWarnedAndQueued;
        m_next.reset(0, 0);
        m_completion = {};
        Plan(c.outcome, kSourceA, c.error);
        Receive r;
        EXPECT_EQ(SOCKET_ERROR, RecvFrom(35, r, &r.overlapped, CallerRoutine, c.threadId));
        EXPECT_EQ(c.error, r.error);
        EXPECT_EQ("WSPRecvFrom", Log());
        EXPECT_EQ(m_liveBefore + (isQueued ? 1 : 0), GetLiveRecvFromContextCount());
        EXPECT_EQ(m_winsock.opens, m_winsock.closes);
        RunQueuedCompletions();
        EXPECT_EQ(isQueued ? 1 : 0, m_completion.calls);
        if (isQueued)
        {
            EXPECT_EQ(&r.overlapped, m_completion.lpOverlapped);
            EXPECT_EQ(static_cast<DWORD>(c.error), m_completion.error);
        }
    }
    EXPECT_EQ(1, m_winsock.opens);
    EXPECT_EQ(0u, m_server.RequestCount());
}

// Requests the provider cannot track are refused before they reach the next
// layer, and the application's memory is only ever read through a guard.
TEST_F(RecvFromHooksTest, UntrackableRequestsAreRefusedWithoutForwarding)
{
    void* reserved = ::VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(nullptr, reserved);
    void* freed = ::VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(nullptr, freed);
    ASSERT_TRUE(::VirtualFree(freed, 0, MEM_RELEASE));

    const RecvFromContextAllocator noMemory = [](size_t) noexcept -> void* { return nullptr; };
    Receive r;
    const struct
    {
        const char* name;
        LPWSAOVERLAPPED overlapped;
        bool failAllocation;
        int openError;
        LPWSATHREADID threadId;
        int error;
    } cases[] = {
        {"no memory for the record", &r.overlapped, true, 0, &m_threadId, WSAENOBUFS},
        {"overlapped structure in reserved memory", static_cast<LPWSAOVERLAPPED>(reserved), false, 0, &m_threadId,
         WSAEFAULT},
        {"overlapped structure in freed memory", static_cast<LPWSAOVERLAPPED>(freed), false, 0, nullptr, WSAEFAULT},
        {"thread cannot be opened", &r.overlapped, false, WSAEMFILE, nullptr, WSAEMFILE},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_next.reset(0, 0);
        SetRecvFromContextAllocator(c.failAllocation ? noMemory : nullptr);
        m_winsock.openError = c.openError;
        r.error = 0;
        EXPECT_EQ(SOCKET_ERROR, RecvFrom(35, r, c.overlapped, CallerRoutine, c.threadId));
        EXPECT_EQ(c.error, r.error);
        EXPECT_EQ("", Log());
    }
    EXPECT_EQ(1, m_winsock.openAttempts) << "a thread is opened only for a readable request";
    EXPECT_EQ(0, m_winsock.opens);
    ::VirtualFree(reserved, 0, MEM_RELEASE);
}

// Event-based receives are remembered per socket; the first successful
// result query routes a readable IPv4 source and consumes the entry, routed
// or not, while a query that finds the receive still pending leaves it.
TEST_F(RecvFromHooksTest, ResultQueryRoutesOnlyAReadableIpv4Source)
{
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    sockaddr_in foreign = Ipv4Address(kSourceA, 5353);
    foreign.sin_family = AF_INET6;
    sockaddr_in v4 = Ipv4Address(kSourceA, 5353);
    const struct
    {
        const char* name;
        const void* source;
        int cbSource;
        bool withFrom, unmapLength;
        size_t requests;
    } cases[] = {
        {"IPv4", &v4, sizeof(v4), true, false, 1},
        {"IPv6-sized source", &v6, sizeof(v6), true, false, 0},
        {"16 bytes of another family", &foreign, sizeof(foreign), true, false, 0},
        {"no lpFrom", &v4, sizeof(v4), false, false, 0},
        {"length gone by the time of the query", &v4, sizeof(v4), true, true, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ForgetRoutes();
        m_server.ClearRequests();
        m_next.planRecvFrom(RecvFromPending, 0, static_cast<const BYTE*>(c.source), c.cbSource, 7);
        Receive r;
        r.cbFrom = sizeof(r.from);
        void* page = nullptr;
        if (c.unmapLength)
        {
            page = ::VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
            ASSERT_NE(nullptr, page);
            r.lpFromlen = static_cast<LPINT>(page);
            *r.lpFromlen = sizeof(r.from);
        }
        ASSERT_EQ(SOCKET_ERROR, RecvFrom(37, r, &r.overlapped, nullptr, nullptr, c.withFrom));
        EXPECT_EQ(WSA_IO_PENDING, r.error);
        EXPECT_EQ(&r.overlapped, LastRecvFrom().lpOverlapped);
        EXPECT_FALSE(QueryResult(37, r)) << "still pending";
        EXPECT_EQ(WSA_IO_INCOMPLETE, r.error);
        EXPECT_EQ(1u, PendingEntries()) << "a failed query leaves the entry";
        ASSERT_TRUE(m_next.completeRecvFrom(0));
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(r.event.Get(), 0));
        if (page != nullptr)
        {
            ASSERT_TRUE(::VirtualFree(page, 0, MEM_RELEASE));
        }
        EXPECT_TRUE(QueryResult(37, r));
        EXPECT_EQ(c.requests, m_server.RequestCount());
        EXPECT_EQ(0u, PendingEntries()) << "consumed whether or not it was routed";
        ForgetRoutes();
        EXPECT_TRUE(QueryResult(37, r));
        EXPECT_EQ(c.requests, m_server.RequestCount()) << "a second query finds no entry";
    }
}

// A UDP server keeps several receives outstanding on one socket: each result
// query routes the source of its own receive.
TEST_F(RecvFromHooksTest, EachReceiveOnASocketRoutesItsOwnSource)
{
    Receive first;
    Receive second;
    ASSERT_EQ(SOCKET_ERROR, RecvFrom(38, first, &first.overlapped));
    ASSERT_EQ(SOCKET_ERROR, RecvFrom(38, second, &second.overlapped));
    EXPECT_EQ(2u, PendingEntries());
    ASSERT_TRUE(m_next.completeRecvFrom(0)); // writes 203.0.113.5 into the first's buffer
    Plan(RecvFromPending, kSourceB);
    ASSERT_TRUE(m_next.completeRecvFrom(0)); // and 192.0.2.77 into the second's

    EXPECT_TRUE(QueryResult(38, second));
    EXPECT_TRUE(QueryResult(38, first));
    EXPECT_EQ((std::vector<std::string>{kSourceBText, kSourceAText}), RequestedHosts());
    EXPECT_EQ(0u, PendingEntries());
}

TEST_F(RecvFromHooksTest, CloseRemovesThePendingEntry)
{
    Receive r;
    ASSERT_EQ(SOCKET_ERROR, RecvFrom(39, r, &r.overlapped));
    Receive other;
    ASSERT_EQ(SOCKET_ERROR, RecvFrom(40, other, &other.overlapped));
    Receive second;
    ASSERT_EQ(SOCKET_ERROR, RecvFrom(39, second, &second.overlapped));
    EXPECT_EQ(3u, PendingEntries());
    int error = 0;
    EXPECT_EQ(0, WSPCloseSocket(39, &error));
    EXPECT_EQ("WSPRecvFrom WSPRecvFrom WSPRecvFrom WSPCloseSocket", Log());
    EXPECT_EQ(1u, PendingEntries()) << "only the closed socket's entries go";

    // A result that still arrives for the closed socket routes nothing.
    ASSERT_TRUE(m_next.completeRecvFrom(0));
    EXPECT_TRUE(QueryResult(39, r));
    EXPECT_EQ(0u, m_server.RequestCount());

    // With the switch off, close leaves the table alone.
    UseAsyncMode = 0;
    EXPECT_EQ(0, WSPCloseSocket(40, &error));
    EXPECT_EQ(1u, PendingEntries());
}

// A program whose receives complete through a completion port never queries
// their results, and may give each receive a structure of its own: the
// table keeps the latest receives and never grows past its capacity.
TEST_F(RecvFromHooksTest, ReceivesThatAreNeverQueriedDoNotGrowTheTable)
{
    // Refreshing an entry makes it the youngest; a close frees its places.
    PendingRecvFromMap table(3);
    WSAOVERLAPPED o[4]{};
    for (LPWSAOVERLAPPED lpOverlapped : {&o[0], &o[1], &o[2], &o[0]})
    {
        ASSERT_TRUE(table.Set({48, lpOverlapped, nullptr, nullptr}));
    }
    ASSERT_TRUE(table.Set({49, &o[3], nullptr, nullptr}));
    PendingRecvFrom taken{};
    EXPECT_FALSE(table.Take(48, &o[1], &taken)) << "the one set longest ago went";
    table.Remove(48);
    ASSERT_TRUE(table.Set({50, &o[0], nullptr, nullptr}));
    ASSERT_TRUE(table.Set({50, &o[1], nullptr, nullptr}));
    ASSERT_TRUE(table.Set({50, &o[2], nullptr, nullptr}));
    EXPECT_EQ(3u, table.Size());
    EXPECT_FALSE(table.Take(49, &o[3], &taken)) << "the oldest of those left went";
    EXPECT_TRUE(table.Take(50, &o[0], &taken));

    // The process's own table, through the replaced procedure.
    const size_t capacity = PendingRecvFromMap::kDefaultCapacity;
    // Pending, and left to a port: nothing the provider sees completes them.
    Plan(RecvFromRefused, kSourceA, WSA_IO_PENDING);
    std::vector<Receive> receives(capacity + 10);
    for (Receive& r : receives)
    {
        ASSERT_EQ(SOCKET_ERROR, RecvFrom(47, r, &r.overlapped));
    }
    EXPECT_EQ(capacity, PendingEntries());
    auto guard = PendingRecvFromLock.Lock();
    EXPECT_FALSE(PendingRecvFromTable.Take(47, &receives.front().overlapped, &taken)) << "the oldest made room";
    EXPECT_TRUE(PendingRecvFromTable.Take(47, &receives.back().overlapped, &taken));
}

// A lock that could not be created at load leaves event-based receives
// untracked: everything is forwarded, nothing crashes.
TEST_F(RecvFromHooksTest, WithoutTheLockEverythingPassesThrough)
{
    PendingRecvFromLock.Delete();
    Receive r;
    EXPECT_EQ(SOCKET_ERROR, RecvFrom(41, r, &r.overlapped));
    ASSERT_TRUE(m_next.completeRecvFrom(0));
    EXPECT_TRUE(QueryResult(41, r));
    int error = 0;
    EXPECT_EQ(0, WSPCloseSocket(41, &error));
    EXPECT_EQ("WSPRecvFrom WSPGetOverlappedResult WSPCloseSocket", Log());
    EXPECT_EQ(0u, m_server.RequestCount());
    EXPECT_EQ(0u, PendingRecvFromTable.Size());
}

// A result query's route exchange does not hold up other threads: their
// receive-froms and closes return while the route server still holds its
// reply (until the exchange's deadline).
TEST_F(RecvFromHooksTest, ResultQueryRoutesWithoutHoldingTheTable)
{
    Receive r;
    ASSERT_EQ(SOCKET_ERROR, RecvFrom(44, r, &r.overlapped));
    ASSERT_TRUE(m_next.completeRecvFrom(0));
    m_server.HoldReplies();
    std::atomic<bool> isQueryDone{false};
    std::thread query([&] {
        EXPECT_TRUE(QueryResult(44, r));
        isQueryDone = true;
    });
    ASSERT_TRUE(m_server.WaitForRequests(1, 5000));

    int error = 0;
    EXPECT_EQ(0, WSPCloseSocket(45, &error));
    Receive other;
    EXPECT_EQ(SOCKET_ERROR, RecvFrom(46, other, &other.overlapped));
    EXPECT_FALSE(isQueryDone) << "waited for the other thread's route exchange";
    m_server.ReleaseReplies();
    query.join();
    ASSERT_TRUE(m_next.completeRecvFrom(0));
}

TEST(ReadCallerMemory, ReadsOnlyWhatIsMapped)
{
    BYTE* pages = static_cast<BYTE*>(::VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(nullptr, pages);
    ASSERT_NE(nullptr, ::VirtualAlloc(pages, 4096, MEM_COMMIT, PAGE_READWRITE));
    std::memset(pages, 0x5A, 4096);
    BYTE* guarded = static_cast<BYTE*>(::VirtualAlloc(pages + 8192, 4096, MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD));
    ASSERT_NE(nullptr, guarded);

    BYTE copy[16] = {};
    EXPECT_TRUE(ReadCallerMemory(copy, pages + 4096 - sizeof(copy), sizeof(copy)));
    EXPECT_EQ(0x5A, copy[15]);
    EXPECT_FALSE(ReadCallerMemory(copy, pages + 4096 - 8, sizeof(copy))) << "runs into a reserved page";
    EXPECT_FALSE(ReadCallerMemory(copy, pages + 4096, sizeof(copy)));
    EXPECT_FALSE(ReadCallerMemory(copy, guarded, sizeof(copy)));
    EXPECT_FALSE(ReadCallerMemory(copy, nullptr, sizeof(copy)));
    ::VirtualFree(pages, 0, MEM_RELEASE);
}

} // namespace
