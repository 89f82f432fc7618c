// What the provider's tests set up alike: the binding started with this
// process created after it (a listed program the provider intercepts), the
// route cache emptied, a clock for it that moves only when the test moves it,
// and the addresses of both socket families the provider routes.
#pragma once

#include "bind/control/control_block.h"
#include "bind/process/provider_state.h"
#include "bind/core/host_address.h"
#include "bind/core/route_cache.h"
#include "tests/support/route_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

// Fatal failure when the control block cannot be opened; call it through
// ASSERT_NO_FATAL_FAILURE.
inline void StartBindingBeforeThisProcess(ULONG vpnIp)
{
    OpenGlobalControlBlock();
    ASSERT_NE(nullptr, ControlBlock);
    VpnBindStart(0, vpnIp);
    ProcessCreateTime = CurrentBinding().StartTime + 1;
}

inline void StopBindingAndForgetThisProcess()
{
    VpnBindStop();
    CloseGlobalControlBlock();
    ProcessCreateTime = 0;
}

// The cache's lock must be initialised.
inline void ForgetRoutes()
{
    auto guard = RouteCacheLock.Lock();
    RouteCache.Clear();
}

// A clock for SetRouteTickSource that stands still until the test moves it.
inline std::atomic<DWORD> FakeNow{0};

inline DWORD FakeTick() noexcept
{
    return FakeNow.load();
}

// An IPv4 address, or a mapped one for a dual-stack socket.
struct Address
{
    sockaddr_storage storage{};
    int cb = sizeof(storage);
    Address() = default;
    Address(int family, ULONG host, USHORT port)
    {
        const sockaddr_in v4 = Ipv4Address(host, port);
        sockaddr_in6 v6 = MappedAddress(host);
        v6.sin6_port = htons(port);
        cb = family == AF_INET ? sizeof(v4) : sizeof(v6);
        std::memcpy(&storage, family == AF_INET ? static_cast<const void*>(&v4) : &v6, cb);
    }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* Get() { return reinterpret_cast<sockaddr*>(&storage); }
    ULONG Host() const
    {
        ULONG host = 0;
        bool isMapped = false;
        return GetIpv4Host(Get(), cb, kWholeIpv4Address, &host, &isMapped) ? host : 0;
    }
    USHORT Port() const { return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port); } // both families
};
