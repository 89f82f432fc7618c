/*
 * Judges, for each running process, whether the provider intercepts it and, where it does not,
 * why. JudgeRunningProcesses takes one process snapshot, one read of applist.ini and one copy of
 * the provider's process-record table. For each process it gathers facts: creation time, bitness,
 * image path, whether the provider file of that bitness is loaded, and the list's section. It then
 * attaches the latest matching record, adds the catalog registration, and judges the facts against
 * the binding read from the control block. ProcessesText writes a binding line and one line per
 * process, and adds findings only for cases that need action; AcceleratedProcessesText turns any
 * exception into a one-line message.
 */
#include "diagnosis/report/process_verdicts.h"

#include "common/app_list.h"
#include "common/ini_snapshot.h"
#include "common/platform.h"
#include "common/product_paths.h"
#include "common/provider_files.h"
#include "common/win32_handle.h"
#include "diagnosis/report/loader_list.h"
#include "diagnosis/report/report_text.h"
#include "diagnosis/report/vpnbind_probes.h"

#include "bind/control/vpn_bind_api.h"

#include <tlhelp32.h>

#include <algorithm>

namespace
{

using QueryFullProcessImageNameFn = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, PDWORD);

bool EqualsIgnoringCase(const wchar_t* a, const wchar_t* b)
{
    return ::lstrcmpiW(a, b) == 0;
}

struct Machine
{
    bool isOs64 = IsWindows64();
    QueryFullProcessImageNameFn queryImageName =
        FindLoadedExport<QueryFullProcessImageNameFn>(L"kernel32.dll", "QueryFullProcessImageNameW");
};

// 32 or 64; 0 when it cannot be told. A 32-bit process on 64-bit Windows
// runs under WOW64.
int ProcessBits(const Machine& machine, HANDLE process)
{
    // On 32-bit Windows every process is 32-bit, even without a handle.
    if (!machine.isOs64)
    {
        return 32;
    }
    bool canTell = false;
    const bool isWow64 = process != nullptr && IsWow64(process, &canTell);
    // No handle, or an IsWow64 that cannot tell, gives 0. Otherwise a WOW64 process is 32-bit and
    // any other is 64-bit.
    return process == nullptr || !canTell ? 0 : isWow64 ? 32 : 64;
}

// Tool Help, for a process of this program's bitness: the first module is
// the image; the provider is one of the modules. (A 32-bit program cannot
// list a 64-bit process's modules this way: error 998 or 299.)
void ReadModules(ProcessFacts& facts)
{
    // When the bitness is unknown (0), the provider file of this program's bitness is looked for.
    const wchar_t* provider = ProviderFileForBits(facts.bits != 0 ? facts.bits : kProgramBits);
    const UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, facts.processId));
    if (!snapshot)
    {
        facts.moduleError = ::GetLastError();
        return;
    }
    MODULEENTRY32W module = {};
    module.dwSize = sizeof(module);
    if (!::Module32FirstW(snapshot.Get(), &module))
    {
        facts.moduleError = ::GetLastError();
        return;
    }
    facts.imagePath = module.szExePath;
    facts.isImagePathFull = true;
    // The answer becomes No only once the module list has been read; a failed snapshot leaves it
    // unset.
    facts.isProviderLoaded = ProcessFacts::Answer::No;
    do
    {
        // Compares the module's base name, not its full path, so a provider file of that name in
        // any folder counts.
        if (EqualsIgnoringCase(module.szModule, provider))
        {
            facts.isProviderLoaded = ProcessFacts::Answer::Yes;
            break;
        }
    } while (::Module32NextW(snapshot.Get(), &module));
}

// A process of the other bitness, through its loader list.
void ReadModulesAcrossBitness(ProcessFacts& facts)
{
    // Reading another process's loader list needs both the query and the memory-read rights.
    UniqueObject process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, facts.processId));
    if (!process)
    {
        facts.moduleError = ::GetLastError();
        return;
    }
    const OtherBitnessModules read = ReadOtherBitnessModules(process.Get());
    if (!read.isRead)
    {
        facts.whyModulesUnknown = read.whyNot;
        facts.moduleError = read.error;
        return;
    }
    // An empty image path from the loader list keeps the snapshot's bare file name, so
    // isImagePathFull stays false.
    if (!read.modules.imagePath.empty())
    {
        facts.imagePath = read.modules.imagePath;
        facts.isImagePathFull = true;
    }
    const wchar_t* provider = ProviderFileForBits(facts.bits);
    const std::vector<std::wstring>& names = read.modules.names;
    // Found means Yes. Not found in a complete list means No. Not found in a partial list leaves
    // the answer unset and gives a reason for it.
    if (std::any_of(names.begin(), names.end(),
                    [provider](const std::wstring& name) { return EqualsIgnoringCase(name.c_str(), provider); }))
    {
        facts.isProviderLoaded = ProcessFacts::Answer::Yes;
    }
    else if (read.modules.isComplete)
    {
        facts.isProviderLoaded = ProcessFacts::Answer::No;
    }
    else
    {
        facts.whyModulesUnknown = L"its loader list could be read only in part";
    }
}

// Carries a process handle and creation time through the untyped context pointer of an
// AncestrySource.
struct QueriedProcess
{
    HANDLE process;
    ULONGLONG createTime;
};

std::vector<Ancestor> ReadQueriedAncestors(void* context)
{
    // The context must point to a QueriedProcess that lives for as long as the AncestrySource is
    // used.
    const auto* queried = static_cast<const QueriedProcess*>(context);
    return ReadAncestors(queried->process, queried->createTime);
}

ProcessFacts GatherFacts(const PROCESSENTRY32W& entry, const Machine& machine, const IniSnapshot& list)
{
    ProcessFacts facts;
    facts.processId = entry.th32ProcessID;
    // The snapshot gives only the file name. It is replaced when the module list or
    // QueryFullProcessImageNameW gives a full path.
    facts.imagePath = entry.szExeFile;
    const UniqueObject process = OpenProcessForQuery(entry.th32ProcessID);
    facts.createTime = GetProcessHandleCreateTime(process.Get());
    facts.bits = ProcessBits(machine, process.Get());
    // Only a known bitness other than this program's uses the loader list. A known bitness equal
    // to this program's, or an unknown one, uses Tool Help.
    if (facts.bits != 0 && facts.bits != kProgramBits)
    {
        ReadModulesAcrossBitness(facts);
    }
    else
    {
        ReadModules(facts);
    }
    if (process && !facts.isImagePathFull && machine.queryImageName != nullptr)
    {
        wchar_t path[MAX_PATH] = L"";
        DWORD cchPath = MAX_PATH;
        if (machine.queryImageName(process.Get(), 0, path, &cchPath))
        {
            facts.imagePath = path;
            facts.isImagePathFull = true;
        }
    }
    // The list is matched only on a full path. Otherwise bindType stays empty, and JudgeProcess
    // treats the process as not listed unless it has a record.
    if (facts.isImagePathFull)
    {
        // queried lives on this stack frame, which outlasts the DecideBindType call that may reach
        // it through ancestry.
        QueriedProcess queried = {process.Get(), facts.createTime};
        const AncestrySource ancestry = {ReadQueriedAncestors, &queried};
        const BindType type = DecideBindType(list, facts.imagePath, &ancestry);
        facts.bindType = type.section;
        facts.launcherProcessId = type.launcherProcessId;
        facts.launcherName = type.launcherName;
    }
    return facts;
}

std::wstring BindingText(const ReportedBinding& binding)
{
    if (!binding.isKnown)
    {
        return FormatText(L"Binding: unknown, %ls could not be loaded or has no control block\r\n", kOwnProviderFile);
    }
    if (binding.startTime == 0)
    {
        return L"Binding: not started\r\n";
    }
    // The four address bytes are printed in the order they lie in memory.
    const auto* octets = reinterpret_cast<const BYTE*>(&binding.vpnIp);
    return FormatText(L"Binding: started at %ls (local time), VPN address %u.%u.%u.%u\r\n",
                      LocalTimeText(binding.startTime, true).c_str(), octets[0], octets[1], octets[2], octets[3]);
}

} // namespace

// Tests run in a fixed order and the first that applies gives the verdict. A record answers for
// the process's start, and the binding and creation time then decide whether the hooks can work.
Verdict JudgeProcess(const ProcessFacts& facts, const ReportedBinding& binding)
{
    using Answer = ProcessFacts::Answer;
    // Without a full path the list could not be matched, and without a record there is nothing
    // else to go on.
    if (!facts.isImagePathFull && !facts.hasRecord)
    {
        return Verdict::CannotTellPath;
    }
    // What the provider decided at the process's start, when it says.
    const bool isHooked = facts.hasRecord && (facts.record.Flags & kRecordHooked) != 0;
    // A record without the hooked flag means the provider did not hook the process at its start. A
    // section found now means the list changed after that start.
    if (facts.hasRecord && !isHooked)
    {
        return facts.bindType.empty() ? Verdict::NotListed : Verdict::NotListedAtItsStart;
    }
    // No record and no section: the process is not listed.
    if (!isHooked && facts.bindType.empty())
    {
        return Verdict::NotListed;
    }
    // Listed, or hooked: the hooks work only while the binding they were
    // set under runs.
    if (!binding.isKnown)
    {
        return Verdict::BindingUnknown;
    }
    if (binding.startTime == 0)
    {
        return Verdict::BindingStopped;
    }
    // A creation time of 0 means it could not be read, so it cannot be compared with the binding's
    // start.
    if (facts.createTime == 0)
    {
        return Verdict::StartTimeUnknown;
    }
    // Equal times count as before. A process created at the binding's start time, or earlier, gets
    // StartedBeforeBinding.
    if (facts.createTime <= binding.startTime)
    {
        return Verdict::StartedBeforeBinding;
    }
    if (isHooked)
    {
        return Verdict::Intercepted;
    }
    // Only a catalog read as lacking our entries gives this verdict; Unknown goes on to the module
    // check.
    if (facts.registration == Registration::No)
    {
        return Verdict::ProviderNotRegistered;
    }
    // With no record, the module answer decides; an unset answer gives ModulesUnknown.
    switch (facts.isProviderLoaded)
    {
    case Answer::Yes:
        return Verdict::LoadedWithoutRecord;
    case Answer::No:
        return Verdict::ProviderNotLoaded;
    default:
        return Verdict::ModulesUnknown;
    }
}

std::wstring VerdictText(Verdict verdict, const ProcessFacts& facts)
{
    // The provider of its bitness; either one while its bitness is unknown.
    const wchar_t* provider = facts.bits != 0 ? ProviderFileForBits(facts.bits) : L"the provider";
    switch (verdict)
    {
    case Verdict::CannotTellPath:
        return L"cannot tell: its program's path cannot be read";
    case Verdict::NotListed:
        return L"not listed";
    case Verdict::Intercepted:
    {
        const ProcessRecord& record = facts.record;
        // The launcher part is added only when the record names a launcher.
        const std::wstring launcher = record.LauncherName[0] != L'\0'
                                          ? FormatText(L", through %ls, process %u", record.LauncherName,
                                                       static_cast<unsigned>(record.LauncherProcessId))
                                          : std::wstring();
        return FormatText(L"intercepted since %ls (section \"%ls\"%ls, ForceWSPBind %ls%ls): %d routes asked, "
                          L"%d yes, %d no, %d unanswered",
                          LocalTimeText(record.DecidedAt, false).c_str(), record.Section, launcher.c_str(),
                          record.ForceWSPBind != 0 ? L"on" : L"off", record.UseAsyncMode != 0 ? L", UseAsyncMode on" : L"",
                          static_cast<int>(record.RoutesAsked), static_cast<int>(record.RoutesPrepared),
                          static_cast<int>(record.RoutesRefused), static_cast<int>(record.RoutesUnanswered));
    }
    case Verdict::BindingUnknown:
        return L"listed, but the binding's state is unknown";
    case Verdict::BindingStopped:
        return L"listed, but the binding is not started";
    case Verdict::StartTimeUnknown:
        return L"listed, but its start time cannot be read";
    case Verdict::StartedBeforeBinding:
        return L"listed, but started before the binding: restart it";
    case Verdict::NotListedAtItsStart:
        return L"listed now, but applist.ini did not list it when it started: restart it";
    case Verdict::ProviderNotRegistered:
        return FormatText(L"not intercepted: the %d-bit provider is not registered", facts.bits);
    case Verdict::ProviderNotLoaded:
        return FormatText(L"listed, but %ls is not loaded in it: it has not opened a socket yet", provider);
    case Verdict::LoadedWithoutRecord:
        return FormatText(L"listed, and %ls is loaded in it, but it left no record of its start-up: cannot tell "
                          L"whether it is intercepted",
                          provider);
    case Verdict::ModulesUnknown:
        // Falls out of the switch to the text that explains why the modules could not be read.
        break;
    }
    // Without a reason, only the Tool Help or OpenProcess error code is shown, in decimal.
    if (facts.whyModulesUnknown.empty())
    {
        return FormatText(L"listed and started after the binding, but its modules cannot be read (%d)",
                          static_cast<int>(facts.moduleError));
    }
    std::wstring text = FormatText(L"listed and started after the binding, but whether %ls is loaded in it "
                                   L"cannot be told from this %d-bit program: %ls",
                                   provider, kProgramBits, facts.whyModulesUnknown.c_str());
    if (facts.moduleError != 0)
    {
        // Shown in hex when the loader-list read left an error code beside its reason.
        text += FormatText(L" (0x%08x)", static_cast<unsigned>(facts.moduleError));
    }
    return text;
}

ReportedBinding ReadBinding()
{
    ReportedBinding binding;
    VpnBindGlobalControlBlock block;
    // When the control block cannot be read, isKnown stays false and the other fields keep their
    // defaults.
    if (ReadControlBlock(&block))
    {
        binding.isKnown = true;
        // A start time of 0 means the binding is not started; BindingText and JudgeProcess both
        // test for it.
        binding.startTime = FileTimeValue(block.StartTime);
        binding.vpnIp = block.StartupParmas.VpnIP;
    }
    return binding;
}

std::vector<ProcessRecord> ReadProcessRecords(SharedViewState* state)
{
    std::vector<ProcessRecord> records;
    // No view gives no records; the state left in state tells a missing table from one that is not
    // usable.
    const UniqueView view = OpenProcessRecordTable(FILE_MAP_READ, state);
    if (!view)
    {
        return records;
    }
    const auto* table = static_cast<const ProcessRecordTable*>(view.get());
    // Every slot is tried, and CopyProcessRecord decides which of them yield a record.
    for (DWORD slot = 0; slot < kProcessRecordSlots; ++slot)
    {
        ProcessRecord record;
        if (CopyProcessRecord(table, slot, &record))
        {
            records.push_back(record);
        }
    }
    return records;
}

namespace
{

// The latest record that names this very process: its id, creation time and
// (where known) bitness.
void TakeRecord(ProcessFacts& facts, const std::vector<ProcessRecord>& records)
{
    for (const ProcessRecord& record : records)
    {
        // Skips a record whose process id or creation time differs, which covers a process id that
        // has been reused. Also skips one whose bitness differs from a known bitness, and any
        // record at all when the creation time is unknown.
        if (record.ProcessId != facts.processId || facts.createTime == 0 || record.CreateTime != facts.createTime
            || (facts.bits != 0 && record.Bits != static_cast<DWORD>(facts.bits)))
        {
            continue;
        }
        // The first match is always taken; a later match replaces it only with a newer DecidedAt.
        if (!facts.hasRecord || record.DecidedAt > facts.record.DecidedAt)
        {
            facts.record = record;
            facts.hasRecord = true;
        }
    }
}

} // namespace

std::vector<JudgedProcess> JudgeRunningProcesses(const ReportedBinding& binding,
                                                 const std::vector<CatalogHealth>& catalogs, DWORD* error,
                                                 SharedViewState* recordsState)
{
    *error = 0;
    *recordsState = SharedViewState::Missing;
    std::vector<JudgedProcess> processes;
    // On a snapshot failure the outputs keep their reset values except error, and the list is
    // empty.
    const UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
    {
        *error = ::GetLastError();
        return processes;
    }
    // One read of the list for all processes, matched as the provider
    // matches it, and one of the records.
    const IniSnapshot list(GetAppListPath());
    const std::vector<ProcessRecord> records = ReadProcessRecords(recordsState);
    const Machine machine;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more; more = ::Process32NextW(snapshot.Get(), &entry))
    {
        // Process id 0 is skipped: no program runs in it.
        if (entry.th32ProcessID == 0)
        {
            continue; // the idle process: no program
        }
        JudgedProcess process;
        process.facts = GatherFacts(entry, machine, list);
        TakeRecord(process.facts, records);
        // Needs the bitness GatherFacts found. With bitness 0, no catalog of that bitness is
        // expected, so the registration is Unknown.
        process.facts.registration = RegistrationFor(catalogs, process.facts.bits);
        process.verdict = JudgeProcess(process.facts, binding);
        processes.push_back(std::move(process));
    }
    return processes;
}

namespace
{

// A provider that is not registered is LSP Health's finding, where the
// catalog says so.
void AddFinding(Verdict verdict, const ProcessFacts& facts, Findings* findings)
{
    const std::wstring who = FormatText(L"%ls (process %d)", facts.imagePath.c_str(), static_cast<int>(facts.processId));
    // Only the two verdicts that call for a restart become findings here. A provider that is not
    // registered is left to the LSP Health section.
    switch (verdict)
    {
    case Verdict::StartedBeforeBinding:
        findings->Add(who + L" is listed but started before the binding", L"restart it");
        break;
    case Verdict::NotListedAtItsStart:
        findings->Add(who + L" is listed now, but applist.ini did not list it when it started", L"restart it");
        break;
    default:
        break;
    }
}

std::wstring ProcessesText(const std::vector<CatalogHealth>& catalogs, Findings* findings)
{
    const ReportedBinding binding = ReadBinding();
    std::wstring text = BindingText(binding);
    // Writes the binding's state as findings before any process is judged, so they appear even if
    // the process snapshot fails.
    if (!binding.isKnown)
    {
        findings->Add(FormatText(L"%ls could not be loaded, or it has no control block", kOwnProviderFile),
                      L"install the product again");
    }
    else if (binding.startTime == 0)
    {
        findings->Add(L"the binding is not started: no program is intercepted",
                      L"start the VPN client and connect; listed programs started after that are intercepted");
    }
    DWORD error = 0;
    SharedViewState recordsState = SharedViewState::Missing;
    const std::vector<JudgedProcess> processes = JudgeRunningProcesses(binding, catalogs, &error, &recordsState);
    if (error != 0)
    {
        // When the process snapshot fails, the section ends after the binding line, with no
        // per-process lines.
        return text + FormatText(L"CreateToolhelp32Snapshot (of processes) failed %d.\r\n", static_cast<int>(error));
    }
    // An unusable record table still lets processes be judged, but only from their module lists
    // and the binding.
    if (recordsState == SharedViewState::Unusable)
    {
        text += L"Process records: the table of that name is not usable (too small, or not all there): the verdicts "
                L"go without the provider's records\r\n";
        findings->Add(L"the table of process records is not usable: a program other than the VPN client may have "
                      L"created it first",
                      L"restart Windows and start the VPN client before other programs");
    }
    for (const JudgedProcess& process : processes)
    {
        const ProcessFacts& facts = process.facts;
        AddFinding(process.verdict, facts, findings);
        const std::wstring launcher =
            facts.launcherName.empty() ? std::wstring() : L" through " + facts.launcherName;
        // For example "[1234] C:\Apps\app.exe, section "Games" through launcher.exe: not listed".
        // The section is empty in the quotes when the process is not listed.
        text += FormatText(L"[%d] %ls, section \"%ls\"%ls: %ls\r\n", static_cast<int>(facts.processId),
                           facts.imagePath.c_str(), facts.bindType.c_str(), launcher.c_str(),
                           VerdictText(process.verdict, facts).c_str());
    }
    return text;
}

} // namespace

std::wstring AcceleratedProcessesText(const std::vector<CatalogHealth>& catalogs, Findings* findings)
{
    // Any exception, out of memory included, gives a single line in place of the section's text;
    // findings added before it are kept.
    try
    {
        return ProcessesText(catalogs, findings);
    }
    catch (...)
    {
        return L"the verdicts could not be made: out of memory\r\n";
    }
}
