#include "diagnosis/report/vpnbind_probes.h"

#include "bind/control/vpn_bind_api.h"
#include "common/text_conversion.h"
#include "common/ini_snapshot.h"
#include "common/platform.h"
#include "common/product_paths.h"
#include "common/provider_files.h"
#include "diagnosis/report/report_text.h"

#include <cstring>
#include <vector>

std::wstring OwnProviderPath()
{
    const std::wstring folder = GetProgramFolder();
    return folder.empty() ? std::wstring() : folder + kOwnProviderFile;
}

namespace
{

constexpr size_t kListChunkBytes = 4096;
// Long enough for a server between two clients to offer an instance again;
// WaitNamedPipeW takes 0 for "the server's default", which is never wanted.
constexpr DWORD kRoutePipeProbeWaitMs = 100;

} // namespace

std::wstring GetVpnBindControlBlockInfo()
{
    return ControlBlockInfoFrom(OwnProviderPath().c_str());
}

std::wstring ControlBlockInfoFrom(const wchar_t* libraryName)
{
    // Never released: the block stays mapped for the rest of the process, and
    // a later run finds the library already loaded.
    HMODULE provider = ::LoadLibraryW(libraryName);
    if (provider == nullptr)
    {
        return L"GetVpnBindControlBlockInfo: load library failed, no vpnbind installed?\r\n";
    }
    auto getControlBlock = FindExport<VpnBindGetGlobalControlBlockFn>(provider, "VpnBindGetGlobalControlBlock");
    if (getControlBlock == nullptr)
    {
        return L"GetVpnBindControlBlockInfo: get proc address failed, old vpnbind installed?\r\n";
    }
    const VpnBindGlobalControlBlock* block = getControlBlock();
    if (block == nullptr)
    {
        return L"GetVpnBindControlBlockInfo: get control block failed, no memory mapping file?\r\n";
    }
    // Read without the block's mutex, as a snapshot.
    const ULONGLONG startTime = FileTimeValue(block->StartTime);
    const DWORD vpnIp = block->StartupParmas.VpnIP;
    return FormatText(L"GetVpnBindControlBlockInfo:\r\n    StartTime = %I64d\r\n    StartupParmas.VpnIP = 0x%08x\r\n",
                      static_cast<LONGLONG>(startTime), static_cast<unsigned>(vpnIp));
}

bool ReadControlBlock(VpnBindGlobalControlBlock* copy)
{
    HMODULE provider = ::LoadLibraryW(OwnProviderPath().c_str());
    const auto getControlBlock = FindExport<VpnBindGetGlobalControlBlockFn>(provider, "VpnBindGetGlobalControlBlock");
    const VpnBindGlobalControlBlock* block = getControlBlock != nullptr ? getControlBlock() : nullptr;
    if (block == nullptr)
    {
        return false;
    }
    // Read without the block's mutex, as a snapshot.
    *copy = *block;
    return true;
}

RoutePipeState ProbeRoutePipe(DWORD* error)
{
    *error = 0;
    if (::WaitNamedPipeW(NORVEX_ROUTE_PIPE_NAME, kRoutePipeProbeWaitMs))
    {
        return RoutePipeState::Free;
    }
    *error = ::GetLastError();
    switch (*error)
    {
    case ERROR_SEM_TIMEOUT:
        return RoutePipeState::Busy;
    case ERROR_FILE_NOT_FOUND:
        return RoutePipeState::Missing;
    default:
        return RoutePipeState::Unknown;
    }
}

std::wstring RoutePipeText(RoutePipeState state, DWORD error)
{
    switch (state)
    {
    case RoutePipeState::Free:
        return L"Route pipe: there (a route server is running)\r\n";
    case RoutePipeState::Busy:
        return L"Route pipe: there, but every instance stayed busy (the route server is busy or stuck)\r\n";
    case RoutePipeState::Missing:
        return L"Route pipe: missing (no route server is running)\r\n";
    case RoutePipeState::Unknown:
        break;
    }
    return FormatText(L"Route pipe: cannot be checked (error %d)\r\n", static_cast<int>(error));
}

std::wstring FileVersionText(const wchar_t* path)
{
    DWORD handle = 0;
    const DWORD cbInfo = ::GetFileVersionInfoSizeW(path, &handle);
    std::vector<BYTE> info(cbInfo);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT cbFixed = 0;
    if (cbInfo == 0 || !::GetFileVersionInfoW(path, 0, cbInfo, info.data())
        || !::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &cbFixed) || fixed == nullptr
        || cbFixed < sizeof(VS_FIXEDFILEINFO))
    {
        return L"unknown";
    }
    return FormatText(L"%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                      HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
}

std::wstring ListFileText(const std::wstring& path, bool* isTooLarge)
{
    // Read as the provider reads it: shared for reading and writing (the VPN
    // client may be writing the list), and not at all past the size limit.
    const std::string bytes = ReadCappedFile(path, isTooLarge);
    // Each 4096-byte piece counts up to its first NUL.
    std::string text;
    for (size_t begin = 0; begin < bytes.size(); begin += kListChunkBytes)
    {
        const size_t cbChunk = bytes.size() - begin < kListChunkBytes ? bytes.size() - begin : kListChunkBytes;
        const char* chunk = bytes.data() + begin;
        const void* nul = std::memchr(chunk, '\0', cbChunk);
        text.append(chunk, nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - chunk) : cbChunk);
    }
    return AnsiToWide(text.data(), text.size());
}
