#include "bind/core/decision_record.h"

#include "bind/control/control_block.h"
#include "bind/control/process_records.h"
#include "bind/process/provider_state.h"
#include "common/platform.h"

namespace
{

// Plain globals with no destructor: at process exit they are left alone.
HANDLE RecordsMapping = nullptr;
ProcessRecordTable* volatile Records = nullptr;
volatile LONG OwnSlot = -1;

// A writer that finds the slot odd meets another writer of the same slot
// (only after the table has gone round, or a second start-up of this
// process): it gives up rather than wait.
constexpr int kClaimAttempts = 64;

ProcessRecordTable* OpenRecords() noexcept
{
    if (Records != nullptr)
    {
        return Records;
    }
    UniqueObject mapping = OpenOrCreateSharedMapping(NORVEX_PROCESS_RECORDS_NAME, sizeof(ProcessRecordTable));
    void* view = mapping ? ::MapViewOfFile(mapping.Get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0) : nullptr;
    if (view == nullptr)
    {
        return nullptr;
    }
    // Two start-ups at once: the first to publish its view keeps it.
    if (::InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&Records), view, nullptr) != nullptr)
    {
        ::UnmapViewOfFile(view);
        return Records;
    }
    RecordsMapping = mapping.Release();
    return Records;
}

bool IsOwnRecord(const ProcessRecord& record) noexcept
{
    return record.ProcessId == ::GetCurrentProcessId() && record.CreateTime == ProcessCreateTime;
}

} // namespace

void RecordStartupDecision(const BindType& bindType, bool isHooked) noexcept
{
    ProcessRecordTable* table = OpenRecords();
    if (table == nullptr)
    {
        return;
    }
    LONG slot = OwnSlot;
    const bool isFirst = slot < 0;
    if (isFirst)
    {
        const LONG claimed = static_cast<LONG>(
            static_cast<DWORD>(::InterlockedIncrement(&table->ClaimCount) - 1) % kProcessRecordSlots);
        const LONG earlier = ::InterlockedCompareExchange(&OwnSlot, claimed, -1);
        slot = earlier < 0 ? claimed : earlier;
    }
    ProcessRecord& record = table->Records[slot];
    LONG sequence = record.Sequence;
    int attempt = 0;
    for (; attempt < kClaimAttempts; ++attempt, sequence = record.Sequence)
    {
        if ((sequence & 1) == 0 && ::InterlockedCompareExchange(&record.Sequence, sequence + 1, sequence) == sequence)
        {
            break;
        }
    }
    if (attempt == kClaimAttempts)
    {
        return;
    }
    const bool isNew = isFirst || !IsOwnRecord(record);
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
    }
    const size_t cchSection = bindType.section.size() < kRecordSectionChars - 1 ? bindType.section.size()
                                                                                 : kRecordSectionChars - 1;
    for (size_t i = 0; i < kRecordSectionChars; ++i)
    {
        record.Section[i] = i < cchSection ? bindType.section[i] : L'\0';
    }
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
    ::InterlockedIncrement(answer == RouteAnswer::Prepared  ? &record.RoutesPrepared
                           : answer == RouteAnswer::Refused ? &record.RoutesRefused
                                                            : &record.RoutesUnanswered);
    __atomic_store_n(&record.LastRouteAt, SystemTimeValue(), __ATOMIC_RELAXED);
}

void CloseDecisionRecord() noexcept
{
    void* view = ::InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Records), nullptr);
    if (view != nullptr)
    {
        ::UnmapViewOfFile(view);
    }
    if (RecordsMapping != nullptr)
    {
        ::CloseHandle(RecordsMapping);
        RecordsMapping = nullptr;
    }
    OwnSlot = -1;
}
