// The verdict on each process: the decisions one by one, then real processes
// of this machine, listed and not, with and without the provider loaded,
// with a record of their start-up and without, created before and after the
// binding started, of this program's bitness and of the other one.
#include "diagnosis/report/process_verdicts.h"

#include "common/platform.h"
#include "common/product_paths.h"
#include "common/provider_files.h"
#include "common/win32_handle.h"
#include "tests/shipped_dir.h"
#include "tests/support/ini_file.h"
#include "tests/support/provider_library.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace
{

using Answer = ProcessFacts::Answer;

TEST(ProcessVerdicts, EachFactDecides)
{
    using R = Registration;
    using V = Verdict;
    // The cases compare createTime with the binding's start at 1000. A time of 1001 is after the
    // start; 1000 and 999 count as before it; 0 means the time is unknown.
    constexpr Answer Yes = Answer::Yes;
    constexpr Answer No = Answer::No;
    enum Record
    {
        None,
        Hooked,
        NotHooked,
    };
    enum Binding
    {
        Started, // at 1000
        Stopped,
        Unknown,
    };
    // The rows show precedence. A hooked record decides over the listing and an unknown path, but
    // a stopped binding or an earlier start decides over a hooked record. Without a record, a
    // provider that is not loaded is judged by registration: No gives ProviderNotRegistered, while
    // Yes and Unknown both give ProviderNotLoaded.
    static const struct
    {
        const char* name;
        bool isPathFull;
        const wchar_t* bindType;
        ULONGLONG createTime;
        Answer isLoaded;
        Registration registration;
        Record record;
        Binding binding;
        Verdict verdict;
    } cases[] = {
        {"hooked", true, L"App", 1001, Yes, R::Yes, Hooked, Started, V::Intercepted},
        {"hooked, since delisted", true, L"", 1001, Yes, R::Yes, Hooked, Started, V::Intercepted},
        {"hooked, binding stopped", true, L"App", 1001, Yes, R::Yes, Hooked, Stopped, V::BindingStopped},
        {"hooked, binding restarted since", true, L"App", 999, Yes, R::Yes, Hooked, Started, V::StartedBeforeBinding},
        {"hooked, path unknown", false, L"", 1001, Yes, R::Yes, Hooked, Started, V::Intercepted},
        {"listed since its start", true, L"App", 1001, Yes, R::Yes, NotHooked, Started, V::NotListedAtItsStart},
        {"never listed", true, L"", 1001, Yes, R::Yes, NotHooked, Started, V::NotListed},
        {"created at the start", true, L"App", 1000, Yes, R::Yes, None, Started, V::StartedBeforeBinding},
        {"start time unknown", true, L"App", 0, Yes, R::Yes, None, Started, V::StartTimeUnknown},
        {"not registered", true, L"App", 1001, No, R::No, None, Started, V::ProviderNotRegistered},
        {"no socket yet", true, L"App", 1001, No, R::Yes, None, Started, V::ProviderNotLoaded},
        {"no socket yet, catalog unread", true, L"App", 1001, No, R::Unknown, None, Started, V::ProviderNotLoaded},
        {"loaded without a record", true, L"App", 1001, Yes, R::Yes, None, Started, V::LoadedWithoutRecord},
        {"modules unreadable", true, L"App", 1001, Answer::Unknown, R::Yes, None, Started, V::ModulesUnknown},
        {"not listed", true, L"", 1001, Yes, R::No, None, Started, V::NotListed},
        {"binding stopped", true, L"App", 1001, Yes, R::Yes, None, Stopped, V::BindingStopped},
        {"binding unknown", true, L"App", 1001, Yes, R::Yes, None, Unknown, V::BindingUnknown},
        {"path unknown", false, L"", 1001, Yes, R::Yes, None, Started, V::CannotTellPath},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ProcessFacts facts;
        facts.isImagePathFull = c.isPathFull;
        facts.bindType = c.bindType;
        facts.createTime = c.createTime;
        // Bits are fixed at 32 because no case depends on them.
        facts.bits = 32;
        facts.isProviderLoaded = c.isLoaded;
        facts.registration = c.registration;
        facts.hasRecord = c.record != None;
        facts.record.Flags = c.record == Hooked ? kRecordHooked : 0;
        // The binding counts as known unless the case says Unknown, and it carries 1000 as the
        // start time only when Started.
        const ReportedBinding binding{c.binding != Unknown, c.binding == Started ? 1000u : 0u, 0};
        EXPECT_EQ(static_cast<int>(c.verdict), static_cast<int>(JudgeProcess(facts, binding)));
    }
}

// Writes a record into the machine-wide table in the name of another
// process, as any process may.
class ForeignRecords
{
public:
    // If a mapping of this name already exists, CreateFileMappingW opens it, so the records
    // written here land in the same table the verdicts read.
    ForeignRecords()
        : m_mapping(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(ProcessRecordTable),
                                         NORVEX_PROCESS_RECORDS_NAME)),
          m_view(m_mapping ? ::MapViewOfFile(m_mapping.Get(), FILE_MAP_WRITE, 0, 0, 0) : nullptr)
    {
    }

    bool IsReady() const { return m_view != nullptr; }

    // The slot is the claim count taken modulo kProcessRecordSlots; the count keeps growing, so
    // once every slot is taken the claims wrap around over the oldest slots.
    void Claim(DWORD processId, ULONGLONG createTime, DWORD bits, const wchar_t* section)
    {
        auto* table = static_cast<ProcessRecordTable*>(m_view.get());
        ProcessRecord& record = table->Records[static_cast<DWORD>(table->ClaimCount++) % kProcessRecordSlots];
        record = ProcessRecord{};
        record.Sequence = 2;
        record.ProcessId = processId;
        record.CreateTime = createTime;
        record.Bits = bits;
        record.Flags = kRecordHooked;
        record.RoutesAsked = 3;
        // lstrcpynW cuts a long section name to kRecordSectionChars, including the terminator.
        lstrcpynW(record.Section, section, kRecordSectionChars);
    }

private:
    UniqueObject m_mapping;
    UniqueView m_view;
};

// Gives null when the process is not in the list.
const JudgedProcess* Find(const std::vector<JudgedProcess>& processes, DWORD processId)
{
    const auto found = std::find_if(processes.begin(), processes.end(),
                                    [processId](const JudgedProcess& p) { return p.facts.processId == processId; });
    return found != processes.end() ? &*found : nullptr;
}

TEST(ProcessVerdicts, RealProcessesOfThisMachine)
{
    ProviderLibrary provider(GetTestBinFolder() + kOwnProviderFile);
    ASSERT_TRUE(provider.IsLoaded());
    ScopedProductList list;
    {
        // Everything in the test programs' folder, this program included.
        IniFile file(list.Path());
        file.WriteString(L"Tests", L"AppFullname", GetTestBinFolder() + L"vpnclient.exe");
        file.WriteString(L"Tests", L"Active", L"1");
        // The other test flavour's programs, of the other bitness.
        file.WriteString(L"Other", L"AppFullname", std::wstring(kOtherTestsBinFolder) + L"vpnclient.exe");
        file.WriteString(L"Other", L"Active", L"1");
    }
    // The binding starts before the children are created, and after this test process was created,
    // which the last expected verdict relies on.
    provider.start(0, 0x0200007F);
    ::Sleep(20);
    const std::wstring client = GetTestBinFolder() + L"vpnclient.exe";
    const std::wstring id = std::to_wstring(::GetCurrentProcessId());
    HeldChild claimed(client, L"show", L"NorvexVerdictClaimed-" + id);
    HeldChild loaded(client, L"show", L"NorvexVerdictLoaded-" + id);
    // The comment on this line marks this child as one that never loads the provider, so a record
    // in its name cannot make it Intercepted.
    HeldChild bare(client, L"serve-routes --instances 1", L"NorvexVerdictBare-" + id); // never loads the provider
    ASSERT_TRUE(claimed.IsStarted() && loaded.IsStarted() && bare.IsStarted());
    // A record counts for its process only: with its creation time, and not
    // with another one.
    ForeignRecords records;
    ASSERT_TRUE(records.IsReady());
    // The claimed child's record carries its exact creation time. The bare child's record is one
    // tick off, so it must not count for that process.
    records.Claim(claimed.Id(), GetProcessCreateTime(claimed.Id()), kProgramBits, L"Tests");
    records.Claim(bare.Id(), GetProcessCreateTime(bare.Id()) + 1, kProgramBits, L"Tests");
    const int otherBits = sizeof(void*) == 8 ? 32 : 64;
    std::unique_ptr<HeldChild> other;
    // The child of the other bitness runs only when both of the other flavour's folders are known.
    if (kOtherTestsBinFolder[0] != L'\0' && kOtherShippedFolder[0] != L'\0')
    {
        other = std::make_unique<HeldChild>(std::wstring(kOtherTestsBinFolder) + L"vpnclient.exe",
                                            L"show --provider \"" + std::wstring(kOtherShippedFolder)
                                                + ProviderFileForBits(otherBits) + L"\"",
                                            L"NorvexVerdictOther-" + id);
        ASSERT_TRUE(other->IsStarted());
    }
    // Until the providers are loaded: up to 20 s for the children to start
    // (an emulated one is slow). No catalog checked: registration unknown.
    std::vector<JudgedProcess> processes;
    DWORD error = 0;
    SharedViewState recordsState = SharedViewState::Missing;
    // Polls every 200 ms for up to 20 s, until the loaded child is judged LoadedWithoutRecord and
    // the other-bitness child, if any, is judged anything but ProviderNotLoaded.
    for (int i = 0; i < 100; ++i)
    {
        // No catalog views are passed, so every registration is unknown.
        processes = JudgeRunningProcesses(ReadBinding(), {}, &error, &recordsState);
        const JudgedProcess* here = Find(processes, loaded.Id());
        const JudgedProcess* there = other ? Find(processes, other->Id()) : nullptr;
        if (here != nullptr && here->verdict == Verdict::LoadedWithoutRecord
            && (!other || (there != nullptr && there->verdict != Verdict::ProviderNotLoaded)))
        {
            break;
        }
        ::Sleep(200);
    }
    ASSERT_EQ(0u, error);
    EXPECT_EQ(static_cast<int>(SharedViewState::Usable), static_cast<int>(recordsState)) << "made by VpnBindStart";
    const struct
    {
        const char* name;
        DWORD processId;
        Verdict verdict;
    } expected[] = {
        {"claimed", claimed.Id(), Verdict::Intercepted},
        {"loaded, no record", loaded.Id(), Verdict::LoadedWithoutRecord},
        {"bare, a record of another creation time", bare.Id(), Verdict::ProviderNotLoaded},
        {"this test, created before the start", ::GetCurrentProcessId(), Verdict::StartedBeforeBinding},
    };
    for (const auto& e : expected)
    {
        SCOPED_TRACE(e.name);
        const JudgedProcess* process = Find(processes, e.processId);
        ASSERT_NE(nullptr, process);
        EXPECT_EQ(static_cast<int>(e.verdict), static_cast<int>(process->verdict));
        EXPECT_EQ(L"Tests", process->facts.bindType);
        // The image path must be the full path, which starts with the test programs' folder.
        EXPECT_EQ(0u, process->facts.imagePath.find(GetTestBinFolder())) << "the full path";
    }
    // RoutesAsked 3, written by Claim, shows that the record's own fields reach the verdict.
    EXPECT_EQ(3, Find(processes, claimed.Id())->facts.record.RoutesAsked);
    if (other)
    {
        // Read through its loader list where the system allows it; where it
        // does not (Wine gives neither PEB address), the verdict says so.
        const JudgedProcess* process = Find(processes, other->Id());
        ASSERT_NE(nullptr, process);
        EXPECT_EQ(otherBits, process->facts.bits);
        EXPECT_EQ(L"Other", process->facts.bindType);
        // Either the loader list was read and the provider found without a record, or the modules
        // could not be read.
        EXPECT_TRUE(process->verdict == Verdict::LoadedWithoutRecord || process->verdict == Verdict::ModulesUnknown)
            << static_cast<int>(process->verdict);
    }

    provider.stop();
    processes = JudgeRunningProcesses(ReadBinding(), {}, &error, &recordsState);
    // With the binding stopped, even the hooked claimed child is judged BindingStopped.
    EXPECT_EQ(static_cast<int>(Verdict::BindingStopped), static_cast<int>(Find(processes, claimed.Id())->verdict));
}

} // namespace
