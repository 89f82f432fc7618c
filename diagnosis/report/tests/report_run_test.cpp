#include "diagnosis/report/report_run.h"
#include "diagnosis/report/system_probes.h"

#include "common/text_conversion.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

// The report's sections written without a window. The test flavour's HTTP
// targets are "localhost" and a reserved name falling back to 127.0.0.1,
// served here on 127.0.0.1:80; the console commands are replaced by commands
// with known output, run through the same redirector path.

namespace
{

class ScriptedReport : public TextReport
{
public:
    std::vector<std::wstring> commands;
    std::map<std::wstring, std::wstring> substitutes;

    void RunCommandIntoReport(const wchar_t* commandLine) override
    {
        commands.push_back(commandLine);
        const auto substitute = substitutes.find(commandLine);
        TextReport::RunCommandIntoReport(substitute != substitutes.end() ? substitute->second.c_str()
                                                                         : L"cmd.exe /c exit");
    }
};

// Both flavours run on 64-bit Windows here: the 32-bit one under WOW64.
const wchar_t kIsOnWindows64Line[] = L"IsOnWindows64: Yes";

struct LinePattern
{
    const wchar_t* line;
    bool repeats = false; // one or more lines
};

// Every line of report matches its pattern, in order, and nothing follows.
template <size_t N>
void ExpectLayout(const std::wstring& report, const LinePattern (&patterns)[N])
{
    std::vector<std::wstring> lines;
    size_t start = 0;
    for (size_t end; (end = report.find(L"\r\n", start)) != std::wstring::npos; start = end + 2)
    {
        lines.push_back(report.substr(start, end - start));
    }
    ASSERT_EQ(start, report.size()) << "the report ends in a line end";
    size_t at = 0;
    for (const LinePattern& pattern : patterns)
    {
        const std::wregex expression(pattern.line);
        ASSERT_LT(at, lines.size()) << "missing: " << WideToAnsi(pattern.line);
        ASSERT_TRUE(std::regex_match(lines[at], expression))
            << "line " << at << ": " << WideToAnsi(lines[at]) << "\nexpected: " << WideToAnsi(pattern.line);
        for (++at; pattern.repeats && at < lines.size() && std::regex_match(lines[at], expression); ++at)
        {
        }
    }
    EXPECT_EQ(at, lines.size()) << "lines after the end";
}

OSVERSIONINFOW g_fakeVersion;

BOOL WINAPI FakeGetVersionEx(LPOSVERSIONINFOW info)
{
    const DWORD size = info->dwOSVersionInfoSize;
    memset(info, 0, size);
    memcpy(info, &g_fakeVersion, sizeof(g_fakeVersion));
    info->dwOSVersionInfoSize = size;
    return TRUE;
}

class ReportRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::wstring routeOutput = m_folder.Path() + L"route.txt";
        ASSERT_TRUE(WriteFileBytes(routeOutput, "route table\r\nlast line without its end"));
        // Enough lines to arrive in several reads.
        m_report.substitutes[SystemCommandLine(L"ipconfig.exe", L"/all")] =
            L"cmd.exe /c \"for /l %i in (1,1,1000) do @echo adapter %i\"";
        m_report.substitutes[SystemCommandLine(L"route.exe", L"print")] = L"cmd.exe /c type \"" + routeOutput + L"\"";
        m_report.substitutes[SystemCommandLine(L"netstat.exe", L"-an")] = L"cmd.exe /c echo connections";
        m_report.substitutes[SystemCommandLine(L"netstat.exe", L"-anb")] = L"cmd.exe /c echo connections with programs";
        ASSERT_TRUE(WriteFileBytes(m_list.Path(), "[C:\\Games\\game.exe]\r\n"));
    }

    ScratchFolder m_folder;
    ScopedProductList m_list;
    ScriptedReport m_report;
};

} // namespace

TEST_F(ReportRun, SectionsInOrderWithCommandsStreamed)
{
    LoopbackHttpServer server("127.0.0.1", MakeHttpAnswer(1234), 2);
    ASSERT_TRUE(server.IsListening());
    WriteReportSections(ReportOptions(), m_report);
    const std::wstring& report = m_report.Text();
    // By their full paths in the system folder, never by bare names.
    wchar_t system[MAX_PATH] = L"";
    ASSERT_NE(0u, ::GetSystemDirectoryW(system, MAX_PATH));
    EXPECT_EQ(m_report.commands, (std::vector<std::wstring>{ L"\"" + std::wstring(system) + L"\\ipconfig.exe\" /all",
                                                             L"\"" + std::wstring(system) + L"\\route.exe\" print" }));

    // One pattern per line, so that no expression runs over the whole report.
    static const LinePattern layout[] = {
        { LR"(================= Operating System =================)" },
        { LR"(Windows .*)" },
        // Wine runs 32-bit programs as a 64-bit system's WOW64 does.
        { kIsOnWindows64Line },
        { LR"(Datetime: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)" },
        { LR"(================= HTTP Connection =================)" },
        { LR"(Test HTTP Connection by localhost with backup IP 127\.0\.0\.1)" },
        { LR"(    gethostbyname: 127\.0\.0\.1)" },
        { LR"(    Recv total len = 1234, tick = \d+)" },
        { LR"()" },
        { LR"(Test HTTP Connection by vendor-site\.norvex\.invalid with backup IP 127\.0\.0\.1)" },
        { LR"(    gethostbyname failed\. \d+)" },
        { LR"(    Recv total len = 1234, tick = \d+)" },
        { LR"()" },
        { LR"(================= VpnBind ControlBlock =================)" },
        { LR"(GetVpnBindControlBlockInfo:)" },
        { LR"(    StartTime = \d+)" },
        { LR"(    StartupParmas\.VpnIP = 0x[0-9a-f]{8})" },
        { LR"()" },
        { LR"(NorvexDiagnosis \d+\.\d+\.\d+\.\d+)" },
        { LR"(.+NorvexBind(64)?\.dll, version \d+\.\d+\.\d+\.\d+)" },
        { LR"(Route pipe: .+)" },
        { LR"()" },
        { LR"(================= Process List =================)" },
        { LR"(\[\d+\] .*, CreateTime = \d+, ParentID=\d+|    .+)", true },
        { LR"()" },
        { LR"(================= LSP List =================)" },
        { LR"( LSP Entry .*|   .+|WSCGetProviderPath failed\. \d+)", true },
        { LR"()" },
        { LR"(================= Vpn Accelerated Apps =================)" },
        { LR"(\[C:\\Games\\game\.exe\])" },
        { LR"()" },
        { LR"(================= ipconfig =================)" },
        { LR"(adapter \d+)", true },
        { LR"(================= route =================)" },
        { LR"(route table)" },
        // The command's last line has no line end: the next header follows it.
        { LR"(last line without its end================= Vpn Accelerated Processes =================)" },
        { LR"(Binding: (started at .*|not started|unknown, .*))" },
        { LR"(\[\d+\] .*, section ".*": .+)", true },
        { LR"()" },
        { LR"(================= LSP Health =================)" },
        { LR"((OK|Note|Problem): (32|64)-bit catalog: .+)", true },
        { LR"(LSP Health: (OK|\d+ problem\(s\)))" },
        { LR"()" },
        { LR"(================= Findings =================)" },
        { LR"(- .+|    what to do: .+|No problems found)", true },
        { LR"()" },
        { LR"(================= \[over\] =================)" },
    };
    ExpectLayout(report, layout);
    // Every line of the command once, in order, over all its reads.
    std::wstring adapters = L"================= ipconfig =================\r\n";
    for (int i = 1; i <= 1000; ++i)
    {
        adapters += L"adapter " + std::to_wstring(i) + L"\r\n";
    }
    EXPECT_NE(report.find(adapters + L"================= route"), std::wstring::npos);
    EXPECT_NE(report.find(L".exe, CreateTime = "), std::wstring::npos);
    EXPECT_EQ(server.Requests().size(), 2u);
}

// netstat only when asked, and without -b on Windows 2000, whose netstat
// lacks it.
TEST_F(ReportRun, NetstatOnlyWhenAskedAndItsFormByVersion)
{
    static const struct
    {
        DWORD major;
        DWORD minor;
        const wchar_t* expected;
    } cases[] = {
        { 5, 0, L"last line without its end================= netstat =================\r\nconnections\r\n"
                L"================= Vpn Accelerated Processes" },
        { 6, 1, L"================= netstat =================\r\nconnections with programs\r\n"
                L"================= Vpn Accelerated Processes" },
    };
    LoopbackHttpServer server("127.0.0.1", MakeHttpAnswer(100), 4);
    g_fakeVersion = {};
    g_fakeVersion.dwPlatformId = VER_PLATFORM_WIN32_NT;
    g_pfnGetVersionEx = FakeGetVersionEx;
    ReportOptions options;
    options.isNetConnections = true;
    for (const auto& c : cases)
    {
        ScriptedReport report;
        report.substitutes = m_report.substitutes;
        g_fakeVersion.dwMajorVersion = c.major;
        g_fakeVersion.dwMinorVersion = c.minor;
        WriteReportSections(options, report);
        EXPECT_NE(report.Text().find(c.expected), std::wstring::npos) << WideToAnsi(report.Text().substr(0, 200));
        EXPECT_EQ(report.commands.size(), 3u);
    }
    g_pfnGetVersionEx = ::GetVersionExW;
}

// Console programs write in the OEM code page (437 here, with 1252 as the
// ANSI one): their text is decoded in it, and a character of it that the
// saved report's ANSI code page also holds comes out as itself.
TEST_F(ReportRun, CommandOutputIsReadInTheConsolesCodePage)
{
    const std::wstring words = L"Verbindungsst\u00e4rke: gro\u00df, caf\u00e9 \u00bd";
    const std::string oem = EncodeCodePage(CP_OEMCP, words);
    ASSERT_NE(oem, WideToAnsi(words)) << "the two code pages must differ for this test";
    const std::wstring oemFile = m_folder.Path() + L"oem.txt";
    ASSERT_TRUE(WriteFileBytes(oemFile, oem + "\r\n"));

    TextReport report;
    report.RunCommandIntoReport((L"cmd.exe /c type \"" + oemFile + L"\"").c_str());
    EXPECT_EQ(report.Text(), words + L"\r\n");
}

// The first byte of a double-byte character that ends one read waits for
// its second byte; single-byte code pages keep every byte.
TEST(ConsoleText, SplitDoubleByteCharactersWaitForTheirSecondByte)
{
    static const struct
    {
        unsigned int codePage;
        const char* bytes;
        size_t whole;
    } cases[] = {
        {932, "\x82\xa0\x82", 2},       // hiragana a, then a lead byte alone
        {932, "\x82\xa0", 2},
        {932, "a\x82", 1},
        {932, "\x82\x82\x82", 2},       // a trail byte that looks like a lead byte
        {437, "\x82\xa0\x82", 3},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.codePage << " " << c.bytes);
        EXPECT_EQ(c.whole, WholeCharacterBytes(c.codePage, c.bytes, std::strlen(c.bytes)));
    }
}
