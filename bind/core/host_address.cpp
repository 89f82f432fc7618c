/*
 * Finds the IPv4 host in an AF_INET or IPv4-mapped AF_INET6 address, either in place or through a
 * guarded copy of caller memory, and builds the mapped form from a host. The copy goes through
 * GetIpv4Host, so both paths keep the same length tests.
 */
#include "bind/core/host_address.h"

#include "bind/core/caller_memory.h"

#include <cstring>

namespace
{

// The first 12 bytes of ::ffff:a.b.c.d; the host fills the last four.
const BYTE kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

} // namespace

bool GetIpv4Host(const sockaddr* address, int cbAddress, int cbIpv4, ULONG* host, bool* isMapped) noexcept
{
    if (address == nullptr || cbAddress < static_cast<int>(sizeof(address->sa_family)))
    {
        return false;
    }
    if (address->sa_family == AF_INET && cbAddress >= cbIpv4)
    {
        *host = reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
        *isMapped = false;
        return true;
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (address->sa_family != AF_INET6 || cbAddress < kIpv6AddressField
        || std::memcmp(v6->sin6_addr.s6_addr, kMappedPrefix, sizeof(kMappedPrefix)) != 0)
    {
        return false;
    }
    // Bytes 12 to 15 of sin6_addr, already in network byte order.
    std::memcpy(host, v6->sin6_addr.s6_addr + 12, sizeof(*host));
    *isMapped = true;
    return true;
}

bool ReadCallerIpv4Host(const sockaddr* address, int cbAddress, int cbIpv4, ULONG* host, bool* isMapped) noexcept
{
    if (address == nullptr || cbAddress < static_cast<int>(sizeof(address->sa_family)))
    {
        return false;
    }
    sockaddr_in6 copy{};
    // A longer cbAddress, say 128, still copies only the 28 bytes of a sockaddr_in6 and is tested
    // as 28.
    const int cbCopy = cbAddress < static_cast<int>(sizeof(copy)) ? cbAddress : static_cast<int>(sizeof(copy));
    return ReadCallerMemory(&copy, address, static_cast<size_t>(cbCopy))
           && GetIpv4Host(reinterpret_cast<const sockaddr*>(&copy), cbCopy, cbIpv4, host, isMapped);
}

sockaddr_in6 MappedAddress(ULONG host) noexcept
{
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    std::memcpy(address.sin6_addr.s6_addr, kMappedPrefix, sizeof(kMappedPrefix));
    std::memcpy(address.sin6_addr.s6_addr + 12, &host, sizeof(host));
    return address;
}
