// The replaced procedures under load: many threads calling every procedure
// while the route server flaps leave no call hanging or waiting for more
// than one route exchange, and no record and no handle behind. The next
// layer is the recording provider, which never touches the network; routes
// are asked for on the local route pipe only.
#include "bind/core/route_pipe.h"
#include "bind/core/wsp_startup.h"
#include "bind/core/recvfrom_tracking.h"
#include "bind/core/socket_hooks.h"
#include "bind/core/tests/fake_winsock.h"
#include "bind/core/tests/provider_test_state.h"
#include "bind/core/tests/recording_provider.h"
#include "common/win32_handle.h"
#include "tests/support/route_test.h"
#include "tests/support/test_support.h"
#include "standins/vpnclient/route_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <vector>

namespace
{

const ULONG kVpnIp = Ipv4(127, 10, 0, 2);
constexpr int kNextLayerResult = 0;
constexpr int kThreads = 8;
constexpr int kSocketsPerThread = 50;

// Documentation-range hosts: they only travel as bytes on the local pipe.
ULONG Host(unsigned n)
{
    return Ipv4(198, 51, 100, static_cast<BYTE>(1 + n % 200));
}

class ProviderSoak : public testing::Test
{
protected:
    void SetUp() override
    {
        HMODULE next = ::LoadLibraryW((GetTestBinFolder() + L"recording_provider.dll").c_str());
        ASSERT_TRUE(m_next.Find(next));
        // Every receive completes within the call, from one source.
        m_next.reset(0, 0);
        const sockaddr_in source = Ipv4Address(Host(0), 53);
        m_next.planRecvFrom(RecvFromAtOnce, 0, reinterpret_cast<const BYTE*>(&source), sizeof(source), 8);
        WSPDATA data{};
        WSAPROTOCOL_INFOW info{};
        ASSERT_EQ(0, m_next.startup(MAKEWORD(2, 2), &data, &info, WSPUPCALLTABLE{}, &NextProcTable));
        // The sockets of the soak: every one has a peer, and every second one
        // is bound already.
        for (SOCKET s = 8; s < 8 + 2 * kThreads * kSocketsPerThread * 4; s += 4)
        {
            m_winsock.SetPeer(s, Host(static_cast<unsigned>(s) / 4 + 1));
            if ((s & 4) != 0)
            {
                m_winsock.SetBound(s);
            }
        }
        ForceWSPBind = 1;
        UseAsyncMode = 1;
        ASSERT_NO_FATAL_FAILURE(StartBindingBeforeThisProcess(kVpnIp));
        ASSERT_TRUE(RouteCacheLock.Initialize() && PendingRecvFromLock.Initialize());
        ForgetRoutes();
    }

    void TearDown() override
    {
        StopBindingAndForgetThisProcess();
        ForceWSPBind = 0;
        UseAsyncMode = 0;
        NextProcTable = {};
        ForgetRoutes();
    }

    FakeWinsock m_winsock{kVpnIp};
    RecordingProvider m_next;
};

struct SoakFigures
{
    std::atomic<long> calls{0};
    std::atomic<DWORD> longestMs{0};
    std::atomic<long> failures{0};
    std::atomic<long> slowCalls{0}; // longer than a second: they waited for the server
};

// Runs one call, timed; it fails unless it returns what the next layer did.
template <typename Call>
void RunTimed(SoakFigures& figures, int expected, Call call)
{
    const DWORD start = ::GetTickCount();
    if (call() != expected)
    {
        ++figures.failures;
    }
    const DWORD elapsed = ::GetTickCount() - start;
    ++figures.calls;
    if (elapsed > 1000)
    {
        ++figures.slowCalls;
    }
    DWORD longest = figures.longestMs.load();
    while (elapsed > longest && !figures.longestMs.compare_exchange_weak(longest, elapsed))
    {
    }
}

void CALLBACK SoakRoutine(DWORD, DWORD, LPWSAOVERLAPPED, DWORD)
{
}

struct SoakWorker
{
    int index;
    DWORD endAt;
    SoakFigures* figures;
};

// One thread's share: 50 sockets, each connected, sent to, read from in
// every way and closed, round after round, until the time is up.
DWORD WINAPI SoakThread(void* parameter)
{
    const SoakWorker& worker = *static_cast<const SoakWorker*>(parameter);
    SoakFigures& figures = *worker.figures;
    WSATHREADID threadId{};
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &threadId.ThreadHandle, 0,
                      FALSE, DUPLICATE_SAME_ACCESS);
    UniqueObject event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    char data[16] = {};
    WSABUF buffer = {sizeof(data), data};
    for (unsigned round = 0; static_cast<LONG>(::GetTickCount() - worker.endAt) < 0; ++round)
    {
        for (int i = 0; i < kSocketsPerThread && static_cast<LONG>(::GetTickCount() - worker.endAt) < 0; ++i)
        {
            const SOCKET s = static_cast<SOCKET>((worker.index * kSocketsPerThread + i) * 4 + 8 + (round & 1) * 4);
            const sockaddr_in to = Ipv4Address(Host(static_cast<unsigned>(s) / 4 + round), 443);
            const auto* peer = reinterpret_cast<const sockaddr*>(&to);
            DWORD cb = 0;
            DWORD flags = 0;
            int error = 0;
            RunTimed(figures, kNextLayerResult,
                     [&] { return WSPConnect(s, peer, sizeof(to), nullptr, nullptr, nullptr, nullptr, &error); });
            RunTimed(figures, kNextLayerResult, [&] {
                return WSPSendTo(s, &buffer, 1, &cb, 0, peer, sizeof(to), nullptr, nullptr, nullptr, &error);
            });
            RunTimed(figures, kNextLayerResult,
                     [&] { return WSPSend(s, &buffer, 1, &cb, 0, nullptr, nullptr, nullptr, &error); });
            RunTimed(figures, kNextLayerResult,
                     [&] { return WSPRecv(s, &buffer, 1, &cb, &flags, nullptr, nullptr, nullptr, &error); });

            sockaddr_in from{};
            int fromlen = sizeof(from);
            auto* lpFrom = reinterpret_cast<sockaddr*>(&from);
            WSAOVERLAPPED overlapped{};
            switch ((round + i) % 3)
            {
            case 0: // blocking
                RunTimed(figures, 0, [&] {
                    return WSPRecvFrom(s, &buffer, 1, &cb, &flags, lpFrom, &fromlen, nullptr, nullptr, nullptr, &error);
                });
                break;
            case 1: // completion routine, with and without the caller's thread id
                RunTimed(figures, 0, [&] {
                    return WSPRecvFrom(s, &buffer, 1, nullptr, &flags, lpFrom, &fromlen, &overlapped, SoakRoutine,
                                       (i & 1) != 0 ? &threadId : nullptr, &error);
                });
                RunQueuedCompletions();
                break;
            default: // event and result query
                overlapped.hEvent = event.Get();
                RunTimed(figures, 0, [&] {
                    return WSPRecvFrom(s, &buffer, 1, nullptr, &flags, lpFrom, &fromlen, &overlapped, nullptr, nullptr,
                                       &error);
                });
                RunTimed(figures, TRUE,
                         [&] { return WSPGetOverlappedResult(s, &overlapped, &cb, FALSE, &flags, &error); });
                ::ResetEvent(event.Get());
                break;
            }
            RunTimed(figures, kNextLayerResult, [&] { return WSPCloseSocket(s, &error); });
        }
    }
    RunQueuedCompletions();
    ::CloseHandle(threadId.ThreadHandle);
    return 0;
}

// Switches the route server through its moods until told to stop.
struct Flapper
{
    std::atomic<bool> isDone{false};
    std::atomic<long> changes{0};

    static DWORD WINAPI Run(void* parameter)
    {
        auto& self = *static_cast<Flapper*>(parameter);
        RouteServer server;
        const RouteReplyPlan yes{}, no{RouteReplyKind::Byte, 0}, silent{RouteReplyKind::Never};
        const RouteReplyPlan* plans[] = {&yes, &no, &silent, nullptr};
        for (int step = 0; !self.isDone; ++step, ++self.changes)
        {
            const RouteReplyPlan* plan = plans[step % 4];
            if (plan == nullptr)
            {
                server.Stop();
            }
            else if (step % 4 == 0)
            {
                (void)server.Start(kRoutePipeName, 4, *plan);
            }
            else
            {
                server.SetReply(*plan);
            }
            const int ticks = plan == &silent ? 40 : 7;
            for (int tick = 0; tick < ticks && !self.isDone; ++tick)
            {
                ::Sleep(100);
            }
        }
        server.Stop();
        return 0;
    }
};

TEST_F(ProviderSoak, WhileTheRouteServerFlaps)
{
    wchar_t text[16] = L"";
    const DWORD cch = ::GetEnvironmentVariableW(L"NORVEX_SOAK_SECONDS", text, 16);
    const long value = cch > 0 && cch < 16 ? std::wcstol(text, nullptr, 10) : 0;
    const DWORD seconds = value > 0 ? static_cast<DWORD>(value) : 60;
    // The cache's clock runs 2000 times faster in the soak: an entry goes stale
    // after 60 ms, so the threads keep asking the flapping server.
    SetRouteTickSource([]() noexcept { return ::GetTickCount() * 2000; });
    const LONG recordsBefore = GetLiveRecvFromContextCount();
    ASSERT_TRUE(IsHandleCountWorking());
    const DWORD handlesBefore = CountOwnHandles();
    SoakFigures figures;
    const DWORD endAt = ::GetTickCount() + seconds * 1000;

    // yes, no, silent, absent, again and again: 700 ms each, but 4 s of
    // silence, longer than a route exchange may take. Win32 threads only:
    // the C++ library's threads keep an event and a handle of their own
    // after their first use, which the handle count would take for a leak.
    Flapper flapper;
    UniqueObject flapperThread(::CreateThread(nullptr, 0, Flapper::Run, &flapper, 0, nullptr));
    ASSERT_TRUE(flapperThread);

    std::vector<SoakWorker> workers(kThreads);
    std::vector<HANDLE> threads;
    for (int i = 0; i < kThreads; ++i)
    {
        workers[i] = {i, endAt, &figures};
        HANDLE thread = ::CreateThread(nullptr, 0, SoakThread, &workers[i], 0, nullptr);
        ASSERT_NE(nullptr, thread);
        threads.push_back(thread);
    }
    // Every call returns: the workers end by themselves once the time is up.
    const DWORD waited = ::WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE,
                                                  (seconds + 60) * 1000);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), waited) << "a call did not return";
    for (HANDLE thread : threads)
    {
        ::CloseHandle(thread);
    }
    flapper.isDone = true;
    ::WaitForSingleObject(flapperThread.Get(), INFINITE);
    flapperThread.Reset();
    SetRouteTickSource(nullptr);

    size_t pendingEntries = 0;
    {
        auto guard = PendingRecvFromLock.Lock();
        pendingEntries = PendingRecvFromTable.Size();
    }
    const DWORD handlesAfter = CountOwnHandles();
    std::printf("soak: %lu s, 8 threads x 50 sockets, %ld calls (%ld waited over 1 s for the server), longest %lu ms, "
                "%ld server changes; records left %ld, table entries %u, handles %lu before and %lu after\n",
                seconds, figures.calls.load(), figures.slowCalls.load(), figures.longestMs.load(),
                flapper.changes.load(), GetLiveRecvFromContextCount() - recordsBefore,
                static_cast<unsigned>(pendingEntries), handlesBefore, handlesAfter);
    EXPECT_EQ(0, figures.failures.load()) << "every call returned the next layer's result";
    EXPECT_GT(figures.calls.load(), 0);
    EXPECT_GT(figures.slowCalls.load(), 0) << "the silent server was met";
    // A call waits for one route exchange at most, which ends by its
    // deadline; twice that leaves room for the machine's load and still
    // shows a call that waited for a second exchange.
    EXPECT_LT(figures.longestMs.load(), 2 * kRouteExchangeDeadlineMs);
    EXPECT_EQ(recordsBefore, GetLiveRecvFromContextCount());
    EXPECT_EQ(0u, pendingEntries);
    EXPECT_EQ(handlesBefore, handlesAfter);
}

} // namespace
