#include "bind/core/route_step.h"

#include "bind/process/provider_state.h"
#include "bind/core/host_address.h"
#include "bind/core/last_error.h"
#include "bind/core/route_cache.h"
#include "bind/core/winsock_calls.h"
#include "bind/core/wsp_startup.h"

namespace
{

// 127.0.0.1 as it lies in sin_addr.
constexpr ULONG kLoopbackHost = 0x0100007F;

// A dual-stack socket bound to a mapped address takes IPv4 only: that is
// right for a stream that connects to an IPv4 host, never for a datagram
// socket, which may send to IPv6 hosts later. Asked of the next layer
// directly: its entry is not ours.
bool IsStreamSocket(SOCKET s) noexcept
{
    int type = 0;
    int cbType = sizeof(type);
    int error = 0;
    LPWSPGETSOCKOPT getOption = NextProcTable.lpWSPGetSockOpt;
    return getOption != nullptr
           && getOption(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &cbType, &error) == 0
           && type == SOCK_STREAM;
}

// An unbound socket is bound to the VPN address, port 0, before it connects
// or sends: as an IPv4 address, or mapped for a dual-stack socket. Through
// the public bind on purpose: Winsock brings it back into our WSPBind,
// where the bind rule sees it like any application bind.
void ForceBindToVpnAddress(SOCKET s, ULONG vpnAddress, bool isMapped) noexcept
{
    if (ForceWSPBind == 0 || (isMapped && !IsStreamSocket(s)))
    {
        return;
    }
    const WinsockCalls& winsock = GetWinsockCalls();
    sockaddr_storage local{};
    int cbLocal = sizeof(local);
    if (winsock.GetSockName(s, reinterpret_cast<sockaddr*>(&local), &cbLocal) != SOCKET_ERROR)
    {
        return; // already bound
    }
    sockaddr_in vpn{};
    vpn.sin_family = AF_INET;
    vpn.sin_port = 0;
    vpn.sin_addr.s_addr = vpnAddress;
    const sockaddr_in6 mappedVpn = MappedAddress(vpnAddress);
    // A failure is ours: the next layer binds the socket its own way.
    if (isMapped)
    {
        (void)winsock.Bind(s, reinterpret_cast<const sockaddr*>(&mappedVpn), sizeof(mappedVpn));
    }
    else
    {
        (void)winsock.Bind(s, reinterpret_cast<const sockaddr*>(&vpn), sizeof(vpn));
    }
}

// The route (and, when asked, the forced bind) before traffic goes to the
// IPv4 host behind address; connects leave 127.0.0.1 alone.
void PrepareTrafficToHost(SOCKET s, const sockaddr* address, int cbAddress, bool isConnect, bool mayBindFirst) noexcept
{
    const BindingState binding = CurrentBinding();
    if (!IsIntercepting(binding))
    {
        return;
    }
    KeepLastError keep;
    ULONG host = 0;
    bool isMapped = false;
    if (!ReadCallerIpv4Host(address, cbAddress, kWholeIpv4Address, &host, &isMapped)
        || (isConnect && host == kLoopbackHost))
    {
        return;
    }
    if (mayBindFirst)
    {
        ForceBindToVpnAddress(s, binding.VpnIP, isMapped);
    }
    (void)PrepareRouteForHostNetwork(host);
}

} // namespace

bool IsIntercepting(const BindingState& binding) noexcept
{
    return binding.IsProcessAfterStart(ProcessCreateTime);
}

bool IsInterceptingNow() noexcept
{
    return IsIntercepting(CurrentBinding());
}

ULONG HostToBind(const BindingState& binding, ULONG requested) noexcept
{
    if (IsIntercepting(binding))
    {
        return requested == INADDR_ANY ? binding.VpnIP : requested;
    }
    return requested == binding.VpnIP ? INADDR_ANY : requested;
}

void PrepareConnectToHost(SOCKET s, const sockaddr* name, int namelen, bool mayBindFirst) noexcept
{
    PrepareTrafficToHost(s, name, namelen, true, mayBindFirst);
}

void PrepareSendToHost(SOCKET s, const sockaddr* to, int tolen) noexcept
{
    PrepareTrafficToHost(s, to, tolen, false, true);
}
