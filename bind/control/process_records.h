// What the provider decided in each process, for the diagnosis report: a
// machine-wide table of fixed-size records beside the control block, with
// the same layout for both bitnesses and the same openness (any process may
// open and write it). The process that starts the binding creates it
// (VpnBindStart); providers and the report only open it, and use it only
// when the whole table is there (OpenProcessRecordTable).
//
// Each process whose start-up reaches its decision (created after the
// binding started, next layer started) claims one slot and writes its
// record there, then counts its route exchanges in it. Slots are claimed in
// turn, the oldest record first, but a record of an intercepted process is
// worth more than any other: a process that is not intercepted takes only
// an empty slot or one of another such process, and an intercepted one also
// takes a slot whose intercepted process has ended. So the programs started
// in passing (most of a machine's) never push out the record of a program
// that support is asking about.
//
// A record is a claim of the process it names, never a fact: the report
// takes it only when its process id, creation time and bitness match a
// running process. Anyone may write anything into the table: readers copy a
// record whole before they use it, and bound every loop.
#pragma once

#include "common/shared_view.h"
#include "common/version.h"

#include <windows.h>

#include <cstddef>

#define NORVEX_PROCESS_RECORDS_NAME \
    L"Global\\VpnBindProcessRecords_{05F607A4-6E2F-42e8-AFE0-7F56211E6B88}_" NORVEX_VERSION_WSTRING

// Enough for the socket-using programs started during a long session; a
// record costs 288 bytes, and only the pages touched take memory.
constexpr DWORD kProcessRecordSlots = 256;
constexpr DWORD kRecordSectionChars = 64;
constexpr DWORD kRecordLauncherChars = 40;

// Record flags.
constexpr DWORD kRecordHooked = 1; // the replaced procedures are in place

// Fixed-width fields only, each on its natural alignment, so 32-bit and
// 64-bit processes see the same bytes. Times are FILETIME units (UTC).
struct ProcessRecord
{
    // Even while the record is whole; odd while its owner writes the
    // decision. 0: the slot was never written.
    volatile LONG Sequence;
    DWORD ProcessId;
    ULONGLONG CreateTime;
    ULONGLONG DecidedAt; // when start-up made its decision
    DWORD Bits;          // 32 or 64
    DWORD Flags;
    DWORD ForceWSPBind;
    DWORD UseAsyncMode;
    // Route exchanges with the route server, each counted when it ends:
    // all of them, then by outcome (RoutesWithoutServer and RoutesFailed
    // below).
    volatile LONG RoutesAsked;
    volatile LONG RoutesPrepared;   // the server said yes
    volatile LONG RoutesRefused;    // the server answered 0
    volatile LONG RoutesUnanswered; // no answer within the exchange's deadline
    volatile ULONGLONG LastRouteAt; // 0: none yet
    // The matched section of applist.ini, cut to fit and NUL-terminated;
    // empty when the list named none.
    WCHAR Section[kRecordSectionChars];
    // More route outcomes: no route server at all (no pipe), and an
    // exchange that broke off (a server that closed or answered wrongly, or
    // a pipe that would not open for another reason).
    volatile LONG RoutesWithoutServer;
    volatile LONG RoutesFailed;
    // The ancestor through which the section matched (a launcher listed with
    // IncludeChildProcesses): its process id and file name, cut to fit and
    // NUL-terminated; 0 and empty when the process matched by its own path.
    DWORD LauncherProcessId;
    DWORD Reserved;
    WCHAR LauncherName[kRecordLauncherChars];
};

struct ProcessRecordTable
{
    volatile LONG ClaimCount; // slot of the next claim: ClaimCount % kProcessRecordSlots
    DWORD Reserved[3];
    ProcessRecord Records[kProcessRecordSlots];
};

static_assert(sizeof(ProcessRecord) == 288, "shared layout");
static_assert(offsetof(ProcessRecord, CreateTime) == 8, "shared layout");
static_assert(offsetof(ProcessRecord, Bits) == 24, "shared layout");
static_assert(offsetof(ProcessRecord, RoutesAsked) == 40, "shared layout");
static_assert(offsetof(ProcessRecord, LastRouteAt) == 56, "shared layout");
static_assert(offsetof(ProcessRecord, Section) == 64, "shared layout");
static_assert(offsetof(ProcessRecord, RoutesWithoutServer) == 192, "shared layout");
static_assert(offsetof(ProcessRecord, LauncherProcessId) == 200, "shared layout");
static_assert(offsetof(ProcessRecord, LauncherName) == 208, "shared layout");
static_assert(offsetof(ProcessRecordTable, Records) == 16, "shared layout");
static_assert(sizeof(ProcessRecordTable) == 16 + 256 * 288, "shared layout");

// A whole copy of the record in slot `index`, taken without a lock; false
// when the slot is empty or its owner is writing it (a reader retries a
// few times, then leaves it).
inline bool CopyProcessRecord(const ProcessRecordTable* table, DWORD index, ProcessRecord* copy) noexcept
{
    const ProcessRecord& record = table->Records[index % kProcessRecordSlots];
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        const LONG before = __atomic_load_n(&record.Sequence, __ATOMIC_ACQUIRE);
        if (before == 0)
        {
            return false;
        }
        if ((before & 1) != 0)
        {
            continue;
        }
        __builtin_memcpy(static_cast<void*>(copy), const_cast<const ProcessRecord*>(&record), sizeof(*copy));
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&record.Sequence, __ATOMIC_RELAXED) == before)
        {
            copy->Section[kRecordSectionChars - 1] = L'\0';
            copy->LauncherName[kRecordLauncherChars - 1] = L'\0';
            return true;
        }
    }
    return false;
}

// The table as this process may use it: the whole table, committed, with
// access (FILE_MAP_READ, or with FILE_MAP_WRITE too); empty otherwise, and
// *state says whether it is missing or unusable.
inline UniqueView OpenProcessRecordTable(DWORD access, SharedViewState* state) noexcept
{
    return OpenCheckedView(NORVEX_PROCESS_RECORDS_NAME, access, sizeof(ProcessRecordTable), state);
}
