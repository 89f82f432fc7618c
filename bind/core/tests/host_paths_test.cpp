// Every way a listed program reaches a host, through the table the provider's
// start-up hands out, over real sockets: the next layer is Winsock itself
// (winsock_next_layer.dll), the peer the project's test host 10.77.0.1 and the
// VPN address 10.77.0.2, both on the loopback interface of the test's own
// network namespace (scripts/lib.sh).
#include "bind/core/extension_functions.h"
#include "bind/core/host_address.h"
#include "bind/core/protocol_catalog.h"
#include "bind/core/wsp_startup.h"
#include "tests/support/in_memory_catalog.h"
#include "bind/core/tests/provider_test_state.h"
#include "tests/support/ini_file.h"
#include "tests/support/route_test.h"
#include "tests/support/test_support.h"
#include "standins/vpnclient/route_server.h"

#include <mswsock.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

// Declared with C linkage so the test can call the provider's start-up directly and receive its
// procedure table in m_table.
extern "C" int WSPAPI WSPStartup(WORD, LPWSPDATA, LPWSAPROTOCOL_INFOW, WSPUPCALLTABLE, LPWSPPROC_TABLE);

namespace
{

// The fixture binds its listener and UDP peer to kPeer, and sockets the bind rule applies to are
// expected to end up on kVpn.
const ULONG kPeer = Ipv4(10, 77, 0, 1);
const ULONG kVpn = Ipv4(10, 77, 0, 2);
const GUID kConnectExId = WSAID_CONNECTEX;
// Identifier requested for the send-message extension; Extension passes it to the provider's
// WSPIoctl like the other two.
const GUID kSendMsgId = {0xa441e712, 0x754f, 0x43ca, {0x84, 0xa7, 0x0d, 0xee, 0x44, 0xcf, 0x60, 0x6d}};
const GUID kRecvMsgId = WSAID_WSARECVMSG;

// Uses the system's getsockname, not the provider's table, so the result is the address the socket
// really holds.
Address LocalOf(SOCKET s)
{
    Address a;
    ::getsockname(s, a.Get(), &a.cb);
    return a;
}

// Reset by the WSARecvMsg path before each request; that path counts it as done only when it
// reaches exactly 1.
int g_routineCalls = 0;
void CALLBACK CountCompletion(DWORD, DWORD, LPWSAOVERLAPPED, DWORD)
{
    ++g_routineCalls;
}

class HostPathsTest : public testing::Test
{
protected:
    // Order: the catalog chain and the product list, then the provider's locks, then the binding
    // for kVpn, then WSPStartup over the chain, then the route server and the two peer sockets.
    void SetUp() override
    {
        WSADATA wsa;
        ASSERT_EQ(0, ::WSAStartup(MAKEWORD(2, 2), &wsa));
        const DWORD own = m_catalog.Add(kBindLayeredProviderId, L"NorvexBind.dll");
        const DWORD base = m_catalog.Add(TestGuid(0x1001), GetTestBinFolder() + L"winsock_next_layer.dll");
        // The layered entry's chain puts the provider's own entry first and the next-layer library
        // after it, which is where the provider looks for its next layer.
        WSAPROTOCOL_INFOW chain = m_catalog.EntryOf(m_catalog.Add(TestGuid(0x5001), L"", 0, {own, base}));
        ::GetModuleFileNameW(nullptr, ProcessImagePath, kProviderPathChars);
        {
            IniFile list(m_list.Path());
            for (const wchar_t* key : {L"Active", L"ForceWSPBind", L"UseAsyncMode"})
            {
                list.WriteString(L"Tests", key, L"1");
            }
            // The section names this test executable by its full path, so the running process
            // counts as a listed program.
            list.WriteString(L"Tests", L"AppFullname", ProcessImagePath);
        }
        ASSERT_TRUE(RouteCacheLock.Initialize() && PendingRecvFromLock.Initialize()
                    && ExtensionFunctionLock.Initialize());
        ASSERT_NO_FATAL_FAILURE(StartBindingBeforeThisProcess(kVpn));
        WSPDATA data{};
        ASSERT_EQ(0, WSPStartup(MAKEWORD(2, 2), &data, &chain, WSPUPCALLTABLE{}, &m_table));
        ASSERT_TRUE(m_server.Start(kRoutePipeName, 2, RouteReplyPlan{}));
        m_listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        m_peerUdp = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        const Address peer(AF_INET, kPeer, 0);
        ASSERT_EQ(0, ::bind(m_listener, peer.Get(), peer.cb)) << "10.77.0.1 must be on lo (scripts/lib.sh)";
        ASSERT_EQ(0, ::listen(m_listener, 8));
        ASSERT_EQ(0, ::bind(m_peerUdp, peer.Get(), peer.cb));
    }

    void TearDown() override
    {
        // NextProcTable is cleared last, so a next-layer procedure one test installed, such as
        // FakeIoctl, never serves the next test.
        m_server.Stop();
        ::closesocket(m_listener);
        ::closesocket(m_peerUdp);
        StopBindingAndForgetThisProcess();
        NextProcTable = {};
        ::WSACleanup();
    }

    // Asks the provider's WSPIoctl for an extension function by GUID; when the lookup fails, out
    // stays null and the caller gets a null pointer, as the socket-99 lookup checks.
    template <typename Fn>
    Fn Extension(SOCKET s, GUID id)
    {
        void* out = nullptr;
        DWORD cb = 0;
        int error = 0;
        m_table.lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &out, sizeof(out), &cb, nullptr,
                           nullptr, nullptr, &error);
        return reinterpret_cast<Fn>(out);
    }

    // Bound to any address through the bind rule.
    void BindToAny(SOCKET s, int family)
    {
        const Address any(family, INADDR_ANY, 0);
        int error = 0;
        // Goes through the provider's WSPBind, where the bind rule may replace the requested any
        // address with kVpn.
        EXPECT_EQ(0, m_table.lpWSPBind(s, any.Get(), any.cb, &error));
    }

    // The peer sends one datagram to where s is bound.
    void Hear(SOCKET s)
    {
        // Binding to any leaves the port to the system, so the real host and port are read back;
        // the target is always IPv4 because m_peerUdp is an IPv4 socket.
        const Address local = LocalOf(s);
        const Address to(AF_INET, local.Host(), local.Port());
        EXPECT_EQ(4, ::sendto(m_peerUdp, "ping", 4, 0, to.Get(), to.cb));
    }

    InMemoryCatalog m_catalog;
    ScopedProductList m_list;
    WSPPROC_TABLE m_table{};
    RouteServer m_server;
    SOCKET m_listener = INVALID_SOCKET;
    SOCKET m_peerUdp = INVALID_SOCKET;
    // The payload of every send path, and the buffer the receive paths fill; the WSABUF spans all
    // 16 bytes, terminator and zero padding included.
    char m_data[16] = "datagram";
    WSABUF m_buffer{sizeof(m_data), m_data};
};

TEST_F(HostPathsTest, EveryPathOfAListedProgramReachesTheRouteStep)
{
    // A path gets a fresh socket and the peer's address in its family, and
    // says whether the program's call succeeded. *heard is the source the
    // program was given: Wine reports some loopback sources wrongly, and the
    // route step must see what the program sees.
    using Path = std::function<bool(SOCKET, int, const Address&, Address* heard)>;
    const Path connect = [&](SOCKET s, int, const Address& peer, Address*) {
        int error = 0;
        return m_table.lpWSPConnect(s, peer.Get(), peer.cb, nullptr, nullptr, nullptr, nullptr, &error) == 0;
    };
    // ConnectEx needs a bound socket, so it binds to any first; an immediate TRUE, or a pending
    // request that then completes, counts as success.
    const Path connectEx = [&](SOCKET s, int family, const Address& peer, Address*) {
        BindToAny(s, family);
        WSAOVERLAPPED overlapped{};
        DWORD cb = 0;
        DWORD flags = 0;
        return Extension<ConnectExFn>(s, kConnectExId)(s, peer.Get(), peer.cb, nullptr, 0, nullptr, &overlapped)
               || (::WSAGetLastError() == ERROR_IO_PENDING
                   && ::WSAGetOverlappedResult(s, &overlapped, &cb, TRUE, &flags));
    };
    const Path sendTo = [&](SOCKET s, int, const Address& peer, Address*) {
        DWORD sent = 0;
        int error = 0;
        return m_table.lpWSPSendTo(s, &m_buffer, 1, &sent, 0, peer.Get(), peer.cb, nullptr, nullptr, nullptr, &error)
               == 0;
    };
    const Path sendMsg = [&](SOCKET s, int, const Address& peer, Address*) {
        // Fields in order: destination, its length, one buffer, an empty control buffer, and no
        // flags.
        WSAMSG msg{const_cast<sockaddr*>(peer.Get()), peer.cb, &m_buffer, 1, {0, nullptr}, 0};
        DWORD sent = 0;
        return Extension<WSASendMsgFn>(s, kSendMsgId)(s, &msg, 0, &sent, nullptr, nullptr) == 0;
    };
    // Binds, has the peer send one datagram, then receives synchronously; the 5000 ms SO_RCVTIMEO
    // the loop sets bounds the wait, and heard receives the reported source.
    const Path recvFrom = [&](SOCKET s, int family, const Address&, Address* heard) {
        BindToAny(s, family);
        Hear(s);
        DWORD received = 0;
        DWORD flags = 0;
        int error = 0;
        return m_table.lpWSPRecvFrom(s, &m_buffer, 1, &received, &flags, heard->Get(), &heard->cb, nullptr, nullptr,
                                     nullptr, &error)
               == 0;
    };
    // Completed by the program's result query, or by its completion routine.
    const auto recvMsg = [&](bool withRoutine) {
        // withRoutine is captured by value because the returned Path outlives this call of
        // recvMsg; the rest is captured by reference.
        return Path([&, withRoutine](SOCKET s, int family, const Address&, Address* heard) {
            BindToAny(s, family);
            WSAMSG msg{heard->Get(), heard->cb, &m_buffer, 1, {0, nullptr}, 0};
            WSAOVERLAPPED overlapped{};
            overlapped.hEvent = ::WSACreateEvent();
            g_routineCalls = 0;
            const INT result = Extension<WSARecvMsgFn>(s, kRecvMsgId)(s, &msg, nullptr, &overlapped,
                                                                        withRoutine ? CountCompletion : nullptr);
            // Counted as issued when it completes at once or is pending; the peer sends only
            // afterwards, so the receive is already posted when the datagram arrives.
            const bool isIssued = result == 0 || ::WSAGetLastError() == WSA_IO_PENDING;
            Hear(s);
            DWORD cb = 0;
            DWORD flags = 0;
            int error = 0;
            // Alertable sleeps let the queued completion routine run on this thread: up to 100
            // waits of 50 ms, about 5 seconds in all.
            for (int i = 0; withRoutine && i < 100 && g_routineCalls == 0; ++i)
            {
                ::SleepEx(50, TRUE);
            }
            // Without a routine, the event must signal within 5 seconds and the provider's
            // WSPGetOverlappedResult, called without waiting, must confirm the completion.
            const bool isDone = withRoutine ? g_routineCalls == 1
                                            : ::WaitForSingleObject(overlapped.hEvent, 5000) == WAIT_OBJECT_0
                                                  && m_table.lpWSPGetOverlappedResult(s, &overlapped, &cb, FALSE,
                                                                                      &flags, &error);
            ::WSACloseEvent(overlapped.hEvent);
            // Only the length is copied back; the source itself was written into heard's storage
            // through msg.name.
            heard->cb = msg.namelen;
            return isIssued && isDone;
        });
    };
    const struct
    {
        const char* name;
        int family; // AF_INET6: a dual-stack socket
        int type;
        bool isBoundToTheVpn; // the bind rule applies
        Path path;
    } rows[] = {
        {"connect and WSAConnect", AF_INET, SOCK_STREAM, true, connect},
        {"ConnectEx", AF_INET, SOCK_STREAM, true, connectEx},
        {"sendto and WSASendTo", AF_INET, SOCK_DGRAM, true, sendTo},
        {"WSASendMsg", AF_INET, SOCK_DGRAM, true, sendMsg},
        {"receive-from", AF_INET, SOCK_DGRAM, true, recvFrom},
        {"WSARecvMsg, result query", AF_INET, SOCK_DGRAM, true, recvMsg(false)},
        {"dual-stack connect", AF_INET6, SOCK_STREAM, true, connect},
        {"dual-stack ConnectEx", AF_INET6, SOCK_STREAM, true, connectEx},
        // Never bound to a mapped address: it may send to IPv6 hosts later.
        {"dual-stack sendto", AF_INET6, SOCK_DGRAM, false, sendTo},
        {"dual-stack WSASendMsg", AF_INET6, SOCK_DGRAM, false, sendMsg},
        {"dual-stack receive-from", AF_INET6, SOCK_DGRAM, true, recvFrom},
        {"dual-stack WSARecvMsg, completion routine", AF_INET6, SOCK_DGRAM, true, recvMsg(true)},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Each row starts with no cached routes and no recorded requests, so the single request
        // checked below belongs to this row alone.
        ForgetRoutes();
        m_server.ClearRequests();
        const SOCKET s = ::WSASocketW(row.family, row.type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
        const DWORD options[] = {0, 5000}; // IPV6_V6ONLY off, SO_RCVTIMEO
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&options[0]), sizeof(DWORD));
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&options[1]), sizeof(DWORD));
        // The listener or the UDP peer, chosen by socket type, supplies the port; the host is
        // always kPeer, in the row's family.
        const Address peerOfItsKind = LocalOf(row.type == SOCK_STREAM ? m_listener : m_peerUdp);
        Address heard;
        EXPECT_TRUE(row.path(s, row.family, Address(row.family, kPeer, peerOfItsKind.Port()), &heard))
            << "error " << ::WSAGetLastError();
        in_addr expected{};
        // When the path reported a source, the route request must name that source, otherwise the
        // peer; connect and send paths leave heard's family at 0 and so expect 10.77.0.1.
        expected.s_addr = heard.storage.ss_family != 0 ? heard.Host() : kPeer;
        const std::vector<std::string> asked = m_server.Requests();
        // Exactly one request is expected; any other count becomes text such as "0 requests", so
        // the comparison fails with a readable message.
        const std::string askedText =
            asked.size() != 1 ? std::to_string(asked.size()) + " requests"
                              : FormatRouteRequestHost(reinterpret_cast<const BYTE*>(asked[0].data()), 5);
        EXPECT_EQ(std::string(::inet_ntoa(expected)), askedText);
        const Address local = LocalOf(s);
        EXPECT_EQ(row.family, local.storage.ss_family);
        // The local family must match the row's socket; the VPN address is checked only on rows
        // where the bind rule applies.
        EXPECT_TRUE(!row.isBoundToTheVpn || local.Host() == kVpn);
        int error = 0;
        m_table.lpWSPCloseSocket(s, &error);
    }
}

// A next layer of the test's own behind WSPIoctl: per socket a ConnectEx of
// its own, AcceptEx, another ioctl, and a lookup that fails.
BOOL PASCAL FakeConnectEx1(SOCKET, const sockaddr*, int, PVOID, DWORD, LPDWORD, LPOVERLAPPED)
{
    ::WSASetLastError(1001);
    // Fails with 1001, so the test can tell socket 1's function by both its result and its error.
    return FALSE;
}
BOOL PASCAL FakeConnectEx2(SOCKET, const sockaddr*, int, PVOID, DWORD, LPDWORD, LPOVERLAPPED)
{
    ::WSASetLastError(1002);
    // Succeeds yet still sets 1002, which tells the test that this function ran.
    return TRUE;
}
void* const kFakeAcceptEx = reinterpret_cast<void*>(0x5EED);

// Socket 99 fails every call with WSAEOPNOTSUPP; other ioctl codes yield 0x77; extension lookups
// yield kFakeAcceptEx for AcceptEx, FakeConnectEx1 for socket 1 and FakeConnectEx2 for any other
// socket.
int WSPAPI FakeIoctl(SOCKET s, DWORD code, LPVOID in, DWORD, LPVOID out, DWORD, LPDWORD, LPWSAOVERLAPPED,
                     LPWSAOVERLAPPED_COMPLETION_ROUTINE, LPWSATHREADID, LPINT lpErrno)
{
    const GUID acceptExId = WSAID_ACCEPTEX;
    if (s == 99)
    {
        *lpErrno = WSAEOPNOTSUPP;
        return SOCKET_ERROR;
    }
    void* function = code != SIO_GET_EXTENSION_FUNCTION_POINTER     ? reinterpret_cast<void*>(0x77)
                     : std::memcmp(in, &acceptExId, sizeof(GUID)) == 0 ? kFakeAcceptEx
                     : s == 1                                         ? reinterpret_cast<void*>(FakeConnectEx1)
                                                                      : reinterpret_cast<void*>(FakeConnectEx2);
    std::memcpy(out, &function, sizeof(function));
    return 0;
}

// AcceptEx comes straight from the next layer, while both sockets receive the same
// ConnectExThroughProvider, which must still reach each socket's own next-layer ConnectEx.
TEST_F(HostPathsTest, OnlyTheThreeFunctionsAreTheProvidersAndEachSocketReachesItsOwn)
{
    // Replaces only the next layer's WSPIoctl; TearDown clears NextProcTable afterwards.
    NextProcTable.lpWSPIoctl = FakeIoctl;
    EXPECT_EQ(kFakeAcceptEx, Extension<void*>(1, WSAID_ACCEPTEX));
    auto ours = Extension<ConnectExFn>(1, kConnectExId);
    EXPECT_EQ(reinterpret_cast<void*>(ConnectExThroughProvider), reinterpret_cast<void*>(ours));
    EXPECT_EQ(ours, Extension<ConnectExFn>(2, kConnectExId));
    const Address peer(AF_INET, Ipv4(192, 0, 2, 10), 80);
    EXPECT_FALSE(ours(1, peer.Get(), peer.cb, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(1001, ::WSAGetLastError()) << "socket 1's own function, its result and error";
    EXPECT_TRUE(ours(2, peer.Get(), peer.cb, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(1002, ::WSAGetLastError());

    // Another ioctl, and a failed lookup: the next layer's output and error.
    DWORD out = 0;
    DWORD cb = 0;
    int error = 0;
    EXPECT_EQ(0,
              m_table.lpWSPIoctl(1, FIONREAD, nullptr, 0, &out, sizeof(out), &cb, nullptr, nullptr, nullptr, &error));
    EXPECT_EQ(0x77u, out);
    // Socket 99's lookup fails in the next layer, so Extension returns its null pointer.
    EXPECT_EQ(nullptr, Extension<void*>(99, kConnectExId));

    // Once the binding is stopped, the next layer's own function.
    VpnBindStop();
    // After VpnBindStop the provider hands out the next layer's own ConnectEx, here socket 1's
    // FakeConnectEx1.
    EXPECT_EQ(reinterpret_cast<void*>(FakeConnectEx1), Extension<void*>(1, kConnectExId));
    EXPECT_EQ(1u, m_server.RequestCount()) << "our two calls asked for the host once, then found it cached";
}

} // namespace
