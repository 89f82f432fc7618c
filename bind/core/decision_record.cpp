#include "bind/core/decision_record.h"

#include "bind/control/control_block.h"
#include "bind/control/process_records.h"
#include "bind/process/provider_state.h"
#include "common/platform.h"
#include "common/product_paths.h"

namespace
{

// Plain globals with no destructor: at process exit they are left alone.
// The view keeps the table alive; no handle is kept.
ProcessRecordTable* volatile Records = nullptr;
volatile LONG OwnSlot = -1;

// A writer that finds the slot odd meets another writer of the same slot: it
// moves on rather than wait.
constexpr int kClaimAttempts = 4;

ProcessRecordTable* OpenRecords() noexcept
{
    if (Records != nullptr)
    {
        return Records;
    }
    SharedViewState state = SharedViewState::Missing;
    UniqueView view = OpenProcessRecordTable(FILE_MAP_READ | FILE_MAP_WRITE, &state);
    if (!view)
    {
        return nullptr;
    }
    // Two start-ups at once: the first to publish its view keeps it.
    if (::InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&Records), view.get(), nullptr)
        == nullptr)
    {
        (void)view.release();
    }
    return Records;
}

bool IsOwnRecord(const ProcessRecord& record) noexcept
{
    return record.ProcessId == ::GetCurrentProcessId() && record.CreateTime == ProcessCreateTime;
}

bool IsInterceptedRecord(const ProcessRecord& record) noexcept
{
    return record.Sequence != 0 && (record.Flags & kRecordHooked) != 0;
}

// The process a record names still runs: its id opens a process of the
// same creation time.
bool IsRecordedProcessRunning(const ProcessRecord& record) noexcept
{
    return record.CreateTime != 0 && GetProcessCreateTime(record.ProcessId) == record.CreateTime;
}

// Makes the slot's sequence odd for this writer; false when another writer
// holds it. *sequence receives the even value it had.
bool LockRecord(ProcessRecord& record, LONG* sequence) noexcept
{
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt)
    {
        const LONG seen = record.Sequence;
        if ((seen & 1) == 0 && ::InterlockedCompareExchange(&record.Sequence, seen + 1, seen) == seen)
        {
            *sequence = seen;
            return true;
        }
    }
    return false;
}

// Pass 0: a slot that no intercepted process holds. Pass 1 (an intercepted
// process only): one whose intercepted process has ended.
bool MayTakeSlot(const ProcessRecord& record, int pass) noexcept
{
    if (!IsInterceptedRecord(record))
    {
        return pass == 0;
    }
    return pass == 1 && !IsRecordedProcessRunning(record);
}

// Takes a slot for this process, locked for writing, starting with the one
// the table's turn names; -1 when none may be taken. The test runs again
// once the slot is locked, since its owner may have changed in between.
LONG ClaimSlot(ProcessRecordTable* table, bool isHooked, LONG* sequence) noexcept
{
    const DWORD first = static_cast<DWORD>(::InterlockedIncrement(&table->ClaimCount) - 1);
    for (int pass = 0; pass < (isHooked ? 2 : 1); ++pass)
    {
        for (DWORD step = 0; step < kProcessRecordSlots; ++step)
        {
            const LONG slot = static_cast<LONG>((first + step) % kProcessRecordSlots);
            ProcessRecord& record = table->Records[slot];
            if (!MayTakeSlot(record, pass) || !LockRecord(record, sequence))
            {
                continue;
            }
            if (MayTakeSlot(record, pass))
            {
                return slot;
            }
            ::InterlockedExchange(&record.Sequence, *sequence); // unchanged: give it back
        }
    }
    return -1;
}

// The record's count of one outcome.
volatile LONG* CounterOf(ProcessRecord& record, RouteAnswer answer) noexcept
{
    switch (answer)
    {
    case RouteAnswer::Prepared:
        return &record.RoutesPrepared;
    case RouteAnswer::Refused:
        return &record.RoutesRefused;
    case RouteAnswer::NoServer:
        return &record.RoutesWithoutServer;
    case RouteAnswer::Unanswered:
        return &record.RoutesUnanswered;
    case RouteAnswer::Failed:
        break;
    }
    return &record.RoutesFailed;
}

// text, cut to fit and NUL-terminated, into a field of cchField characters.
void CopyCut(const std::wstring& text, WCHAR* field, size_t cchField) noexcept
{
    const size_t cchText = text.size() < cchField - 1 ? text.size() : cchField - 1;
    for (size_t i = 0; i < cchField; ++i)
    {
        field[i] = i < cchText ? text[i] : L'\0';
    }
}

} // namespace

void RecordStartupDecision(const BindType& bindType, bool isHooked) noexcept
{
    ProcessRecordTable* table = OpenRecords();
    if (table == nullptr)
    {
        return;
    }
    LONG sequence = 0;
    LONG slot = OwnSlot;
    bool isNew = slot < 0;
    if (!isNew && !LockRecord(table->Records[slot], &sequence))
    {
        return;
    }
    if (!isNew && !IsOwnRecord(table->Records[slot]))
    {
        // Taken over since this process's first decision: claim anew.
        ::InterlockedExchange(&table->Records[slot].Sequence, sequence);
        isNew = true;
    }
    if (isNew)
    {
        slot = ClaimSlot(table, isHooked, &sequence);
        if (slot < 0)
        {
            return;
        }
        OwnSlot = slot;
    }
    ProcessRecord& record = table->Records[slot];
    record.ProcessId = ::GetCurrentProcessId();
    record.CreateTime = ProcessCreateTime;
    record.DecidedAt = SystemTimeValue();
    record.Bits = kProgramBits;
    record.Flags = (isNew ? 0 : record.Flags) | (isHooked ? kRecordHooked : 0);
    record.ForceWSPBind = static_cast<DWORD>(bindType.forceWspBind);
    record.UseAsyncMode = static_cast<DWORD>(bindType.useAsyncMode);
    if (isNew)
    {
        record.RoutesAsked = 0;
        record.RoutesPrepared = 0;
        record.RoutesRefused = 0;
        record.RoutesUnanswered = 0;
        record.LastRouteAt = 0;
        record.RoutesWithoutServer = 0;
        record.RoutesFailed = 0;
    }
    CopyCut(bindType.section, record.Section, kRecordSectionChars);
    record.LauncherProcessId = bindType.launcherProcessId;
    CopyCut(bindType.launcherName, record.LauncherName, kRecordLauncherChars);
    ::InterlockedExchange(&record.Sequence, sequence + 2);
}

void RecordRouteAnswer(RouteAnswer answer) noexcept
{
    ProcessRecordTable* table = Records;
    const LONG slot = OwnSlot;
    if (table == nullptr || slot < 0)
    {
        return;
    }
    ProcessRecord& record = table->Records[slot];
    // Another process may have taken the slot over since.
    if (!IsOwnRecord(record))
    {
        return;
    }
    ::InterlockedIncrement(&record.RoutesAsked);
    ::InterlockedIncrement(CounterOf(record, answer));
    __atomic_store_n(&record.LastRouteAt, SystemTimeValue(), __ATOMIC_RELAXED);
}

void CloseDecisionRecord() noexcept
{
    void* view = ::InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Records), nullptr);
    if (view != nullptr)
    {
        ::UnmapViewOfFile(view);
    }
    OwnSlot = -1;
}
