// What NorvexBind.dll offers to the programs that control it: the VPN client
// (VpnBindStart / VpnBindStop) and the diagnosis program
// (VpnBindGetGlobalControlBlock). The one definition is the integrators' C
// header, sdk/norvex_bind.h; this is its C++ side for the product's own code:
// the layout checked at compile time, and the function pointer types.
//
// The product's C++ build defines NORVEX_BIND_NOTHROW as noexcept (see the
// top CMakeLists.txt), so the header declares the exports as they are defined.
#pragma once

#include "sdk/norvex_bind.h"

#include <cstddef>

static_assert(sizeof(VpnBindGlobalControlBlock) == 16, "shared layout");
static_assert(offsetof(VpnBindGlobalControlBlock, StartTime) == 0, "shared layout");
static_assert(offsetof(VpnBindGlobalControlBlock, StartupParmas) + offsetof(VpnBindStartupParams, Reserved) == 8,
              "shared layout");
static_assert(offsetof(VpnBindGlobalControlBlock, StartupParmas) + offsetof(VpnBindStartupParams, VpnIP) == 12,
              "shared layout");

using VpnBindStartFn = LPFN_VPNBINDSTART;
using VpnBindStopFn = LPFN_VPNBINDSTOP;
using VpnBindGetGlobalControlBlockFn = LPFN_VPNBINDGETGLOBALCONTROLBLOCK;
