// The process state that the provider's tests set up alike: the binding
// started with this process created after it (a listed program the provider
// intercepts), and the route cache emptied.
#pragma once

#include "bind/control/control_block.h"
#include "bind/process/provider_state.h"
#include "bind/core/route_cache.h"

#include <gtest/gtest.h>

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
