/*
 * Reads the list of provider ids in the Winsock catalog of the bitness this program does not see
 * itself. A 64-bit build calls WSCEnumProtocols32 from ws2_32.dll; a 32-bit build runs the 64-bit
 * netsh through Sysnative and takes the braced GUIDs from its listing. ReadOtherCatalog works out
 * the bitness and then reads, unless SetOtherCatalogReader installed a reader to use instead.
 * Every failure leaves isRead false with the reason in whyNot, and any exception becomes a catalog
 * whose reason is "out of memory".
 */
#include "diagnosis/report/other_catalog.h"

#include "diagnosis/report/console_redirector.h"

#include "common/guid.h"
#include "common/platform.h"

#include <winsock2.h>
#include <ws2spi.h>

#include <algorithm>

namespace
{

// When not null, ReadOtherCatalog calls this instead of reading the system's catalog.
OtherCatalogReader g_reader = nullptr;

// The bitness of the catalog this program does not see; 0 on 32-bit Windows.
int OtherCatalogBits()
{
    // A 64-bit program gives 32; a 32-bit program gives 64 on 64-bit Windows and 0 on 32-bit
    // Windows.
    return kProgramBits == 64 ? 32 : IsWindows64() ? 64 : 0;
}

#if defined(_WIN64)

using EnumProtocols32Fn = int(WSPAPI*)(LPINT, LPWSAPROTOCOL_INFOW, LPDWORD, LPINT);

OtherCatalog ReadWithEnumProtocols32()
{
    OtherCatalog catalog;
    catalog.bits = 32;
    // Without this export the catalog stays unread, and the reason is given.
    const auto enumerate = FindLoadedExport<EnumProtocols32Fn>(L"ws2_32.dll", "WSCEnumProtocols32");
    if (enumerate == nullptr)
    {
        catalog.whyNot = L"ws2_32.dll has no WSCEnumProtocols32";
        return catalog;
    }
    std::vector<WSAPROTOCOL_INFOW> entries;
    DWORD cbEntries = 0;
    int error = 0;
    int count = SOCKET_ERROR;
    // The catalog may grow between the two calls: a few tries.
    for (int attempt = 0; attempt < 3 && count == SOCKET_ERROR; ++attempt)
    {
        // The first pass has cbEntries at 0, so the buffer holds one entry. After WSAENOBUFS the
        // next pass sizes it to the reported byte count plus one spare entry: a report of 10
        // entries' bytes gives 11.
        entries.resize(cbEntries / sizeof(WSAPROTOCOL_INFOW) + 1);
        cbEntries = static_cast<DWORD>(entries.size() * sizeof(WSAPROTOCOL_INFOW));
        count = enumerate(nullptr, entries.data(), &cbEntries, &error);
        // Any error other than a buffer that is too small ends the tries at once.
        if (count == SOCKET_ERROR && error != WSAENOBUFS)
        {
            break;
        }
    }
    if (count == SOCKET_ERROR)
    {
        catalog.whyNot = L"WSCEnumProtocols32 failed. " + std::to_wstring(error);
        return catalog;
    }
    // Clamped to the buffer's entry count, so the copy never indexes past the end of entries.
    count = std::min(count, static_cast<int>(entries.size()));
    for (int i = 0; i < count; ++i)
    {
        catalog.providerIds.push_back(entries[static_cast<size_t>(i)].ProviderId);
    }
    catalog.isRead = true;
    return catalog;
}

#else

// Sysnative is the 64-bit system folder as WOW64 shows it to 32-bit
// programs (Vista and later; on the 64-bit Windows XP only with an update).
OtherCatalog ReadWithNetsh()
{
    OtherCatalog catalog;
    catalog.bits = 64;
    wchar_t windows[MAX_PATH] = L"";
    const UINT cchWindows = ::GetWindowsDirectoryW(windows, MAX_PATH);
    if (cchWindows == 0 || cchWindows >= MAX_PATH)
    {
        catalog.whyNot = L"the Windows folder is not known";
        return catalog;
    }
    // For example C:\Windows\Sysnative\netsh.exe; when that file is not there, the catalog is left
    // unread.
    const std::wstring netsh = std::wstring(windows) + L"\\Sysnative\\netsh.exe";
    if (::GetFileAttributesW(netsh.c_str()) == INVALID_FILE_ATTRIBUTES)
    {
        catalog.whyNot = L"this 32-bit program cannot read it, and cannot reach the 64-bit netsh (" + netsh + L")";
        return catalog;
    }
    const std::wstring commandLine = L"\"" + netsh + L"\" winsock show catalog";
    bool didFinish = false;
    const std::string output = RunCommandForOutput(commandLine.c_str(), kCatalogListingTimeoutMs, &didFinish);
    // didFinish stays false when the timeout passes first, so no partial output is parsed.
    if (!didFinish)
    {
        catalog.whyNot = netsh + L" winsock show catalog did not finish within " +
                         std::to_wstring(kCatalogListingTimeoutMs / 1000) + L" s";
        return catalog;
    }
    // Output that holds no GUID at all counts as a failure, not as an empty catalog.
    if (!ParseCatalogListing(output, &catalog.providerIds))
    {
        catalog.whyNot = netsh + L" winsock show catalog gave no catalog listing";
        return catalog;
    }
    catalog.isRead = true;
    return catalog;
}

#endif

OtherCatalog ReadOtherCatalogOfTheSystem(int bits)
{
    if (bits == 0)
    {
        // Only on 32-bit Windows: a default catalog, neither read nor given a reason.
        return OtherCatalog();
    }
#if defined(_WIN64)
    return ReadWithEnumProtocols32();
#else
    return ReadWithNetsh();
#endif
}

} // namespace

bool ParseCatalogListing(const std::string& output, std::vector<GUID>* providerIds)
{
    providerIds->clear();
    // A braced GUID is 38 characters. A brace with fewer than 38 characters after it ends the
    // scan, and each brace whose text does not parse is skipped.
    constexpr size_t kGuidChars = 38;
    for (size_t at = output.find('{'); at != std::string::npos && at + kGuidChars <= output.size();
         at = output.find('{', at + 1))
    {
        GUID guid;
        if (ParseBracedGuid(output.c_str() + at, &guid))
        {
            providerIds->push_back(guid);
        }
    }
    return !providerIds->empty();
}

OtherCatalog ReadOtherCatalog()
{
    const int bits = OtherCatalogBits();
    try
    {
        // The bitness is worked out before the try, so the catalog built in the catch still
        // carries it.
        return g_reader != nullptr ? g_reader() : ReadOtherCatalogOfTheSystem(bits);
    }
    catch (...)
    {
        OtherCatalog catalog;
        catalog.bits = bits;
        catalog.whyNot = L"out of memory";
        return catalog;
    }
}

void SetOtherCatalogReader(OtherCatalogReader reader)
{
    g_reader = reader;
}
