// What any local user can put in the provider's and the report's way: the
// machine-wide objects under our names, the list file, the folders the
// elevated report starts programs from. Each row sets one up and shows that
// the product passes it by instead of faulting, trusting or running it.
#include "bind/control/control_block.h"
#include "bind/control/process_records.h"
#include "bind/core/decision_record.h"
#include "bind/process/provider_state.h"
#include "common/app_list.h"
#include "common/ini_snapshot.h"
#include "common/platform.h"
#include "common/product_paths.h"
#include "common/shared_view.h"
#include "diagnosis/report/catalog_view.h"
#include "diagnosis/report/process_verdicts.h"
#include "diagnosis/report/report_run.h"
#include "diagnosis/report/vpnbind_probes.h"
#include "tests/support/test_support.h"
#include "tests/shipped_dir.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace
{

constexpr DWORD kPageBytes = 4096;

// Sections that another user made first: under the table's name one page,
// or the whole size reserved only; and a reserved control block.
void ExpectSquattedSectionsAreLeftAlone()
{
    for (const DWORD cbSize : {kPageBytes, static_cast<DWORD>(sizeof(ProcessRecordTable))})
    {
        SCOPED_TRACE(cbSize);
        const DWORD protection = cbSize == kPageBytes ? PAGE_READWRITE : PAGE_READWRITE | SEC_RESERVE;
        const UniqueObject squat(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, protection, 0, cbSize,
                                                      NORVEX_PROCESS_RECORDS_NAME));
        ASSERT_TRUE(squat && ::GetLastError() != ERROR_ALREADY_EXISTS) << "the table's name is taken already";
        const UniqueView view(::MapViewOfFile(squat.Get(), FILE_MAP_READ, 0, 0, kPageBytes));
        ASSERT_TRUE(view);
        RecordStartupDecision(BindType{L"Tests", 0, 0, 0, L""}, true);
        CloseDecisionRecord();
        SharedViewState state = SharedViewState::Missing;
        EXPECT_EQ(0u, ReadProcessRecords(&state).size());
        EXPECT_EQ(static_cast<int>(SharedViewState::Unusable), static_cast<int>(state));
        // Wine lets a reserved page be written without a fault: what the provider wrote shows here.
        const std::vector<BYTE> zeros(kPageBytes);
        EXPECT_EQ(0, std::memcmp(view.get(), zeros.data(), kPageBytes)) << "the provider wrote into it";
        // The VPN client's start does not take it for its table either.
        CreateProcessRecordTable();
        EXPECT_EQ(nullptr, ProcessRecordsMapping);
    }
    MapGlobalControlBlock(UniqueObject(
        ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE, 0, kPageBytes, nullptr)));
    EXPECT_EQ(nullptr, ControlBlock);
    CloseGlobalControlBlock();
}

// Every slot holds the record of an intercepted process that still runs
// (this one), with a section that has no end; one slot's process has ended.
void ExpectGarbageRecordsKeepTheInterceptedOnes()
{
    CreateProcessRecordTable();
    UniqueView view = MapCheckedView(ProcessRecordsMapping, FILE_MAP_READ | FILE_MAP_WRITE, sizeof(ProcessRecordTable));
    ASSERT_TRUE(view);
    auto* table = static_cast<ProcessRecordTable*>(view.get());
    table->ClaimCount = 0x7FFFFFF0;
    const ULONGLONG ownCreateTime = GetProcessCreateTime(::GetCurrentProcessId());
    for (ProcessRecord& record : table->Records)
    {
        std::memset(static_cast<void*>(&record), 0xA5, sizeof(record));
        record.Sequence = 2;
        record.ProcessId = ::GetCurrentProcessId();
        record.CreateTime = ownCreateTime;
        record.Flags = kRecordHooked | 0xF0;
        record.DecidedAt = ~0ULL;
    }
    ProcessRecord& ended = table->Records[77];
    ended.CreateTime = ownCreateTime - 1; // not this process: it has ended
    const std::vector<BYTE> before(reinterpret_cast<BYTE*>(table->Records), reinterpret_cast<BYTE*>(table + 1));
    // A process started in passing takes no slot of an intercepted one; an
    // intercepted one takes the slot whose process has ended.
    RecordStartupDecision(BindType(), false);
    EXPECT_EQ(0, std::memcmp(before.data(), table->Records, before.size())) << "an intercepted record was pushed out";
    CloseDecisionRecord();
    RecordStartupDecision(BindType{L"Tests", 0, 0, 0, L""}, true);
    CloseDecisionRecord();
    EXPECT_EQ(ProcessCreateTime, ended.CreateTime);
    EXPECT_EQ(std::wstring(L"Tests"), ended.Section);

    // The report reads the garbage whole, ends every section, and words
    // a verdict from a record of nonsense times without failing.
    SharedViewState state = SharedViewState::Missing;
    ProcessFacts facts;
    facts.record = ReadProcessRecords(&state).at(0);
    EXPECT_EQ(kRecordSectionChars - 1, std::wcslen(facts.record.Section));
    EXPECT_FALSE(VerdictText(Verdict::Intercepted, facts).empty());
    CloseGlobalControlBlock(); // and the table with it
}

void ExpectListOverTheSizeLimitIsIgnored()
{
    ScratchFolder folder;
    const std::wstring path = folder.Path() + L"applist.ini";
    std::string list = "[Tests]\r\nAppFullname=C:\\Apps\\t.exe\r\nActive=1\r\n";
    ASSERT_TRUE(WriteFileBytes(path, list));
    ASSERT_EQ(L"Tests", DetermineBindTypeFromList(path, L"C:\\Apps\\t.exe").section) << "the list as such selects";
    list.append(kMaxIniFileBytes + 1 - list.size(), ';');
    ASSERT_TRUE(WriteFileBytes(path, list));
    EXPECT_EQ(L"", DetermineBindTypeFromList(path, L"C:\\Apps\\t.exe").section);
    bool isTooLarge = false;
    EXPECT_EQ(L"", ListFileText(path, &isTooLarge));
    EXPECT_TRUE(isTooLarge);
}

// An empty common application data folder gives no data folder, never one of
// the current drive; a copy of the report program looks for the helper in a
// folder named x64 beside its own only in the build's layout.
void ExpectNoFolderOutsideTheProductsIsTrusted()
{
    EXPECT_EQ(L"", ProductDataFolderIn(L""));
    EXPECT_FALSE(IsBuildLayoutFolder(L"C:\\Tools\\") || IsBuildLayoutFolder(L"C:\\i686x\\"));
    EXPECT_TRUE(IsBuildLayoutFolder(L"Z:\\src\\dist\\i686\\"));
}

void ExpectIpconfigPlantedInTheCurrentFolderIsNotRun()
{
    ScratchFolder folder;
    const std::wstring planted = folder.Path() + L"ipconfig.exe";
    ASSERT_TRUE(::CopyFileW((GetTestBinFolder() + L"vpnclient.exe").c_str(), planted.c_str(), FALSE));
    // It names itself in what it prints, also for the report's arguments.
    const std::string plantedOutput = RunChild(L"\"" + planted + L"\" /all").output;
    ASSERT_NE(std::string::npos, plantedOutput.find("vpnclient")) << plantedOutput;
    wchar_t saved[MAX_PATH] = L"";
    ::GetCurrentDirectoryW(MAX_PATH, saved);
    ASSERT_TRUE(::SetCurrentDirectoryW(folder.Path().c_str()));
    TextReport report;
    report.RunCommandIntoReport(SystemCommandLine(L"ipconfig.exe", L"/all").c_str());
    ::SetCurrentDirectoryW(saved);
    EXPECT_EQ(std::wstring::npos, report.Text().find(L"vpnclient")) << "the planted program ran";
    EXPECT_FALSE(report.Text().empty()) << "the system's ipconfig ran";
}

// The descriptor a define of installer/Norvex.nsh gives, as Windows reads it;
// empty when there is none. Wine keeps no ACLs on files, so what the
// installer asks for is checked here.
UniqueLocal<void> ReadNsisDescriptor(const std::string& name)
{
    const std::string script = ReadFileBytes(std::wstring(kSourceFolder) + L"installer\\Norvex.nsh");
    std::smatch sddl;
    PSECURITY_DESCRIPTOR converted = nullptr;
    if (std::regex_search(script, sddl, std::regex("!define " + name + " \"([^\"]*)\"")))
    {
        ::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.str(1).c_str(), SDDL_REVISION_1, &converted,
                                                               nullptr);
    }
    return UniqueLocal<void>(converted);
}

// A data folder or applist.ini that a user made before the installer: no account but SYSTEM and the
// Administrators may write the folder, nothing is inherited from the common folder, applist.ini only inherits.
void ExpectDataFolderIsWritableByAdministratorsOnly()
{
    const UniqueLocal<void> folder = ReadNsisDescriptor("NORVEX_DATA_FOLDER_SDDL");
    const UniqueLocal<void> file = ReadNsisDescriptor("NORVEX_DATA_FILE_SDDL");
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    PSID owner = nullptr;
    BOOL isPresent = FALSE;
    BOOL isDefaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(file && ::GetSecurityDescriptorDacl(file.get(), &isPresent, &dacl, &isDefaulted));
    EXPECT_TRUE(isPresent && dacl != nullptr && dacl->AceCount == 0);
    ASSERT_TRUE(folder && ::GetSecurityDescriptorControl(folder.get(), &control, &revision)
                && ::GetSecurityDescriptorOwner(folder.get(), &owner, &isDefaulted)
                && ::GetSecurityDescriptorDacl(folder.get(), &isPresent, &dacl, &isDefaulted) && owner && dacl);
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited from the common folder";
    EXPECT_TRUE(::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    constexpr ACCESS_MASK kReading = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE | GENERIC_READ | GENERIC_EXECUTE;
    constexpr BYTE kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    bool doUsersRead = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i)
    {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        ASSERT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->Header.AceType);
        EXPECT_EQ(kInherited, ace->Header.AceFlags & kInherited) << "what the folder holds inherits it";
        const PSID sid = &ace->SidStart;
        EXPECT_TRUE(::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)
                    || (ace->Mask & ~kReading) == 0)
            << "ACE " << i << " lets another account do more than read";
        doUsersRead = doUsersRead || (::IsWellKnownSid(sid, WinBuiltinUsersSid) && (ace->Mask & FILE_READ_DATA) != 0);
    }
    EXPECT_TRUE(doUsersRead) << "every program reads the list";
}

TEST(HostileInputs, ArePassedByNeverTrustedOrRun)
{
    const struct
    {
        const char* input;
        void (*check)();
    } rows[] = {
        {"sections under our names that another user made first", ExpectSquattedSectionsAreLeftAlone},
        {"records full of garbage", ExpectGarbageRecordsKeepTheInterceptedOnes},
        {"an applist.ini over the size limit", ExpectListOverTheSizeLimitIsIgnored},
        {"an empty common application data folder, a folder named x64", ExpectNoFolderOutsideTheProductsIsTrusted},
        {"an ipconfig.exe planted in the report's current folder", ExpectIpconfigPlantedInTheCurrentFolderIsNotRun},
        {"a data folder or applist.ini made before the installer", ExpectDataFolderIsWritableByAdministratorsOnly},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.input);
        row.check();
    }
}

} // namespace
