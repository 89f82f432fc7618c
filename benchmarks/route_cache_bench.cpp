// Prints what route preparation costs, in one run:
//   - a call of an empty function through a pointer (the floor),
//   - PrepareRouteForHostNetwork on a cache hit, alone and with 1, 2 and 8
//     threads sharing the calls for the same host,
//   - a miss with an in-process route server answering yes (one pipe
//     exchange), and SendRouteRequestToRouteServer alone,
//   - WSPSend and WSPConnect of an intercepted process against the same
//     calls passed through, with the next layer doing real loopback I/O
//     (loopback peers need no route: this is the hooks' own cost, the
//     peer lookup included; a cache hit as above comes on top for others),
//   - WSPRecvFrom of an intercepted process against the same receive passed
//     through, on real loopback datagrams: blocking, overlapped with an event
//     and a result query, and overlapped with a completion routine,
//   - the provider's WSASendMsg and ConnectEx against the next layer's own,
//     on loopback, and another ioctl through WSPIoctl against it passed on.
// Runs against the real pipe name: start it while no other route server runs.
#include "bind/control/control_block.h"
#include "bind/process/provider_state.h"
#include "bind/core/caller_memory.h"
#include "bind/core/extension_functions.h"
#include "bind/core/wsp_startup.h"
#include "bind/core/recvfrom_tracking.h"
#include "bind/core/socket_hooks.h"
#include "bind/core/route_pipe.h"
#include "bind/core/route_cache.h"
#include "bind/core/decision_record.h"
#include "tests/support/route_test.h"
#include "standins/vpnclient/route_server.h"

#include <mswsock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// The floor: a real call that does nothing, kept out of line so that the compiler cannot fold it
// into the timing loop.
__attribute__((noinline)) bool EmptyFunction(ULONG) noexcept
{
    return true;
}

// Through a volatile pointer, every call reads the pointer again and makes an indirect call, so
// the compiler can neither inline nor drop it.
bool (*volatile EmptyCall)(ULONG) noexcept = EmptyFunction;

// Mean wall time per call over `calls` calls; the body gets the call's index so that it can vary
// its input, as the miss loop does with MissHost. The loop's own overhead is included.
template <typename Body>
double NanosecondsPerCall(long calls, Body body)
{
    auto start = Clock::now();
    for (long i = 0; i < calls; ++i)
    {
        body(i);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

// The threads share `calls` cache hits for one host; the result is the
// wall time from the moment all of them are released until the last one is
// done (starting the threads is not counted).
double HitWallNanoseconds(int threadCount, long calls, ULONG host)
{
    // Counts the threads that have started; the main thread waits for all of them before it reads
    // the start time, so thread creation stays out of the measurement.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Each thread writes only its own slot, and the slots are read only after every join, so no
    // lock is needed.
    std::vector<Clock::time_point> ends(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
    {
        threads.emplace_back([&, t] {
            ++ready;
            while (!go.load(std::memory_order_acquire))
            {
                std::this_thread::yield();
            }
            // Integer division: 40,000,000 calls over 8 threads gives 5,000,000 each. The counts
            // main passes (1, 2 and 8) divide evenly, so no call is dropped.
            for (long i = 0; i < calls / threadCount; ++i)
            {
                (void)PrepareRouteForHostNetwork(host);
            }
            ends[t] = Clock::now();
        });
    }
    while (ready.load() < threadCount)
    {
        std::this_thread::yield();
    }
    // The start time is taken before the release, so it is never later than the first thread's
    // first call.
    const auto start = Clock::now();
    // Release pairs with each thread's acquire load of `go`.
    go.store(true, std::memory_order_release);
    for (auto& thread : threads)
    {
        thread.join();
    }
    // The latest end, counted from the release, is the wall time of the whole group.
    return std::chrono::duration<double, std::nano>(*std::max_element(ends.begin(), ends.end()) - start).count();
}

// Turns i into the last three address bytes under 10: i = 2000 gives 10, 0, 7, 208. Each i gives a
// different host, and no i below 65536 gives the cached host 10.1.2.3.
ULONG MissHost(long i)
{
    return Ipv4(10, static_cast<BYTE>(i >> 16), static_cast<BYTE>(i >> 8), static_cast<BYTE>(i));
}

// A next layer with the WSPSend signature that does a real WSASend. It sets *lpErrno only on
// failure and ignores the thread id.
int WSPAPI RealSend(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags, LPWSAOVERLAPPED overlapped,
                   LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID, LPINT lpErrno)
{
    int result = ::WSASend(s, buffers, count, sent, flags, overlapped, routine);
    if (result == SOCKET_ERROR)
    {
        *lpErrno = ::WSAGetLastError();
    }
    return result;
}

// A next layer for WSPConnect that does a plain connect. Connect data and QoS are ignored.
int WSPAPI RealConnect(SOCKET s, const sockaddr* name, int namelen, LPWSABUF, LPWSABUF, LPQOS, LPQOS, LPINT lpErrno)
{
    int result = ::connect(s, name, namelen);
    if (result == SOCKET_ERROR)
    {
        *lpErrno = ::WSAGetLastError();
    }
    return result;
}

// An intercepted process (binding started, created before it) with a
// receiver bound to 127.0.0.1 and a sender connected to it.
struct LoopbackDatagrams
{
    // Winsock, then the control block, then the binding start, so that the hooks see a started
    // binding before any socket exists.
    LoopbackDatagrams()
    {
        WSADATA wsa;
        ::WSAStartup(MAKEWORD(2, 2), &wsa);
        OpenGlobalControlBlock();
        VpnBindStart(0, Ipv4(127, 0, 0, 2));
        // The largest value a ULONGLONG holds, so that no start time can be later than this
        // process's creation time.
        ProcessCreateTime = ~0ULL;

        // Created overlapped, because the receive measurements use overlapped receives on this
        // socket.
        receiver = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        to.sin_family = AF_INET;
        // Port 0: the system picks the port, and getsockname then reads it back into `to`.
        to.sin_addr.s_addr = Ipv4(127, 0, 0, 1);
        ::bind(receiver, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        int cb = sizeof(to);
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &cb);
        // 8 << 20 is 8,388,608 bytes, room for many small datagrams that are sent before the drain
        // reads them.
        int receiveBuffer = 8 << 20;
        ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&receiveBuffer),
                     sizeof(receiveBuffer));
        // Connected, so a send on it needs no address.
        sender = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        ::connect(sender, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // Undoes the constructor in reverse order: sockets first, then the binding, the control block
    // and Winsock.
    ~LoopbackDatagrams()
    {
        ::closesocket(sender);
        ::closesocket(receiver);
        VpnBindStop();
        CloseGlobalControlBlock();
        ::WSACleanup();
    }

    SOCKET receiver = INVALID_SOCKET;
    SOCKET sender = INVALID_SOCKET;
    sockaddr_in to{};
};

// Points the next layer at real Winsock before the hooks run, so that "passed through" and
// "intercepted" both do the same loopback I/O.
void MeasureHooksOnLoopback()
{
    NextProcTable.lpWSPSend = RealSend;
    NextProcTable.lpWSPConnect = RealConnect;
    LoopbackDatagrams loopback;
    const SOCKET receiver = loopback.receiver;
    const SOCKET sender = loopback.sender;
    const sockaddr_in to = loopback.to;

    char payload[32] = {};
    WSABUF buffer{sizeof(payload), payload};
    DWORD sent = 0;
    int error = 0;
    constexpr long kSends = 20000;
    // Makes the receiver non-blocking, so the empty-queue recv fails and the loop ends. The
    // setting stays on this receiver, and each measurement builds its own LoopbackDatagrams.
    auto drain = [&] {
        u_long nonBlocking = 1;
        ::ioctlsocket(receiver, FIONBIO, &nonBlocking);
        char sink[64];
        while (::recv(receiver, sink, sizeof(sink), 0) > 0)
        {
        }
    };
    // Each send run is followed by a drain, so the next run starts with an empty receive queue.
    double direct = NanosecondsPerCall(kSends, [&](long) {
        NextProcTable.lpWSPSend(sender, &buffer, 1, &sent, 0, nullptr, nullptr, nullptr, &error);
    });
    drain();
    double hooked = NanosecondsPerCall(kSends, [&](long) {
        WSPSend(sender, &buffer, 1, &sent, 0, nullptr, nullptr, nullptr, &error);
    });
    drain();
    std::printf("send, real loopback datagram:       passed through %.1f us, intercepted %.1f us (%.2f x)\n",
                direct / 1000, hooked / 1000, hooked / direct);

    sockaddr_in other = to;
    // Same port on another loopback address. Connecting a datagram socket only sets its default
    // peer and sends nothing, so each call repeats the peer change without traffic.
    other.sin_addr.s_addr = Ipv4(127, 0, 0, 2);
    constexpr long kConnects = 5000;
    double connectDirect = NanosecondsPerCall(kConnects, [&](long) {
        NextProcTable.lpWSPConnect(sender, reinterpret_cast<sockaddr*>(&other), sizeof(other), nullptr, nullptr,
                                   nullptr, nullptr, &error);
    });
    double connectHooked = NanosecondsPerCall(kConnects, [&](long) {
        WSPConnect(sender, reinterpret_cast<sockaddr*>(&other), sizeof(other), nullptr, nullptr, nullptr, nullptr,
                   &error);
    });
    std::printf("connect, datagram socket:           passed through %.1f us, intercepted %.1f us (%.2f x)\n",
                connectDirect / 1000, connectHooked / 1000, connectHooked / connectDirect);
}

int WSPAPI RealRecvFrom(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD received, LPDWORD flags, sockaddr* from,
                        LPINT fromlen, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine,
                        LPWSATHREADID, LPINT lpErrno)
{
    int result = ::WSARecvFrom(s, buffers, count, received, flags, from, fromlen, overlapped, routine);
    if (result == SOCKET_ERROR)
    {
        *lpErrno = ::WSAGetLastError();
    }
    return result;
}

BOOL WSPAPI RealGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED overlapped, LPDWORD transferred, BOOL wait,
                                    LPDWORD flags, LPINT lpErrno)
{
    BOOL result = ::WSAGetOverlappedResult(s, overlapped, transferred, wait, flags);
    if (!result)
    {
        *lpErrno = ::WSAGetLastError();
    }
    return result;
}

// Raised only by CountCompletion, which runs on this thread during its alertable waits.
int g_completions = 0;

// The completion routine for the routine-driven receives; it only counts.
void CALLBACK CountCompletion(DWORD, DWORD, LPWSAOVERLAPPED, DWORD)
{
    ++g_completions;
}

// Each round sends one datagram to the receiver over loopback and receives
// it, through the next layer alone and then through the hooks.
void MeasureRecvFromOnLoopback()
{
    // Real WSARecvFrom and WSAGetOverlappedResult as the next layer, so that both sides receive
    // real datagrams.
    NextProcTable.lpWSPRecvFrom = RealRecvFrom;
    NextProcTable.lpWSPGetOverlappedResult = RealGetOverlappedResult;
    LoopbackDatagrams loopback;
    const SOCKET receiver = loopback.receiver;
    const SOCKET sender = loopback.sender;

    char payload[32] = {};
    char data[64];
    WSABUF buffer{sizeof(data), data};
    DWORD received = 0;
    DWORD flags = 0;
    sockaddr_in from{};
    int cbFrom = sizeof(from);
    int error = 0;
    // The current thread's pseudo-handle as the thread id passed with each receive.
    WSATHREADID thread{::GetCurrentThread(), 0};
    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = ::WSACreateEvent();
    constexpr long kRounds = 10000;

    // The datagram is queued before the receive, so a blocking receive returns at once. Flags and
    // the address length are reset each round because the receive writes them.
    auto blocking = [&](LPWSPRECVFROM recvFrom) {
        return NanosecondsPerCall(kRounds, [&](long) {
            ::send(sender, payload, sizeof(payload), 0);
            flags = 0;
            cbFrom = sizeof(from);
            recvFrom(receiver, &buffer, 1, &received, &flags, reinterpret_cast<sockaddr*>(&from), &cbFrom, nullptr,
                     nullptr, &thread, &error);
        });
    };
    // The event is reset before each receive, so that the result query (with wait TRUE) waits for
    // this round's receive and not an earlier one.
    auto withEvent = [&](LPWSPRECVFROM recvFrom, LPWSPGETOVERLAPPEDRESULT result) {
        return NanosecondsPerCall(kRounds, [&](long) {
            ::send(sender, payload, sizeof(payload), 0);
            flags = 0;
            cbFrom = sizeof(from);
            ::WSAResetEvent(overlapped.hEvent);
            recvFrom(receiver, &buffer, 1, &received, &flags, reinterpret_cast<sockaddr*>(&from), &cbFrom,
                     &overlapped, nullptr, &thread, &error);
            result(receiver, &overlapped, &received, TRUE, &flags, &error);
        });
    };
    // The routine runs only during an alertable wait. The loop sleeps until the counter moves, in
    // case SleepEx returns for some other queued routine first.
    auto withRoutine = [&](LPWSPRECVFROM recvFrom) {
        return NanosecondsPerCall(kRounds, [&](long) {
            ::send(sender, payload, sizeof(payload), 0);
            flags = 0;
            cbFrom = sizeof(from);
            const int before = g_completions;
            recvFrom(receiver, &buffer, 1, &received, &flags, reinterpret_cast<sockaddr*>(&from), &cbFrom,
                     &overlapped, CountCompletion, &thread, &error);
            while (g_completions == before)
            {
                ::SleepEx(INFINITE, TRUE);
            }
        });
    };

    // Set before each group, so the passed-through and intercepted runs of a group see the same
    // value.
    UseAsyncMode = 0;
    double direct = blocking(NextProcTable.lpWSPRecvFrom);
    double hooked = blocking(WSPRecvFrom);
    std::printf("receive-from, blocking:             passed through %.1f us, intercepted %.1f us (%.2f x)\n",
                direct / 1000, hooked / 1000, hooked / direct);
    // Stays 1 for the routine group too.
    UseAsyncMode = 1;
    direct = withEvent(NextProcTable.lpWSPRecvFrom, NextProcTable.lpWSPGetOverlappedResult);
    hooked = withEvent(WSPRecvFrom, WSPGetOverlappedResult);
    std::printf("receive-from, event + result query: passed through %.1f us, intercepted %.1f us (%.2f x)\n",
                direct / 1000, hooked / 1000, hooked / direct);
    direct = withRoutine(NextProcTable.lpWSPRecvFrom);
    hooked = withRoutine(WSPRecvFrom);
    // The live receive-from record count, read after all the receives have completed.
    std::printf("receive-from, completion routine:   passed through %.1f us, intercepted %.1f us (%.2f x); "
                "records left: %ld\n",
                direct / 1000, hooked / 1000, hooked / direct, GetLiveRecvFromContextCount());

    // The guarded read of the application's memory that the overlapped paths
    // pay once or twice per receive.
    sockaddr_in copy{};
    // Copies sizeof(sockaddr_in), 16 bytes, from the address the receives wrote.
    double guarded = NanosecondsPerCall(kRounds, [&](long) { (void)ReadCallerMemory(&copy, &from, sizeof(copy)); });
    std::printf("guarded read of 16 caller bytes:    %.2f us\n", guarded / 1000);

    ::WSACloseEvent(overlapped.hEvent);
}

// The next layer's ioctl as real WSAIoctl; *lpErrno is set only on failure.
int WSPAPI RealIoctl(SOCKET s, DWORD code, LPVOID in, DWORD cbIn, LPVOID out, DWORD cbOut, LPDWORD cbReturned,
                     LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID, LPINT lpErrno)
{
    int result = ::WSAIoctl(s, code, in, cbIn, out, cbOut, cbReturned, overlapped, routine);
    if (result == SOCKET_ERROR)
    {
        *lpErrno = ::WSAGetLastError();
    }
    return result;
}

// Looked up as a program does, through the next layer or through ours.
template <typename Fn>
Fn LookUp(LPWSPIOCTL ioctl, SOCKET s, GUID id)
{
    Fn function = nullptr;
    DWORD cb = 0;
    int error = 0;
    ioctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &function, sizeof(function), &cb, nullptr, nullptr,
          nullptr, &error);
    return function;
}

void MeasureExtensionsOnLoopback()
{
    NextProcTable.lpWSPIoctl = RealIoctl;
    LoopbackDatagrams loopback;
    sockaddr_in to = loopback.to;
    const GUID sendMsgId = {0xa441e712, 0x754f, 0x43ca, {0x84, 0xa7, 0x0d, 0xee, 0x44, 0xcf, 0x60, 0x6d}};
    // A fresh unconnected socket: each message carries its destination in `msg`.
    const SOCKET sender = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    char payload[32] = {};
    WSABUF buffer{sizeof(payload), payload};
    // The destination is `to`, with one data buffer, no control data and flags 0.
    WSAMSG msg{reinterpret_cast<sockaddr*>(&to), sizeof(to), &buffer, 1, {0, nullptr}, 0};
    DWORD sent = 0;
    constexpr long kSends = 20000;
    // Both pointers are looked up once, before timing, so the timed loops measure only the calls.
    auto nextSendMsg = LookUp<WSASendMsgFn>(RealIoctl, sender, sendMsgId);
    auto ourSendMsg = LookUp<WSASendMsgFn>(WSPIoctl, sender, sendMsgId);
    double direct = NanosecondsPerCall(kSends, [&](long) { nextSendMsg(sender, &msg, 0, &sent, nullptr, nullptr); });
    double hooked = NanosecondsPerCall(kSends, [&](long) { ourSendMsg(sender, &msg, 0, &sent, nullptr, nullptr); });
    std::printf("WSASendMsg, loopback datagram:      next layer's %.1f us, the provider's %.1f us (%.2f x)\n",
                direct / 1000, hooked / 1000, hooked / direct);

    // FIONREAD on the sender, which receives nothing: the answer is cheap, so the ratio shows
    // mostly WSPIoctl's own handling of an ioctl it passes on.
    DWORD available = 0;
    DWORD cb = 0;
    int error = 0;
    constexpr long kIoctls = 200000;
    double ioctlDirect = NanosecondsPerCall(kIoctls, [&](long) {
        RealIoctl(sender, FIONREAD, nullptr, 0, &available, sizeof(available), &cb, nullptr, nullptr, nullptr, &error);
    });
    double ioctlHooked = NanosecondsPerCall(kIoctls, [&](long) {
        WSPIoctl(sender, FIONREAD, nullptr, 0, &available, sizeof(available), &cb, nullptr, nullptr, nullptr, &error);
    });
    std::printf("another ioctl (FIONREAD):           passed on %.2f us, through WSPIoctl %.2f us (%.2f x)\n",
                ioctlDirect / 1000, ioctlHooked / 1000, ioctlHooked / ioctlDirect);
    ::closesocket(sender);

    // A whole connection each time: socket, bind, ConnectEx, accept, close.
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Port 0 again, read back by getsockname, so the ConnectEx target has a real port.
    sockaddr_in server = Ipv4Address(Ipv4(127, 0, 0, 1), 0);
    int cbServer = sizeof(server);
    ::bind(listener, reinterpret_cast<sockaddr*>(&server), sizeof(server));
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&server), &cbServer);
    ::listen(listener, SOMAXCONN);
    const GUID connectExId = WSAID_CONNECTEX;
    // ConnectEx needs a bound socket, hence the bind to any address, port 0. The lookup is inside
    // each connection, so its cost is timed too.
    auto connectOnce = [&](LPWSPIOCTL ioctl) {
        const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        sockaddr_in any = Ipv4Address(INADDR_ANY, 0);
        ::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof(any));
        WSAOVERLAPPED overlapped{};
        DWORD flags = 0;
        // FALSE means the connect did not finish at once; the result query then waits for it. The
        // accept takes the queued connection, and both ends are closed each time.
        if (!LookUp<ConnectExFn>(ioctl, s, connectExId)(s, reinterpret_cast<sockaddr*>(&server), sizeof(server),
                                                          nullptr, 0, nullptr, &overlapped))
        {
            ::WSAGetOverlappedResult(s, &overlapped, &cb, TRUE, &flags);
        }
        ::closesocket(::accept(listener, nullptr, nullptr));
        ::closesocket(s);
    };
    constexpr long kConnects = 2000;
    double connectDirect = NanosecondsPerCall(kConnects, [&](long) { connectOnce(RealIoctl); });
    double connectHooked = NanosecondsPerCall(kConnects, [&](long) { connectOnce(WSPIoctl); });
    std::printf("ConnectEx, loopback, whole connection: next layer's %.1f us, the provider's %.1f us (%.2f x)\n",
                connectDirect / 1000, connectHooked / 1000, connectHooked / connectDirect);
    ::closesocket(listener);
}

} // namespace

int main()
{
    // All three locks are set up before any route or hook call; any failure ends the run with 1.
    if (!RouteCacheLock.Initialize() || !PendingRecvFromLock.Initialize() || !ExtensionFunctionLock.Initialize())
    {
        return 1;
    }
    RouteServer server;
    RouteReplyPlan yes;
    // A failed start most often means that another server holds the pipe name, hence the message.
    if (!server.Start(kRoutePipeName, 4, yes))
    {
        std::fprintf(stderr, "cannot serve the route pipe: is another server running?\n");
        return 1;
    }

    constexpr long kHitCalls = 2000000;
    constexpr long kThreadHitCalls = 40000000;
    constexpr long kMissCalls = 2000;
    const ULONG host = Ipv4(10, 1, 2, 3);
    // A listed process: its record in the machine-wide table counts every
    // route exchange below.
    BindType listed;
    listed.section = L"Bench";
    RecordStartupDecision(listed, true);
    (void)PrepareRouteForHostNetwork(host);

    // The index is passed so that the call has an argument to take, as the real one does.
    double empty = NanosecondsPerCall(kHitCalls, [](long i) { (void)EmptyCall(static_cast<ULONG>(i)); });
    double hit = NanosecondsPerCall(kHitCalls, [host](long) { (void)PrepareRouteForHostNetwork(host); });
    std::printf("empty function call:               %8.1f ns\n", empty);
    std::printf("cache hit, 1 thread:                %8.1f ns  (%.1f x the empty call)\n", hit, hit / empty);
    for (int threads : {1, 2, 8})
    {
        // Per call over all threads is wall / 40,000,000. Per call of one thread is wall / its
        // share: with 8 threads, wall / 5,000,000.
        double wall = HitWallNanoseconds(threads, kThreadHitCalls, host);
        std::printf("cache hit, %d thread(s) on one host: %8.1f ns per call (wall / all calls), "
                    "%.1f ns per call of one thread\n",
                    threads, wall / kThreadHitCalls, wall / (kThreadHitCalls / threads));
    }

    // i + 1 starts the hosts at 10.0.0.1. Each call asks about a new host, so each is a miss that
    // goes to the server.
    double miss = NanosecondsPerCall(kMissCalls, [](long i) { (void)PrepareRouteForHostNetwork(MissHost(i + 1)); });
    double request =
        NanosecondsPerCall(kMissCalls, [](long i) { (void)SendRouteRequestToRouteServer(MissHost(i + 1)); });
    std::printf("cache miss, server says yes:        %8.1f us\n", miss / 1000);
    std::printf("pipe request alone:                 %8.1f us\n", request / 1000);
    // Only an exchange with the route server writes the record; a cache hit
    // writes nothing.
    double record = NanosecondsPerCall(kHitCalls, [](long) { RecordRouteAnswer(RouteAnswer::Prepared); });
    std::printf("record of one route answer:         %8.1f ns (%.4f %% of a cache miss)\n", record,
                100.0 * record / miss);
    // Read before the stop, as the server's count of requests it answered.
    std::printf("requests served: %zu\n", server.RequestCount());
    // Stopped before the loopback measurements, which set up their own binding and use loopback
    // peers.
    server.Stop();
    MeasureHooksOnLoopback();
    MeasureRecvFromOnLoopback();
    MeasureExtensionsOnLoopback();
    return 0;
}
