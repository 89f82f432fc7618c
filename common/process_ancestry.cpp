/*
 * Walks a process's chain of parents and learns each parent's executable path in drive form.
 * ReadAncestors takes each parent id from the basic information of the process below it and opens
 * that parent. The walk stops at the first parent that is gone, has no known creation time, or was
 * created after its child. LearnImagePath tries three sources in turn, with the memory read last
 * and only on 32-bit Windows. ReadOwnAncestors keeps the current process's walk in a static record
 * without a constructor. Its interlocked state lets the first thread to finish publish the walk,
 * and later calls copy it instead of walking again.
 */
#include "common/process_ancestry.h"

#include "common/ascii_case.h"
#include "common/platform.h"
#include "common/product_paths.h"
#include "common/win32_handle.h"

#include <cwchar>

namespace
{

using NtQueryInformationProcessFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using QueryFullProcessImageNameFn = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, PDWORD);

// Information classes passed to NtQueryInformationProcess.
constexpr ULONG kProcessBasicInformation = 0;
constexpr ULONG kProcessImageFileName = 27; // XP and later
constexpr LONG kStillActive = 0x103;        // STATUS_PENDING, GetExitCodeProcess's STILL_ACTIVE
// Longer paths are not learnt: the ancestor then matches nothing.
constexpr DWORD kMaxPathChars = 1024;

// PROCESS_BASIC_INFORMATION and UNICODE_STRING as this program's bitness
// lays them out; the system converts for a process of the other bitness.
struct BasicInformation
{
    LONG exitStatus;
    ULONG_PTR pebAddress;
    ULONG_PTR affinityMask;
    LONG basePriority;
    ULONG_PTR processId;
    ULONG_PTR parentProcessId;
};

struct CountedString
{
    // Both lengths count bytes, not characters; buffer is an address.
    USHORT cbLength;
    USHORT cbMaximum;
    ULONG_PTR buffer;
};

// PEB.ProcessParameters and RTL_USER_PROCESS_PARAMETERS.ImagePathName, as
// every Windows since 2000 places them.
constexpr ULONG_PTR kPebParameters = sizeof(void*) == 8 ? 0x20 : 0x10;
constexpr ULONG_PTR kParametersImagePath = sizeof(void*) == 8 ? 0x60 : 0x38;

// Looked up on every call; null when ntdll has no such export.
NtQueryInformationProcessFn NtQuery() noexcept
{
    return FindLoadedExport<NtQueryInformationProcessFn>(L"ntdll.dll", "NtQueryInformationProcess");
}

bool ReadBasicInformation(HANDLE process, BasicInformation* information) noexcept
{
    const NtQueryInformationProcessFn query = NtQuery();
    *information = BasicInformation{};
    // The record is zeroed first, so a failed query leaves no stale fields; a negative status is a
    // failure.
    return query != nullptr
           && query(process, kProcessBasicInformation, information, sizeof(*information), nullptr) >= 0;
}

// Only the first cchPrefix characters are compared, with A to Z folded.
bool StartsWithIgnoringCase(const std::wstring& text, const wchar_t* prefix, size_t cchPrefix) noexcept
{
    if (text.size() < cchPrefix)
    {
        return false;
    }
    for (size_t i = 0; i < cchPrefix; ++i)
    {
        if (ToLowerAscii(text[i]) != ToLowerAscii(prefix[i]))
        {
            return false;
        }
    }
    return true;
}

// A path as the system may give it, in drive form: "C:\..." stays,
// "\??\C:\..." loses its prefix, and "\Device\HarddiskVolume1\..." takes
// the drive whose device that is. False for anything else (a network path).
bool ToDrivePath(const std::wstring& systemPath, std::wstring* path)
{
    // At least one character must follow "X:\".
    const bool isDriveForm = systemPath.size() > 3 && systemPath[1] == L':' && systemPath[2] == L'\\';
    if (isDriveForm)
    {
        *path = systemPath;
        return true;
    }
    if (StartsWithIgnoringCase(systemPath, L"\\??\\", 4))
    {
        return ToDrivePath(systemPath.substr(4), path);
    }
    // Each present drive letter, A to Z, has its device name asked of the system.
    const DWORD drives = ::GetLogicalDrives();
    wchar_t device[MAX_PATH];
    for (int i = 0; i < 26; ++i)
    {
        const wchar_t drive[3] = {static_cast<wchar_t>(L'A' + i), L':', L'\0'};
        if ((drives & (1u << i)) == 0 || ::QueryDosDeviceW(drive, device, MAX_PATH) == 0)
        {
            continue;
        }
        // The first of the device's names is the one in use.
        const size_t cchDevice = std::wcslen(device);
        // The backslash required right after the device name keeps "\Device\HarddiskVolume1" from
        // matching "\Device\HarddiskVolume10\a.exe". Example: with C: on
        // "\Device\HarddiskVolume1", "\Device\HarddiskVolume1\a.exe" gives "C:\a.exe".
        if (cchDevice != 0 && systemPath.size() > cchDevice && systemPath[cchDevice] == L'\\'
            && StartsWithIgnoringCase(systemPath, device, cchDevice))
        {
            *path = drive + systemPath.substr(cchDevice);
            return true;
        }
    }
    return false;
}

bool ReadFullImageName(HANDLE process, std::wstring* path)
{
    const auto queryImageName =
        FindLoadedExport<QueryFullProcessImageNameFn>(L"kernel32.dll", "QueryFullProcessImageNameW");
    wchar_t buffer[kMaxPathChars];
    DWORD cchBuffer = kMaxPathChars;
    // Flags 0 asks for the Win32 form; on success cchBuffer comes back as the number of characters
    // written, without the NUL, and a path longer than the buffer fails the call.
    if (queryImageName == nullptr || !queryImageName(process, 0, buffer, &cchBuffer))
    {
        return false;
    }
    return ToDrivePath(std::wstring(buffer, cchBuffer), path);
}

bool ReadNtImageFileName(HANDLE process, std::wstring* path)
{
    const NtQueryInformationProcessFn query = NtQuery();
    // The counted string, then its text.
    ULONG_PTR storage[(sizeof(CountedString) + kMaxPathChars * sizeof(wchar_t)) / sizeof(ULONG_PTR)] = {};
    if (query == nullptr || query(process, kProcessImageFileName, storage, sizeof(storage), nullptr) < 0)
    {
        return false;
    }
    const auto* name = reinterpret_cast<const CountedString*>(storage);
    const auto* storageEnd = reinterpret_cast<const BYTE*>(storage) + sizeof(storage);
    const auto* text = reinterpret_cast<const BYTE*>(name->buffer);
    // The text must lie inside storage, after the header, with an even, non-zero byte count;
    // otherwise the result is refused.
    if (name->cbLength == 0 || name->cbLength % 2 != 0 || text < reinterpret_cast<const BYTE*>(name + 1)
        || text + name->cbLength > storageEnd)
    {
        return false;
    }
    return ToDrivePath(std::wstring(reinterpret_cast<const wchar_t*>(text), name->cbLength / sizeof(wchar_t)), path);
}

bool ReadRemote(HANDLE process, ULONG_PTR address, void* buffer, SIZE_T cb) noexcept
{
    SIZE_T cbRead = 0;
    // Only a read of all cb bytes counts as success.
    return ::ReadProcessMemory(process, reinterpret_cast<const void*>(address), buffer, cb, &cbRead) && cbRead == cb;
}

bool ReadParametersImagePath(HANDLE process, std::wstring* path)
{
    BasicInformation information;
    ULONG_PTR parameters = 0;
    CountedString name = {};
    // Three hops through the other process: the PEB address, then the parameters pointer in the
    // PEB, then the counted image path in the parameters; any zero address or failed read stops.
    if (!ReadBasicInformation(process, &information) || information.pebAddress == 0
        || !ReadRemote(process, information.pebAddress + kPebParameters, &parameters, sizeof(parameters))
        || parameters == 0 || !ReadRemote(process, parameters + kParametersImagePath, &name, sizeof(name)))
    {
        return false;
    }
    // The length is bounded to kMaxPathChars characters before anything is allocated.
    if (name.cbLength == 0 || name.cbLength % 2 != 0 || name.cbLength > kMaxPathChars * sizeof(wchar_t))
    {
        return false;
    }
    std::wstring text(name.cbLength / sizeof(wchar_t), L'\0');
    // name.buffer is an address in the other process, so the text takes a further remote read.
    return ReadRemote(process, name.buffer, &text[0], name.cbLength) && ToDrivePath(text, path);
}

// mayReadParameters: Windows is 32-bit, so the last way of learning a path,
// reading the process's memory, may be needed (2000, which lacks the two
// others) and is sound (every process is of this program's bitness).
UniqueObject OpenAncestor(DWORD processId, bool mayReadParameters) noexcept
{
    if (mayReadParameters)
    {
        // Memory-read rights are asked for only where the memory read may follow; otherwise, or
        // when that open fails, OpenProcessForQuery opens the process.
        UniqueObject process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
        if (process)
        {
            return process;
        }
    }
    return OpenProcessForQuery(processId);
}

// Empty when no way works.
std::wstring LearnImagePath(HANDLE process, bool mayReadParameters)
{
    std::wstring path;
    // The first source that yields a drive-form path wins; a path that no source converts, such as
    // a network path, leaves the ancestor's path empty.
    if (ReadProcessImagePath(process, ImagePathSource::FullImageName, &path)
        || ReadProcessImagePath(process, ImagePathSource::NtImageFileName, &path)
        || (mayReadParameters && ReadProcessImagePath(process, ImagePathSource::ProcessParameters, &path)))
    {
        return path;
    }
    return std::wstring();
}

// This process's ancestors once walked: plain data, no constructor nor
// destructor. A path too long for its place is kept, and given, as empty.
constexpr size_t kKeptPathChars = 520;
struct KeptAncestors
{
    // The state only moves from kEmpty to kFilling to kReady, never back.
    volatile LONG state; // kEmpty, kFilling, kReady
    LONG count;
    DWORD processIds[kMaxAncestorLevels];
    // Each kept path is shorter than kKeptPathChars and ends in a NUL.
    wchar_t paths[kMaxAncestorLevels][kKeptPathChars];
};
constexpr LONG kEmpty = 0;
constexpr LONG kFilling = 1;
constexpr LONG kReady = 2;
KeptAncestors OwnAncestors;

} // namespace

bool ReadProcessImagePath(HANDLE process, ImagePathSource source, std::wstring* path)
{
    switch (source)
    {
    case ImagePathSource::FullImageName:
        return ReadFullImageName(process, path);
    case ImagePathSource::NtImageFileName:
        return ReadNtImageFileName(process, path);
    case ImagePathSource::ProcessParameters:
        return ReadParametersImagePath(process, path);
    }
    // Any value outside the three sources gives false.
    return false;
}

std::vector<Ancestor> ReadAncestors(HANDLE process, ULONGLONG createTime)
{
    std::vector<Ancestor> ancestors;
    BasicInformation information;
    // Without the process's own creation time its first parent cannot be checked, so there is no
    // walk.
    if (createTime == 0 || !ReadBasicInformation(process, &information))
    {
        return ancestors;
    }
    // On 64-bit Windows the memory read is never tried, and OpenAncestor asks no memory-read
    // rights.
    const bool mayReadParameters = !IsWindows64();
    ULONGLONG childTime = createTime;
    DWORD parentId = static_cast<DWORD>(information.parentProcessId);
    // At most kMaxAncestorLevels entries; a parent id of 0 ends the chain.
    while (ancestors.size() < static_cast<size_t>(kMaxAncestorLevels) && parentId != 0)
    {
        const UniqueObject parent = OpenAncestor(parentId, mayReadParameters);
        const ULONGLONG parentTime = GetProcessHandleCreateTime(parent.Get());
        // A parent created after its child holds an id that was used again and is not the real
        // parent; a zero time or an exit status other than kStillActive ends the walk as well.
        if (parentTime == 0 || parentTime > childTime || !ReadBasicInformation(parent.Get(), &information)
            || information.exitStatus != kStillActive)
        {
            break;
        }
        Ancestor ancestor;
        ancestor.processId = parentId;
        // The path may be empty; the ancestor is still listed, so the later ancestors keep their
        // places.
        ancestor.imagePath = LearnImagePath(parent.Get(), mayReadParameters);
        ancestors.push_back(std::move(ancestor));
        parentId = static_cast<DWORD>(information.parentProcessId);
        // The next parent is checked against this one's creation time.
        childTime = parentTime;
    }
    return ancestors;
}

std::vector<Ancestor> ReadOwnAncestors(ULONGLONG ownCreateTime)
{
    std::vector<Ancestor> ancestors;
    // A compare-exchange that swaps kReady for kReady changes nothing and only reads the state
    // atomically.
    if (::InterlockedCompareExchange(&OwnAncestors.state, kReady, kReady) == kReady)
    {
        for (LONG i = 0; i < OwnAncestors.count; ++i)
        {
            Ancestor ancestor;
            ancestor.processId = OwnAncestors.processIds[i];
            ancestor.imagePath = OwnAncestors.paths[i];
            ancestors.push_back(std::move(ancestor));
        }
        return ancestors;
    }
    ancestors = ReadAncestors(::GetCurrentProcess(), ownCreateTime);
    for (Ancestor& ancestor : ancestors)
    {
        // A path that would not fit with its NUL is cleared in the returned walk too, so the first
        // call and later calls give the same list.
        if (ancestor.imagePath.size() >= kKeptPathChars)
        {
            ancestor.imagePath.clear();
        }
    }
    // Another thread walking at the same time found the same; the first to
    // finish keeps its walk.
    if (::InterlockedCompareExchange(&OwnAncestors.state, kFilling, kEmpty) == kEmpty)
    {
        // The walk is capped at kMaxAncestorLevels, so the fixed arrays always hold it.
        OwnAncestors.count = static_cast<LONG>(ancestors.size());
        for (size_t i = 0; i < ancestors.size(); ++i)
        {
            OwnAncestors.processIds[i] = ancestors[i].processId;
            const std::wstring& path = ancestors[i].imagePath;
            path.copy(OwnAncestors.paths[i], path.size());
            OwnAncestors.paths[i][path.size()] = L'\0';
        }
        ::InterlockedExchange(&OwnAncestors.state, kReady);
    }
    // A thread that lost the race, or found the record still filling, returns the walk it made
    // itself.
    return ancestors;
}
