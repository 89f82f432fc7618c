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
#include <functional>
#include <string>
#include <vector>

namespace
{

constexpr DWORD kPageBytes = 4096;

// A mapping under a name, as another user would make it first. Empty when
// the name is taken already (then the row cannot be set up: a failure).
UniqueObject SquatMapping(const wchar_t* name, DWORD protection, DWORD cbSize)
{
    UniqueObject mapping(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, protection, 0, cbSize, name));
    if (mapping && ::GetLastError() == ERROR_ALREADY_EXISTS)
    {
        mapping.Reset();
    }
    return mapping;
}

void ExpectSquattedTableUnused(DWORD protection, DWORD cbSize)
{
    const UniqueObject squat = SquatMapping(NORVEX_PROCESS_RECORDS_NAME, protection, cbSize);
    ASSERT_TRUE(squat) << "the table's name is taken already";
    const UniqueView view(::MapViewOfFile(squat.Get(), FILE_MAP_READ, 0, 0, kPageBytes));
    ASSERT_TRUE(view);
    // An intercepted and a passing start-up, and the report, over it.
    BindType listed;
    listed.section = L"Tests";
    for (const BindType& decision : {BindType(), listed})
    {
        CloseDecisionRecord();
        RecordStartupDecision(decision, !decision.section.empty());
    }
    CloseDecisionRecord();
    SharedViewState state = SharedViewState::Missing;
    EXPECT_EQ(0u, ReadProcessRecords(&state).size());
    EXPECT_EQ(static_cast<int>(SharedViewState::Unusable), static_cast<int>(state));
    // Wine lets a reserved page be written without a fault, so what the
    // provider wrote would show here.
    const std::vector<BYTE> zeros(kPageBytes);
    EXPECT_EQ(0, std::memcmp(view.get(), zeros.data(), kPageBytes)) << "the provider wrote into it";
    // The VPN client's start does not take it for its table either.
    CreateProcessRecordTable();
    EXPECT_EQ(nullptr, ProcessRecordsMapping);
}

// Every slot holds the record of an intercepted process that still runs
// (this one), with a section that has no end; one slot's process has ended.
void ExpectGarbageTableKeepsInterceptedRecords()
{
    CreateProcessRecordTable();
    ASSERT_NE(nullptr, ProcessRecordsMapping);
    UniqueView view = MapCheckedView(ProcessRecordsMapping, FILE_MAP_READ | FILE_MAP_WRITE, sizeof(ProcessRecordTable));
    ASSERT_TRUE(view);
    auto* table = static_cast<ProcessRecordTable*>(view.get());
    table->ClaimCount = 0x7FFFFFF0;
    const ULONGLONG ownCreateTime = GetProcessCreateTime(::GetCurrentProcessId());
    for (DWORD slot = 0; slot < kProcessRecordSlots; ++slot)
    {
        ProcessRecord& record = table->Records[slot];
        std::memset(static_cast<void*>(&record), 0xA5, sizeof(record));
        record.Sequence = 2;
        record.ProcessId = ::GetCurrentProcessId();
        record.CreateTime = ownCreateTime;
        record.Flags = kRecordHooked | 0xF0;
        record.DecidedAt = ~0ULL;
    }
    const DWORD endedSlot = 77;
    table->Records[endedSlot].CreateTime = ownCreateTime - 1; // not this process: it has ended
    std::vector<BYTE> before(sizeof(ProcessRecordTable));
    std::memcpy(before.data(), table, before.size());

    // A process started in passing takes no slot of an intercepted one.
    const ULONGLONG savedCreateTime = ProcessCreateTime;
    ProcessCreateTime = ownCreateTime + 10;
    CloseDecisionRecord();
    RecordStartupDecision(BindType(), false);
    EXPECT_EQ(0, std::memcmp(before.data() + sizeof(LONG) * 4, reinterpret_cast<const BYTE*>(table) + sizeof(LONG) * 4,
                             before.size() - sizeof(LONG) * 4))
        << "a record of an intercepted process was pushed out";
    // An intercepted one takes the slot whose process has ended.
    CloseDecisionRecord();
    BindType listed;
    listed.section = L"Tests";
    RecordStartupDecision(listed, true);
    CloseDecisionRecord();
    EXPECT_EQ(ProcessCreateTime, table->Records[endedSlot].CreateTime);
    EXPECT_EQ(std::wstring(L"Tests"), table->Records[endedSlot].Section);
    ProcessCreateTime = savedCreateTime;

    // The report reads the garbage whole, ends every section, and words
    // a verdict from a record of nonsense times without failing.
    SharedViewState state = SharedViewState::Missing;
    ProcessFacts facts;
    facts.hasRecord = true;
    facts.record = ReadProcessRecords(&state).at(0);
    EXPECT_EQ(kRecordSectionChars - 1, std::wcslen(facts.record.Section));
    EXPECT_FALSE(VerdictText(Verdict::Intercepted, facts).empty());
    std::memset(table, 0, sizeof(ProcessRecordTable));
    ::CloseHandle(ProcessRecordsMapping);
    ProcessRecordsMapping = nullptr;
}

void ExpectOversizedListIgnored()
{
    ScratchFolder folder;
    const std::wstring path = folder.Path() + L"applist.ini";
    const std::wstring program = GetTestBinFolder() + L"hostile_inputs_test.exe";
    std::string list = "[Tests]\r\nAppFullname=" + std::string(program.begin(), program.end()) + "\r\nActive=1\r\n";
    ASSERT_TRUE(WriteFileBytes(path, list));
    ASSERT_EQ(L"Tests", DetermineBindTypeFromList(path, program).section) << "the list as such selects";
    list.append(kMaxIniFileBytes + 1 - list.size(), ';');
    ASSERT_TRUE(WriteFileBytes(path, list));
    EXPECT_EQ(L"", DetermineBindTypeFromList(path, program).section);
    bool isTooLarge = false;
    EXPECT_EQ(L"", ListFileText(path, &isTooLarge));
    EXPECT_TRUE(isTooLarge);
}

void ExpectPlantedCommandNotRun()
{
    ScratchFolder folder;
    const std::wstring planted = folder.Path() + L"ipconfig.exe";
    ASSERT_TRUE(::CopyFileW((GetTestBinFolder() + L"vpnclient.exe").c_str(), planted.c_str(), FALSE));
    const std::string plantedOutput = RunChild(L"\"" + planted + L"\"").output;
    ASSERT_NE(std::string::npos, plantedOutput.find("usage")) << plantedOutput;
    wchar_t saved[MAX_PATH] = L"";
    ::GetCurrentDirectoryW(MAX_PATH, saved);
    ASSERT_TRUE(::SetCurrentDirectoryW(folder.Path().c_str()));
    TextReport report;
    report.RunCommandIntoReport(SystemCommandLine(L"ipconfig.exe", L"/all").c_str());
    ::SetCurrentDirectoryW(saved);
    EXPECT_EQ(std::wstring::npos, report.Text().find(L"usage")) << "the planted program ran";
    EXPECT_FALSE(report.Text().empty()) << "the system's ipconfig ran";
}

// The installer's descriptor of the data folder (installer/Norvex.nsh), as
// Windows reads it: Wine keeps no ACLs on files, so what the installer
// decides is checked here. No account but SYSTEM and the Administrators may
// write; nothing is inherited from the common folder; the list itself only
// inherits.
// The descriptor an NSIS define of the installer's script gives, as Windows
// reads it; false when there is none.
bool ReadNsisDescriptor(const std::string& name, UniqueLocal<void>* descriptor)
{
    const std::string script = ReadFileBytes(std::wstring(kSourceFolder) + L"installer\\Norvex.nsh");
    const std::string head = "!define " + name + " \"";
    const size_t begin = script.find(head) + head.size();
    const size_t end = script.find('"', begin);
    PSECURITY_DESCRIPTOR converted = nullptr;
    const bool isConverted = begin >= head.size() && end != std::string::npos
                             && ::ConvertStringSecurityDescriptorToSecurityDescriptorA(
                                 script.substr(begin, end - begin).c_str(), SDDL_REVISION_1, &converted, nullptr);
    descriptor->reset(converted);
    return isConverted;
}

void ExpectDataFolderWritableByAdministratorsOnly()
{
    UniqueLocal<void> folder;
    ASSERT_TRUE(ReadNsisDescriptor("NORVEX_DATA_FOLDER_SDDL", &folder));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    PSID owner = nullptr;
    BOOL isPresent = FALSE;
    BOOL isDefaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorControl(folder.get(), &control, &revision)
                && ::GetSecurityDescriptorOwner(folder.get(), &owner, &isDefaulted)
                && ::GetSecurityDescriptorDacl(folder.get(), &isPresent, &dacl, &isDefaulted) && owner && dacl);
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited from the common folder";
    EXPECT_TRUE(::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    constexpr ACCESS_MASK kWriting = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES
                                     | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE
                                     | GENERIC_ALL;
    bool doUsersRead = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i)
    {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        ASSERT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->Header.AceType);
        constexpr BYTE kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
        EXPECT_EQ(kInherited, ace->Header.AceFlags & kInherited) << "what the folder holds inherits it";
        const PSID sid = &ace->SidStart;
        EXPECT_TRUE(::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)
                    || (ace->Mask & kWriting) == 0)
            << "ACE " << i << " lets another account write";
        doUsersRead = doUsersRead || (::IsWellKnownSid(sid, WinBuiltinUsersSid) && (ace->Mask & FILE_READ_DATA) != 0);
    }
    EXPECT_TRUE(doUsersRead) << "every program reads the list";
    // applist.ini gets only what the folder gives.
    UniqueLocal<void> file;
    ASSERT_TRUE(ReadNsisDescriptor("NORVEX_DATA_FILE_SDDL", &file));
    ASSERT_TRUE(::GetSecurityDescriptorDacl(file.get(), &isPresent, &dacl, &isDefaulted));
    EXPECT_TRUE(isPresent && dacl != nullptr && dacl->AceCount == 0);
}

TEST(HostileInputs, ArePassedByNeverTrustedOrRun)
{
    const struct
    {
        const char* name;
        std::function<void()> check;
    } rows[] = {
        {"a one-page section under the records table's name",
         [] { ExpectSquattedTableUnused(PAGE_READWRITE, kPageBytes); }},
        {"a reserve-only section under the records table's name",
         [] { ExpectSquattedTableUnused(PAGE_READWRITE | SEC_RESERVE, sizeof(ProcessRecordTable)); }},
        {"a reserve-only section under the control block's name",
         [] {
             const std::wstring name = L"Local\\NorvexHostileBlock-" + std::to_wstring(::GetCurrentProcessId());
             MapGlobalControlBlock(SquatMapping(name.c_str(), PAGE_READWRITE | SEC_RESERVE, kPageBytes));
             EXPECT_EQ(nullptr, ControlBlock);
             EXPECT_FALSE(IsVpnBindStarted());
             CloseGlobalControlBlock();
         }},
        {"records full of garbage", ExpectGarbageTableKeepsInterceptedRecords},
        {"an applist.ini over the size limit", ExpectOversizedListIgnored},
        {"an empty common application data folder",
         [] { EXPECT_EQ(L"", ProductDataFolderIn(L"")) << "never a folder of the current drive"; }},
        {"a folder named x64 beside the one of a copied report program",
         [] {
             EXPECT_FALSE(IsBuildLayoutFolder(L"C:\\Tools\\"));
             EXPECT_FALSE(IsBuildLayoutFolder(L"C:\\i686x\\"));
             EXPECT_TRUE(IsBuildLayoutFolder(L"Z:\\src\\dist\\i686\\"));
         }},
        {"an ipconfig.exe planted in the report's current folder", ExpectPlantedCommandNotRun},
        {"a data folder or applist.ini that a user made before the installer",
         ExpectDataFolderWritableByAdministratorsOnly},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        row.check();
    }
}

} // namespace
