// The machine-wide control block and its writers' mutex, as seen by this
// process, and the two predicates that gate every action of the provider.
//
// OpenGlobalControlBlock / InitSharedDataLock run at process attach,
// CloseGlobalControlBlock / CloseSharedDataLock at process detach; the
// handles and the view belong to this module. They stay plain globals with
// that explicit lifetime: an owning global would be destroyed at exit,
// after process detach, in whatever order the runtime picks.
#pragma once

#include "bind/control/vpn_bind_api.h"
#include "common/version.h"
#include "common/win32_handle.h"

#include <aclapi.h>

// The names of the block and of its mutex are the integrators' header's
// (NORVEX_CONTROL_BLOCK_NAME, NORVEX_SHARED_DATA_MUTEX_NAME). The block's
// name carries the header's version, which must be the product's.
constexpr bool IsSameVersion(const wchar_t* a, const wchar_t* b)
{
    return *a == *b && (*a == L'\0' || IsSameVersion(a + 1, b + 1));
}
static_assert(IsSameVersion(NORVEX_BIND_VERSION_W, NORVEX_VERSION_WSTRING),
              "sdk/norvex_bind.h and common/version.h must name the same version");

extern HANDLE ControlBlockMapping;
extern VpnBindGlobalControlBlock* volatile ControlBlock;
extern HANDLE SharedDataLock;
// The process-record table (process_records.h), held open by the process
// that started the binding (the VPN client) for as long as its control
// block stays open; null in every other process.
extern HANDLE ProcessRecordsMapping;

// Name of the file mapping, with this provider's version in it.
const wchar_t* GetGlobalControlBlockName() noexcept;

void OpenGlobalControlBlock() noexcept;
void CloseGlobalControlBlock() noexcept;

// Opens the named mapping of cbSize bytes, or creates it (open to everyone,
// low label). The system zero-fills a new mapping, so nobody ever zeroes
// it: another process may open it and write before this one has mapped its
// view. Empty on failure.
UniqueObject OpenOrCreateSharedMapping(const wchar_t* name, DWORD cbSize) noexcept;
inline UniqueObject OpenOrCreateControlBlockMapping(const wchar_t* name) noexcept
{
    return OpenOrCreateSharedMapping(name, sizeof(VpnBindGlobalControlBlock));
}
// Maps the block of the mapping into this process (ControlBlock) and takes
// the handle over (ControlBlockMapping), as process attach does; leaves
// both null when the block is not usable (common/shared_view.h).
void MapGlobalControlBlock(UniqueObject mapping) noexcept;

// VpnBindStart's first step: creates the process-record table, open to every
// process with the low label like the block, and keeps it open
// (ProcessRecordsMapping). The providers only ever open it.
void CreateProcessRecordTable() noexcept;

void InitSharedDataLock() noexcept;
void CloseSharedDataLock() noexcept;
// How long a writer waits for SharedDataLock before it writes without it.
constexpr DWORD kSharedDataLockWaitMs = 1000;
// Holds SharedDataLock for its lifetime when the wait got it (an abandoned
// mutex too), and releases only what it got.
class [[nodiscard]] SharedDataGuard
{
public:
    SharedDataGuard() noexcept;
    ~SharedDataGuard();
    SharedDataGuard(const SharedDataGuard&) = delete;
    SharedDataGuard& operator=(const SharedDataGuard&) = delete;

    bool IsOwned() const noexcept { return m_isOwned; }

private:
    bool m_isOwned;
};

// Gives a kernel object the low mandatory integrity label. Win32 error code.
DWORD SetLowLabelToObject(HANDLE handle, SE_OBJECT_TYPE objectType) noexcept;

// The binding as one start left it: StartTime and VpnIP of the same start,
// never a mix of two nor a half-written time. The readers take no lock; the
// writers (under SharedDataLock) write StartTime 0 first, then the
// address, then the new time, and a reader takes the address only between
// two equal readings of a non-zero time. A writer that never finishes (it
// died in between) leaves the binding stopped.
struct BindingState
{
    ULONGLONG StartTime = 0; // FILETIME units; 0: stopped
    DWORD VpnIP = 0;         // network byte order

    bool IsStarted() const noexcept { return StartTime != 0; }
    // Strictly after: a process created at the very tick of the start is not.
    bool IsProcessAfterStart(ULONGLONG processCreateTime) const noexcept
    {
        return IsStarted() && processCreateTime > StartTime;
    }
};

// The block lies 8-byte aligned (a view starts on a page), so its StartTime
// is read and written in one access.
BindingState ReadBindingState(const VpnBindGlobalControlBlock* block) noexcept;
void WriteBindingStart(VpnBindGlobalControlBlock* block, DWORD reserved, DWORD vpnIp, ULONGLONG startTime) noexcept;
void WriteBindingStop(VpnBindGlobalControlBlock* block) noexcept;

// The binding in this process's block; stopped when there is no block.
BindingState CurrentBinding() noexcept;
// Binding is started: the block is present and StartTime is non-zero.
bool IsVpnBindStarted() noexcept;
// In addition, this process was created strictly after StartTime.
bool IsProcessAfterVpnBindStart() noexcept;
