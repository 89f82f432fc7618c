// The wording of the report's judgements, once, against a golden file: the
// verdict of each kind of process, both catalogs' health with their damage,
// and the findings they add. The decisions themselves are tested in
// process_verdicts_test.cpp and lsp_health_test.cpp; a change of wording
// shows here as a difference to the golden file, which is then rewritten
// with NORVEX_WRITE_GOLDEN=1 and read in review.
#include "diagnosis/report/lsp_health.h"
#include "diagnosis/report/process_verdicts.h"
#include "diagnosis/report/report_text.h"

#include "tests/support/in_memory_catalog.h"
#include "common/bind_entries.h"
#include "common/text_conversion.h"
#include "tests/shipped_dir.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

namespace
{

CatalogEntry Entry(DWORD id, int which, int family, int protocol, std::vector<DWORD> chain, const wchar_t* file)
{
    CatalogEntry entry;
    entry.id = id;
    entry.providerId = which >= 0 ? BindProviderGuids[which] : TestGuid(0xE70 + id);
    entry.family = family;
    entry.protocol = protocol;
    entry.chainLength = static_cast<int>(chain.size());
    entry.chain = chain;
    entry.name = which >= 0 ? BindProviderNames[which] : L"Other entry " + std::to_wstring(id);
    entry.path = entry.expandedPath = file;
    entry.file = ProviderFileState::Present;
    return entry;
}

TEST(GoldenReport, VerdictsHealthAndFindingsReadAsWritten)
{
    std::wstring text;
    ProcessFacts facts;
    facts.processId = 42;
    facts.imagePath = L"C:\\Games\\game.exe";
    facts.isImagePathFull = true;
    facts.bits = 64;
    facts.record.DecidedAt = 0x01DB6A0000000000ULL;
    facts.record.ForceWSPBind = 1;
    facts.record.RoutesAsked = 12;
    facts.record.RoutesPrepared = 8;
    facts.record.RoutesRefused = 1;
    facts.record.RoutesWithoutServer = 1;
    facts.record.RoutesUnanswered = 1;
    facts.record.RoutesFailed = 1;
    lstrcpynW(facts.record.Section, L"Game", kRecordSectionChars);
    for (int verdict = 0; verdict <= static_cast<int>(Verdict::ModulesUnknown); ++verdict)
    {
        facts.whyModulesUnknown = verdict % 2 == 0 ? L"" : L"ntdll.dll has no NtWow64QueryInformationProcess64";
        text += VerdictText(static_cast<Verdict>(verdict), facts) + L"\r\n";
    }
    // What differs between runs and flavours is marked in the golden file:
    // the decision's local time, and this program's bitness.
    for (const auto& mark : {std::make_pair(LocalTimeText(facts.record.DecidedAt, false), L"<local time>"),
                             std::make_pair(L"this " + std::to_wstring(sizeof(void*) * 8) + L"-bit", L"this <n>-bit")})
    {
        text.replace(text.find(mark.first), mark.first.size(), mark.second);
    }

    // A 32-bit catalog whose UDP chain is gone and whose TCP sockets go to
    // another chain first; a 64-bit one registered with the 32-bit file.
    CatalogView bits32;
    bits32.bits = 32;
    bits32.isRead = true;
    bits32.entries = {Entry(30, -1, AF_INET, IPPROTO_TCP, {31, 1}, L"C:\\Other\\other.dll"),
                      Entry(11, kBindTcp, AF_INET, IPPROTO_TCP, {10, 1}, L"C:\\Windows\\system32\\NorvexBind.dll"),
                      Entry(10, kBindLayered, 0, 0, {}, L"C:\\Windows\\system32\\NorvexBind.dll"),
                      Entry(31, -1, 0, 0, {}, L"C:\\Other\\other.dll"),
                      Entry(1, -1, AF_INET, IPPROTO_TCP, {0}, L"C:\\Windows\\system32\\mswsock.dll"),
                      Entry(2, -1, AF_INET, IPPROTO_UDP, {0}, L"C:\\Windows\\system32\\mswsock.dll")};
    CatalogView bits64 = bits32;
    bits64.bits = 64;
    bits64.entries.erase(bits64.entries.begin());
    bits64.entries.insert(bits64.entries.begin() + 1,
                          Entry(12, kBindUdp, AF_INET, IPPROTO_UDP, {10, 2}, L"C:\\Windows\\system32\\NorvexBind.dll"));
    Findings findings;
    text += LspHealthText({CheckCatalog(bits32), CheckCatalog(bits64)}, &findings);
    text += FindingsText(findings);

    const std::wstring golden = std::wstring(kSourceFolder) + L"diagnosis\\report\\tests\\golden_report.txt";
    const std::string written = WideToAnsi(text);
    wchar_t update[2] = L"";
    if (::GetEnvironmentVariableW(L"NORVEX_WRITE_GOLDEN", update, 2) == 1 && update[0] == L'1')
    {
        FILE* file = _wfopen(golden.c_str(), L"wb");
        ASSERT_NE(nullptr, file);
        std::fwrite(written.data(), 1, written.size(), file);
        std::fclose(file);
    }
    EXPECT_EQ(ReadFileBytes(golden), written);
}

} // namespace
