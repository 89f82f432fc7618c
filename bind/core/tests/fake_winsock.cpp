/*
 * Stands in for Winsock in tests that call the provider's procedures directly. The constructor
 * publishes the object through g_installed, gives the provider a table of three Winsock calls, and
 * fills the saved upcall table with two thread upcalls; the destructor clears all three. The
 * static handlers reach the object only through g_installed, so one instance at a time can serve
 * them, and none may be called once it is destroyed. Bind goes back into the provider's WSPBind
 * and records each socket it binds; GetSockName reports those sockets at the VPN address, and
 * GetPeerName answers from SetPeer entries.
 */
#include "bind/core/tests/fake_winsock.h"

#include "bind/core/socket_hooks.h"
#include "bind/core/winsock_calls.h"
#include "bind/core/wsp_startup.h"
#include "tests/support/route_test.h"

namespace
{

// The one live instance that every static handler dereferences; it is null outside a FakeWinsock's
// lifetime.
FakeWinsock* g_installed = nullptr;

} // namespace

FakeWinsock::FakeWinsock(ULONG vpnIp) : m_vpnIp(vpnIp)
{
    ::InitializeCriticalSectionAndSpinCount(&m_lock, 4000);
    // Static, so the table's address stays valid after the constructor returns.
    static const WinsockCalls calls = {GetSockName, Bind, GetPeerName};
    g_installed = this;
    SetWinsockCalls(&calls);
    // Cleared first, so every upcall other than the two set below is null.
    SavedUpcallTable = {};
    SavedUpcallTable.lpWPUOpenCurrentThread = OpenCurrentThread;
    SavedUpcallTable.lpWPUCloseThread = CloseThread;
}

FakeWinsock::~FakeWinsock()
{
    SetWinsockCalls(nullptr);
    SavedUpcallTable = {};
    g_installed = nullptr;
    ::DeleteCriticalSection(&m_lock);
}

void FakeWinsock::SetBound(SOCKET s)
{
    Lock();
    m_bound.insert(s);
    Unlock();
}

void FakeWinsock::SetPeer(SOCKET s, ULONG host)
{
    Lock();
    m_peers[s] = host;
    Unlock();
}

int WSAAPI FakeWinsock::GetSockName(SOCKET s, sockaddr* name, int* namelen)
{
    FakeWinsock& self = *g_installed;
    ++self.calls;
    self.Lock();
    const bool isBound = self.m_bound.count(s) != 0;
    self.Unlock();
    // Fails for a socket never bound, and for a buffer smaller than an IPv4 address, e.g. a
    // namelen of 8 against 16.
    if (!isBound || *namelen < static_cast<int>(sizeof(sockaddr_in)))
    {
        return SOCKET_ERROR;
    }
    *reinterpret_cast<sockaddr_in*>(name) = Ipv4Address(self.m_vpnIp, 4000);
    return 0;
}

int WSAAPI FakeWinsock::Bind(SOCKET s, const sockaddr* name, int namelen)
{
    ++g_installed->calls;
    int error = 0;
    // Re-enters the provider's own WSPBind, as Winsock's dispatch would, and marks the socket
    // bound only on a result of 0.
    const int result = WSPBind(s, name, namelen, &error);
    if (result == 0)
    {
        g_installed->SetBound(s);
    }
    return result;
}

int WSAAPI FakeWinsock::GetPeerName(SOCKET s, sockaddr* name, int* namelen)
{
    FakeWinsock& self = *g_installed;
    ++self.calls;
    self.Lock();
    const auto peer = self.m_peers.find(s);
    // An unknown socket reads as host 0, so a peer recorded as 0 fails the same way.
    const ULONG host = peer != self.m_peers.end() ? peer->second : 0;
    self.Unlock();
    if (host == 0)
    {
        return SOCKET_ERROR;
    }
    *reinterpret_cast<sockaddr_in*>(name) = Ipv4Address(host, 443);
    *namelen = sizeof(sockaddr_in);
    return 0;
}

int WSPAPI FakeWinsock::OpenCurrentThread(LPWSATHREADID lpThreadId, LPINT lpErrno)
{
    FakeWinsock& self = *g_installed;
    ++self.openAttempts;
    // openAttempts counts every call, while opens counts only those that got past openError.
    if (self.openError != 0)
    {
        *lpErrno = self.openError;
        return SOCKET_ERROR;
    }
    ++self.opens;
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &lpThreadId->ThreadHandle,
                      0, FALSE, DUPLICATE_SAME_ACCESS);
    lpThreadId->Reserved = 0;
    self.lastOpened = lpThreadId->ThreadHandle;
    return 0;
}

int WSPAPI FakeWinsock::CloseThread(LPWSATHREADID lpThreadId, LPINT)
{
    FakeWinsock& self = *g_installed;
    ++self.closes;
    self.lastClosed = lpThreadId->ThreadHandle;
    ::CloseHandle(lpThreadId->ThreadHandle);
    return 0;
}
