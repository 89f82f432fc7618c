// A provider library loaded by path, as the VPN client and the diagnosis
// program load it, with its control exports. The binding is stopped before
// the library is freed, so that no test leaves it started.
#pragma once

#include "bind/control/vpn_bind_api.h"
#include "common/platform.h"

#include <string>

class ProviderLibrary
{
public:
    explicit ProviderLibrary(const std::wstring& path) : m_path(path) { Load(); }
    ~ProviderLibrary() { Unload(); }
    ProviderLibrary(const ProviderLibrary&) = delete;
    ProviderLibrary& operator=(const ProviderLibrary&) = delete;

    // Loaded, with all three exports.
    bool IsLoaded() const { return m_module != nullptr && start && stop && getBlock; }
    HMODULE Module() const { return m_module; }

    void Load()
    {
        m_module = ::LoadLibraryW(m_path.c_str());
        start = FindExport<VpnBindStartFn>(m_module, "VpnBindStart");
        stop = FindExport<VpnBindStopFn>(m_module, "VpnBindStop");
        getBlock = FindExport<VpnBindGetGlobalControlBlockFn>(m_module, "VpnBindGetGlobalControlBlock");
    }

    // Stops the binding and frees the library; false when it was not loaded.
    bool Unload()
    {
        if (m_module == nullptr)
        {
            return false;
        }
        if (stop != nullptr)
        {
            stop();
        }
        const bool isFreed = ::FreeLibrary(m_module) != FALSE;
        m_module = nullptr;
        start = nullptr;
        stop = nullptr;
        getBlock = nullptr;
        return isFreed;
    }

    VpnBindStartFn start = nullptr;
    VpnBindStopFn stop = nullptr;
    VpnBindGetGlobalControlBlockFn getBlock = nullptr;

private:
    std::wstring m_path;
    HMODULE m_module = nullptr;
};
