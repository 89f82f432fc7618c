// The one step before traffic goes to a host, and the bind rule: what every
// path to a host calls, the classic procedures (socket_hooks.h) and the
// extension functions (extension_functions.h) alike, for an IPv4
// destination or an IPv4-mapped one of a dual-stack socket (host_address.h).
// Nothing happens for any other address, nor unless this process is
// intercepted now. Each step keeps the thread's last error.
#pragma once

#include "bind/control/control_block.h"

#include <winsock2.h>

// This process is intercepted now: listed, created after the current start.
bool IsInterceptingNow() noexcept;
// The same, for one reading of the binding (each call decides from one).
bool IsIntercepting(const BindingState& binding) noexcept;

// The bind rule: the host a bind to `requested` (network byte order) goes
// down with. An intercepting process binds "any" to the VPN address; a
// process older than the current binding may not use that address.
ULONG HostToBind(const BindingState& binding, ULONG requested) noexcept;

// Before a connect: the forced bind of an unbound socket (when
// mayBindFirst: ConnectEx's socket is bound already; a dual-stack socket
// only when it is a stream) and the route; nothing for 127.0.0.1.
void PrepareConnectToHost(SOCKET s, const sockaddr* name, int namelen, bool mayBindFirst) noexcept;
// Before a datagram goes out: the forced bind (never for a dual-stack
// socket: bound to a mapped address it could send to IPv6 hosts no more)
// and the route.
void PrepareSendToHost(SOCKET s, const sockaddr* to, int tolen) noexcept;
