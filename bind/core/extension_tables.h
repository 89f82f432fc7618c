// What the provider keeps per socket for the extension functions it hands
// out (extension_functions.h): the next layer's functions as each socket's
// lookup returned them, and the WSARecvMsg requests whose completion
// routine the provider's stands in for. Below both the extension functions
// and the classic procedures, so that closing a socket forgets its entries
// through a call downward.
//
// Guarded by ExtensionFunctionLock (bind/process/provider_state.h); never
// destroyed (common/process_wide.h): the library's unload empties it.
#pragma once

#include <winsock2.h>
#include <ws2spi.h>

#include <map>

enum Extension : int
{
    kConnectEx = 0,
    kSendMsg = 1,
    kRecvMsg = 2,
    kExtensionCount = 3,
};

// A WSARecvMsg whose completion routine the provider's stands in for; the
// next layer has the caller's own overlapped structure, by which the record
// is found again.
struct RoutineRecord
{
    LPWSAOVERLAPPED_COMPLETION_ROUTINE callerRoutine;
    LPWSAMSG lpMsg;
    bool isSourceRouted; // the issuing call routed it already
};

// Not thread-safe: the caller holds ExtensionFunctionLock.
class ExtensionTables
{
public:
    bool Remember(SOCKET s, int which, void* next) noexcept
    {
        try
        {
            m_bySocket[s].functions[which] = next;
        }
        catch (...)
        {
            return false;
        }
        m_latest[which] = next;
        return true;
    }

    void* Find(SOCKET s, int which) const noexcept
    {
        auto found = m_bySocket.find(s);
        void* next = found != m_bySocket.end() ? found->second.functions[which] : nullptr;
        return next != nullptr ? next : m_latest[which];
    }

    void Forget(SOCKET s) noexcept { m_bySocket.erase(s); }

    bool AddRoutine(LPWSAOVERLAPPED lpOverlapped, const RoutineRecord& record) noexcept
    {
        try
        {
            return m_routines.insert({lpOverlapped, record}).second;
        }
        catch (...)
        {
            return false;
        }
    }

    bool TakeRoutine(LPWSAOVERLAPPED lpOverlapped, RoutineRecord* record) noexcept
    {
        auto found = m_routines.find(lpOverlapped);
        if (found == m_routines.end())
        {
            return false;
        }
        *record = found->second;
        m_routines.erase(found);
        return true;
    }

    void MarkRouted(LPWSAOVERLAPPED lpOverlapped) noexcept
    {
        auto found = m_routines.find(lpOverlapped);
        if (found != m_routines.end())
        {
            found->second.isSourceRouted = true;
        }
    }

    void Clear() noexcept
    {
        m_bySocket.clear();
        m_routines.clear();
    }

private:
    struct NextFunctions
    {
        void* functions[kExtensionCount] = {};
    };

    std::map<SOCKET, NextFunctions> m_bySocket;
    void* m_latest[kExtensionCount] = {};
    std::map<LPWSAOVERLAPPED, RoutineRecord> m_routines;
};

// The process's tables; the caller holds ExtensionFunctionLock.
ExtensionTables& ExtensionFunctionTables() noexcept;

// At the socket's close: its remembered functions go.
void ForgetExtensionFunctions(SOCKET s) noexcept;
// At the library's unload (FreeLibrary): every table is emptied.
void ReleaseExtensionFunctionTables() noexcept;
