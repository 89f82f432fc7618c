// The report of a healthy machine, written by the report's own code: both
// providers registered (the product's own registration, into catalogs held
// in memory), the binding started by a VPN client that serves the route
// pipe, and a listed program intercepted. The demo writes it to
// dist/sample_report_healthy.txt, which becomes docs/sample_report_healthy.txt
// (docs/maintaining.md); the test suite runs it too, since such a machine
// must show no problem at all: a false one would send support after nothing.
//
// usage: healthy_report [<file>]   writes the report, behind a first line
// that says how it was made, to <file>. Exit code 0 when the report shows
// the listed program intercepted and no problem; otherwise 1, and the
// report goes to standard output.
#include "bind/process/provider_state.h"
#include "common/bind_entries.h"
#include "common/guid.h"
#include "common/provider_files.h"
#include "common/text_conversion.h"
#include "diagnosis/report/catalog_view.h"
#include "diagnosis/report/report_run.h"
#include "diagnosis/report/report_text.h"
#include "standins/vpnclient/route_server.h"
#include "tests/shipped_dir.h"
#include "tests/support/in_memory_catalog.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/provider_library.h"
#include "tests/support/provider_probe.h"
#include "tests/support/route_test.h"
#include "tests/support/test_support.h"

#include <winsock2.h>
#include <ws2spi.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

std::wstring g_otherProvider;

// Windows' own base providers as Windows 7 lists them, one file for all.
WSAPROTOCOL_INFOW Base(int family, int type, int protocol, const wchar_t* name)
{
    static const GUID kIpv4 = {0xe70f1aa0, 0xab8b, 0x11cf, {0x8c, 0xa3, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92}};
    static const GUID kIpv6 = {0xf9eab0c0, 0x26d4, 0x11d0, {0xbb, 0xbf, 0x00, 0xaa, 0x00, 0x6c, 0x34, 0xe4}};
    WSAPROTOCOL_INFOW info{};
    info.ProviderId = family == AF_INET ? kIpv4 : kIpv6;
    info.iAddressFamily = family;
    info.iSocketType = type;
    info.iProtocol = protocol;
    info.iVersion = 2;
    info.dwServiceFlags1 = type == SOCK_STREAM ? 0x20066 : 0x20609;
    info.dwProviderFlags = type == SOCK_RAW ? 0xC : 0x8;
    info.ProtocolChain.ChainLen = BASE_PROTOCOL;
    std::wcsncpy(info.szProtocol, name, WSAPROTOCOL_LEN);
    return info;
}

// The other bitness's catalog: the same entries, ours naming that
// bitness's provider.
CatalogView ReadOtherBitnessCatalog()
{
    CatalogView view = ReadOwnCatalog();
    view.bits = sizeof(void*) == 8 ? 32 : 64;
    for (CatalogEntry& entry : view.entries)
    {
        for (const GUID& ours : BindProviderGuids)
        {
            if (IsSameGuid(ours, entry.providerId))
            {
                entry.path = entry.expandedPath = g_otherProvider;
            }
        }
    }
    return view;
}

// The report of the machine as above; empty when it could not be set up.
std::wstring WriteHealthyReport()
{
    InMemoryCatalog catalog;
    const std::wstring mswsock = L"%SystemRoot%\\system32\\mswsock.dll";
    catalog.AddEntry(Base(AF_INET, SOCK_STREAM, IPPROTO_TCP, L"MSAFD Tcpip [TCP/IP]"), mswsock);
    catalog.AddEntry(Base(AF_INET, SOCK_DGRAM, IPPROTO_UDP, L"MSAFD Tcpip [UDP/IP]"), mswsock);
    catalog.AddEntry(Base(AF_INET, SOCK_RAW, 0, L"MSAFD Tcpip [RAW/IP]"), mswsock);
    catalog.AddEntry(Base(AF_INET6, SOCK_STREAM, IPPROTO_TCP, L"MSAFD Tcpip [TCP/IPv6]"), mswsock);
    catalog.AddEntry(Base(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, L"MSAFD Tcpip [UDP/IPv6]"), mswsock);
    lstrcpynW(ProviderPath, (std::wstring(kShippedFolder) + kOwnProviderFile).c_str(), kProviderPathChars);
    if (kShippedFolder[0] == L'\0' || kOtherShippedFolder[0] == L'\0' || DllRegisterServer() != S_OK)
    {
        std::printf("healthy_report: the providers could not be registered in memory\n");
        return std::wstring();
    }
    g_otherProvider = std::wstring(kOtherShippedFolder) + ProviderFileForBits(sizeof(void*) == 8 ? 32 : 64);
    SetOtherCatalogReader(ReadOtherBitnessCatalog);

    // The VPN client: route server first, then the binding, through the
    // provider beside this program, which the report loads too.
    RouteServer server;
    const std::wstring provider = GetTestBinFolder() + kOwnProviderFile;
    ProviderLibrary library(provider);
    ProviderProbe probe;
    if (!server.Start(kRoutePipeName, 4, RouteReplyPlan{}) || !library.IsLoaded() || !probe.IsReady())
    {
        std::printf("healthy_report: no route server, provider or listed program\n");
        return std::wstring();
    }
    library.start(0, Ipv4(10, 77, 0, 2));
    ::Sleep(20); // the listed program is created strictly after the start
    HeldChild listed(probe.Program(), L"\"" + provider + L"\"",
                     L"NorvexHealthyProbe-" + std::to_wstring(::GetCurrentProcessId()));
    // It asks for the routes of its four hosts.
    if (!listed.IsStarted() || !server.WaitForRequests(4, 60000))
    {
        std::printf("healthy_report: the listed program asked for no routes\n");
        return std::wstring();
    }
    LoopbackHttpServer http("127.0.0.1", MakeHttpAnswer(1234), 2);
    TextReport report;
    report.AppendReportText(L"Current network status:OK\r\nComments:everything works\r\n");
    WriteReportSections(ReportOptions(), report);
    DWORD exitCode = 1;
    listed.Release(30000, &exitCode);
    SetOtherCatalogReader(nullptr);
    return report.Text();
}

bool IsHealthy(const std::wstring& text)
{
    return text.find(L"Route pipe: there (") != std::wstring::npos
           && text.find(L", section \"Probe\": intercepted since ") != std::wstring::npos
           && text.find(L"4 routes asked, 4 yes, 0 refused, 0 without a route server, 0 unanswered\r\n")
                  != std::wstring::npos
           && text.find(L"\r\nLSP Health: OK\r\n") != std::wstring::npos
           && text.find(L"== Findings =================\r\nNo problems found\r\n") != std::wstring::npos;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    const std::wstring text = WriteHealthyReport();
    if (!IsHealthy(text))
    {
        std::printf("healthy_report: the report of a healthy machine is not healthy:\n%s\n", WideToAnsi(text).c_str());
        return 1;
    }
    const std::wstring madeBy = FormatText(
        L"(Made by demos/healthy_report.cpp in the demo of build.sh, %d-bit, under Wine: the report's own code, "
        L"with Winsock catalogs held in memory in which both providers are registered; Wine has no route.exe. "
        L"docs/maintaining.md says how to make it again.)\r\n",
        static_cast<int>(sizeof(void*) * 8));
    if (argc >= 2 && !WriteFileBytes(argv[1], WideToAnsi(madeBy + text)))
    {
        std::printf("healthy_report: cannot write %ls\n", argv[1]);
        return 1;
    }
    std::printf("healthy_report: no problem found\n");
    return 0;
}
