#include "bind/core/recvfrom_tracking.h"

#include "bind/process/provider_state.h"
#include "bind/core/caller_memory.h"
#include "bind/core/host_address.h"
#include "bind/core/last_error.h"
#include "bind/core/wsp_startup.h"
#include "bind/core/route_cache.h"
#include "common/process_wide.h"

#include <iterator>

namespace
{
ProcessWide<PendingRecvFromMap> PendingRecvFromStorage;
} // namespace

PendingRecvFromMap& PendingRecvFromTable = PendingRecvFromStorage.Get();

namespace
{

void* AllocateFromProcessHeap(size_t cbRecord) noexcept
{
    return ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, cbRecord);
}

RecvFromContextAllocator CurrentAllocator = AllocateFromProcessHeap;
volatile LONG LiveContexts = 0;

void FreeContext(RecvFromContext* context) noexcept
{
    ::HeapFree(::GetProcessHeap(), 0, context);
    ::InterlockedDecrement(&LiveContexts);
}

// Winsock passes a thread id with every request that carries a completion
// routine; a caller that passes none gets the current thread opened, since
// the next layer needs a thread to queue the completion to.
bool OpenCallerThread(RecvFromContext* context, LPINT lpErrno) noexcept
{
    LPWPUOPENCURRENTTHREAD open = SavedUpcallTable.lpWPUOpenCurrentThread;
    if (open == nullptr)
    {
        *lpErrno = WSAEINVAL;
        return false;
    }
    int error = 0;
    if (open(&context->ThreadId, &error) == SOCKET_ERROR)
    {
        *lpErrno = error != 0 ? error : WSAEINVAL;
        return false;
    }
    context->ThreadOpened = TRUE;
    return true;
}

} // namespace

RecvFromContext* CreateRecvFromContext(SOCKET s, LPWSAOVERLAPPED lpOverlapped,
                                       LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                                       LPWSATHREADID lpThreadId, LPINT lpErrno) noexcept
{
    auto* context = static_cast<RecvFromContext*>(CurrentAllocator(sizeof(RecvFromContext)));
    if (context == nullptr)
    {
        *lpErrno = WSAENOBUFS;
        return nullptr;
    }
    ::InterlockedIncrement(&LiveContexts);

    WSAOVERLAPPED caller;
    if (!ReadCallerMemory(&caller, lpOverlapped, sizeof(caller)))
    {
        *lpErrno = WSAEFAULT;
        FreeContext(context);
        return nullptr;
    }
    context->Overlapped.Offset = caller.Offset;
    context->Overlapped.OffsetHigh = caller.OffsetHigh;

    if (lpThreadId != nullptr)
    {
        context->ThreadId = *lpThreadId;
    }
    else if (!OpenCallerThread(context, lpErrno))
    {
        FreeContext(context);
        return nullptr;
    }

    context->lpCallerOverlapped = lpOverlapped;
    context->Socket = s;
    context->lpCallerCompletionRoutine = lpCompletionRoutine;
    return context;
}

void ReleaseRecvFromContext(RecvFromContext* context) noexcept
{
    if (context->ThreadOpened)
    {
        int error = 0;
        LPWPUCLOSETHREAD close = SavedUpcallTable.lpWPUCloseThread;
        if (close != nullptr)
        {
            (void)close(&context->ThreadId, &error);
        }
    }
    FreeContext(context);
}

void PrepareRouteForSource(const sockaddr* lpFrom, const int* lpFromlen) noexcept
{
    // An IPv4 source needs its address field, bytes 4 to 7 (a shorter one,
    // of a receive that failed for want of room, has none to read); a
    // dual-stack socket's mapped source its sin6_addr.
    ULONG host = 0;
    bool isMapped = false;
    if (lpFromlen != nullptr && GetIpv4Host(lpFrom, *lpFromlen, kIpv4AddressField, &host, &isMapped))
    {
        (void)PrepareRouteForHostNetwork(host);
    }
}

bool IsCompletionStillQueued(int error) noexcept
{
    static const int kQueuedAfter[] = {WSA_IO_PENDING, WSAEMSGSIZE};
    for (int code : kQueuedAfter)
    {
        if (error == code)
        {
            return true;
        }
    }
    return false;
}

void ShowRequestStateToCaller(const RecvFromContext& context, int result, int error) noexcept
{
    LPWSAOVERLAPPED caller = context.lpCallerOverlapped;
    if (result == SOCKET_ERROR && error == WSA_IO_PENDING)
    {
        caller->Internal = STATUS_PENDING;
        return;
    }
    caller->Internal = context.Overlapped.Internal;
    caller->InternalHigh = context.Overlapped.InternalHigh;
}

void CALLBACK IntermediateCompletionRoutine(DWORD dwError, DWORD cbTransferred, LPWSAOVERLAPPED lpOverlapped,
                                            DWORD dwFlags) noexcept
{
    if (lpOverlapped == nullptr)
    {
        return;
    }
    auto* context = reinterpret_cast<RecvFromContext*>(lpOverlapped);

    // Even a failed receive: the route step must come before the caller
    // sees the completion, and a failed one costs at most a cached lookup.
    // A receive that completed within its call was routed there already.
    if (!context->IsSourceRouted)
    {
        KeepLastError keep;
        PrepareRouteForSource(context->lpFrom, context->lpFromlen);
    }

    LPWSAOVERLAPPED caller = context->lpCallerOverlapped;
    caller->Internal = context->Overlapped.Internal;
    caller->InternalHigh = context->Overlapped.InternalHigh;
    caller->Offset = context->Overlapped.Offset;
    caller->OffsetHigh = context->Overlapped.OffsetHigh;
    if (context->lpCallerCompletionRoutine != nullptr)
    {
        context->lpCallerCompletionRoutine(dwError, cbTransferred, caller, dwFlags);
    }
    KeepLastError keep;
    ReleaseRecvFromContext(context);
}

bool PendingRecvFromMap::Set(const PendingRecvFrom& entry) noexcept
{
    const Key key(entry.Socket, entry.lpOverlapped);
    auto found = m_entries.find(key);
    if (found != m_entries.end())
    {
        found->second.entry = entry;
        m_ages.splice(m_ages.end(), m_ages, found->second.age);
        return true;
    }
    if (m_capacity == 0)
    {
        return false;
    }
    if (m_entries.size() >= m_capacity)
    {
        m_entries.erase(m_ages.front());
        m_ages.pop_front();
    }
    try
    {
        m_ages.push_back(key);
    }
    catch (...)
    {
        return false;
    }
    try
    {
        m_entries.emplace(key, Slot{entry, std::prev(m_ages.end())});
        return true;
    }
    catch (...)
    {
        m_ages.pop_back();
        return false;
    }
}

bool PendingRecvFromMap::Take(SOCKET s, LPWSAOVERLAPPED lpOverlapped, PendingRecvFrom* entry) noexcept
{
    auto found = m_entries.find(Key(s, lpOverlapped));
    if (found == m_entries.end())
    {
        return false;
    }
    *entry = found->second.entry;
    m_ages.erase(found->second.age);
    m_entries.erase(found);
    return true;
}

void PendingRecvFromMap::Remove(SOCKET s) noexcept
{
    auto entry = m_entries.lower_bound(Key(s, nullptr));
    while (entry != m_entries.end() && entry->first.first == s)
    {
        m_ages.erase(entry->second.age);
        entry = m_entries.erase(entry);
    }
}

void PendingRecvFromMap::Clear() noexcept
{
    m_entries.clear();
    m_ages.clear();
}

void SetRecvFromContextAllocator(RecvFromContextAllocator allocate) noexcept
{
    CurrentAllocator = allocate != nullptr ? allocate : AllocateFromProcessHeap;
}

LONG GetLiveRecvFromContextCount() noexcept
{
    return LiveContexts;
}

namespace
{

// The buffers were recorded when the receive was issued and may be gone by
// now (the application took the completion another way and freed them), so
// they are read with a guard; what cannot be read is skipped.
void PrepareRouteForRecordedSource(const PendingRecvFrom& entry) noexcept
{
    int cbFrom = 0;
    if (entry.lpFrom == nullptr || !ReadCallerMemory(&cbFrom, entry.lpFromlen, sizeof(cbFrom)))
    {
        return;
    }
    // A whole IPv4 source, or a mapped one of a dual-stack socket.
    sockaddr_storage source{};
    const bool isIpv4Length = cbFrom == static_cast<int>(sizeof(sockaddr_in));
    if ((!isIpv4Length && cbFrom < kIpv6AddressField) || cbFrom > static_cast<int>(sizeof(sockaddr_in6))
        || !ReadCallerMemory(&source, entry.lpFrom, cbFrom))
    {
        return;
    }
    ULONG host = 0;
    bool isMapped = false;
    if (GetIpv4Host(reinterpret_cast<const sockaddr*>(&source), cbFrom, kWholeIpv4Address, &host, &isMapped))
    {
        (void)PrepareRouteForHostNetwork(host);
    }
}

// The entry is taken out under the lock and routed after it: a route
// exchange must not hold up other threads' receive-froms and closes.
void TakePendingSource(SOCKET s, LPWSAOVERLAPPED lpOverlapped, bool isRouted) noexcept
{
    if (!PendingRecvFromLock.IsInitialized())
    {
        return;
    }
    KeepLastError keep;
    PendingRecvFrom entry{};
    bool hasEntry = false;
    {
        auto guard = PendingRecvFromLock.Lock();
        hasEntry = PendingRecvFromTable.Take(s, lpOverlapped, &entry);
    }
    if (hasEntry && isRouted)
    {
        PrepareRouteForRecordedSource(entry);
    }
}

} // namespace

bool RememberPendingSource(const PendingRecvFrom& entry) noexcept
{
    if (!PendingRecvFromLock.IsInitialized())
    {
        return false;
    }
    auto guard = PendingRecvFromLock.Lock();
    return PendingRecvFromTable.Set(entry);
}

void SettlePendingSource(SOCKET s, LPWSAOVERLAPPED lpOverlapped, bool isPending, bool isCompleted) noexcept
{
    if (!isPending)
    {
        TakePendingSource(s, lpOverlapped, isCompleted);
    }
}

void RouteQueriedSource(SOCKET s, LPWSAOVERLAPPED lpOverlapped) noexcept
{
    TakePendingSource(s, lpOverlapped, true);
}

void ForgetPendingSources(SOCKET s) noexcept
{
    if (PendingRecvFromLock.IsInitialized())
    {
        auto guard = PendingRecvFromLock.Lock();
        PendingRecvFromTable.Remove(s);
    }
}
