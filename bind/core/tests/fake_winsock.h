// Winsock and its upcalls as the replaced procedures meet them in an
// application's process, for the tests that call the procedures directly:
// getsockname and getpeername answer from what the test set up, bind comes
// back into the provider's WSPBind as Winsock's dispatch through the table
// brings it, and the thread upcalls open real handles to the calling thread,
// so that a next layer can queue completions to it. Installed while the
// object lives; safe to use from many threads (a critical section, which
// waits without a handle of its own).
#pragma once

#include <winsock2.h>
#include <ws2spi.h>

#include <atomic>
#include <map>
#include <set>

class FakeWinsock
{
public:
    // getsockname reports this address for a bound socket.
    explicit FakeWinsock(ULONG vpnIp);
    ~FakeWinsock();
    FakeWinsock(const FakeWinsock&) = delete;
    FakeWinsock& operator=(const FakeWinsock&) = delete;

    // Before the calls that read them.
    void SetBound(SOCKET s);
    void SetPeer(SOCKET s, ULONG host);

    // Winsock calls the provider made of its own.
    std::atomic<int> calls{0};
    // The thread upcalls: every open asked for, those that succeeded, the
    // closes, and the handles of the latest ones; a non-zero openError makes
    // every open fail with it.
    std::atomic<int> openAttempts{0};
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    HANDLE lastOpened = nullptr;
    HANDLE lastClosed = nullptr;
    int openError = 0;

private:
    static int WSAAPI GetSockName(SOCKET s, sockaddr* name, int* namelen);
    static int WSAAPI Bind(SOCKET s, const sockaddr* name, int namelen);
    static int WSAAPI GetPeerName(SOCKET s, sockaddr* name, int* namelen);
    static int WSPAPI OpenCurrentThread(LPWSATHREADID lpThreadId, LPINT lpErrno);
    static int WSPAPI CloseThread(LPWSATHREADID lpThreadId, LPINT lpErrno);

    void Lock() { ::EnterCriticalSection(&m_lock); }
    void Unlock() { ::LeaveCriticalSection(&m_lock); }

    ULONG m_vpnIp;
    CRITICAL_SECTION m_lock;
    std::set<SOCKET> m_bound;
    std::map<SOCKET, ULONG> m_peers;
};
