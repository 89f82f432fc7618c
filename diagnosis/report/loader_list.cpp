/*
 * Lists another process's modules by walking its loader's in-load-order list through a
 * caller-supplied memory reader, using fixed structure offsets for the 32-bit or 64-bit layout.
 * ReadLoaderModules follows the circular list from the PEB until it returns to the list head. It
 * keeps each base name and the first entry's full path, and stops on any read that fails or looks
 * implausible. ReadOtherBitnessModules finds the PEB of the other bitness through ntdll queries. A
 * 64-bit build asks for the 32-bit PEB directly; a 32-bit build uses the WOW64 entry points that
 * reach 64-bit memory.
 */
#include "diagnosis/report/loader_list.h"

#include "common/platform.h"

#include <utility>

namespace
{

// Offsets in the loader's structures, as every Windows since 2000 lays them
// out: PEB.Ldr, PEB_LDR_DATA.InLoadOrderModuleList, and in
// LDR_DATA_TABLE_ENTRY (whose first member is InLoadOrderLinks) FullDllName
// and BaseDllName, each a UNICODE_STRING.
struct Layout
{
    ULONG pointerBytes;
    ULONG pebLdr;
    ULONG ldrInLoadOrder;
    ULONG entryFullName;
    ULONG entryBaseName;
    ULONG stringBuffer; // UNICODE_STRING.Buffer, after Length and MaximumLength
};

constexpr Layout kLayout32 = {4, 0x0C, 0x0C, 0x24, 0x2C, 4};
constexpr Layout kLayout64 = {8, 0x18, 0x10, 0x48, 0x58, 8};

// Longer names are not names: the list is being changed under the walk.
constexpr USHORT kMaxNameBytes = 2 * 1024;

class Walk
{
public:
    Walk(const RemoteMemory& memory, const Layout& layout) : m_memory(memory), m_layout(layout) {}

    // The value is zeroed first because the 32-bit layout writes only four bytes into it. On
    // little-endian x86 this leaves a 32-bit pointer zero-extended.
    bool Pointer(ULONGLONG address, ULONGLONG* value) const
    {
        *value = 0;
        return m_memory.read(m_memory.context, address, value, m_layout.pointerBytes);
    }

    // Reads a UNICODE_STRING: the byte length at offset 0, then the buffer pointer, then the
    // characters. An odd length, a length above kMaxNameBytes, or a nonzero length with a null
    // buffer is rejected. A Length of 24 yields 12 characters.
    bool String(ULONGLONG address, std::wstring* text) const
    {
        USHORT cbLength = 0;
        ULONGLONG buffer = 0;
        if (!m_memory.read(m_memory.context, address, &cbLength, sizeof(cbLength))
            || !Pointer(address + m_layout.stringBuffer, &buffer))
        {
            return false;
        }
        if (cbLength % 2 != 0 || cbLength > kMaxNameBytes || (cbLength != 0 && buffer == 0))
        {
            return false;
        }
        // The text is sized before the read, so a failed read leaves it filled with zeros rather
        // than empty.
        text->assign(cbLength / 2, L'\0');
        return cbLength == 0 || m_memory.read(m_memory.context, buffer, &(*text)[0], cbLength);
    }

private:
    const RemoteMemory& m_memory;
    const Layout& m_layout;
};

} // namespace

LoaderModules ReadLoaderModules(const RemoteMemory& memory, LoaderLayout which, ULONGLONG pebAddress)
{
    const Layout& layout = which == LoaderLayout::Bits64 ? kLayout64 : kLayout32;
    const Walk walk(memory, layout);
    LoaderModules modules;
    ULONGLONG ldr = 0;
    if (!walk.Pointer(pebAddress + layout.pebLdr, &ldr) || ldr == 0)
    {
        return modules; // not read, or the loader has not started yet
    }
    // The list head lies inside the loader data. Each entry's first member is its forward link, so
    // an entry's own address is where its next link is read.
    const ULONGLONG head = ldr + layout.ldrInLoadOrder;
    ULONGLONG link = 0;
    if (!walk.Pointer(head, &link))
    {
        return modules;
    }
    // kMaxLoaderEntries bounds the walk, so a list that never returns to its head cannot loop
    // forever. Ending by this bound or by a failed read leaves isComplete false.
    for (int count = 0; count < kMaxLoaderEntries && link != 0; ++count)
    {
        if (link == head)
        {
            modules.isComplete = true;
            break;
        }
        std::wstring name;
        if (!walk.String(link + layout.entryBaseName, &name))
        {
            break;
        }
        // The first entry in load order is the process image, so its full name becomes imagePath.
        // Clearing it discards what a failed String read may have half written.
        if (modules.names.empty() && !walk.String(link + layout.entryFullName, &modules.imagePath))
        {
            modules.imagePath.clear();
        }
        modules.names.push_back(std::move(name));
        if (!walk.Pointer(link, &link))
        {
            break;
        }
    }
    return modules;
}

namespace
{

constexpr ULONG kProcessBasicInformation = 0;
constexpr ULONG kProcessWow64Information = 26;
// Below this no structure of a process lies; Wine answers
// ProcessWow64Information with a plain 1 instead of the address.
constexpr ULONGLONG kLowestAddress = 0x10000;

// Builds a result that carries only the reason and the error code.
OtherBitnessModules Unread(const wchar_t* why, DWORD error)
{
    OtherBitnessModules result;
    result.whyNot = why;
    result.error = error;
    return result;
}

OtherBitnessModules Walked(const RemoteMemory& memory, LoaderLayout layout, ULONGLONG peb)
{
    OtherBitnessModules result;
    result.modules = ReadLoaderModules(memory, layout, peb);
    // A partial list still counts as read when at least one name was taken; isComplete tells
    // whether the walk reached the head again.
    result.isRead = result.modules.isComplete || !result.modules.names.empty();
    if (!result.isRead)
    {
        result.whyNot = L"its loader list cannot be read";
    }
    return result;
}

#if defined(_WIN64)

// Reads through ReadProcessMemory, with context as the process handle; a short read counts as a
// failure.
bool ReadOwnBitness(void* context, ULONGLONG address, void* buffer, ULONG cb)
{
    SIZE_T cbRead = 0;
    return ::ReadProcessMemory(static_cast<HANDLE>(context), reinterpret_cast<const void*>(address), buffer, cb,
                               &cbRead)
           && cbRead == cb;
}

#else

// ntdll's functions for the 64-bit side of the machine, in WOW64's ntdll only.
struct ProcessBasicInformation64
{
    LONG exitStatus;
    ULONG reserved0;
    ULONGLONG pebBaseAddress;
    ULONGLONG affinityMask;
    LONG basePriority;
    ULONG reserved1;
    ULONGLONG uniqueProcessId;
    ULONGLONG inheritedFromUniqueProcessId;
};
// The fields add up to 4+4+8+8+4+4+8+8 bytes. This check pins the struct to the 64-bit structure's
// size, which is the buffer length passed to the query.
static_assert(sizeof(ProcessBasicInformation64) == 48, "the 64-bit layout");

using QueryInformationProcess64Fn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using ReadVirtualMemory64Fn = LONG(NTAPI*)(HANDLE, ULONGLONG, PVOID, ULONGLONG, PULONGLONG);

struct Wow64Reader
{
    HANDLE process;
    ReadVirtualMemory64Fn read;
};

// The context is a Wow64Reader. A negative NTSTATUS or a short read fails.
bool ReadThroughWow64(void* context, ULONGLONG address, void* buffer, ULONG cb)
{
    const auto* reader = static_cast<const Wow64Reader*>(context);
    ULONGLONG cbRead = 0;
    return reader->read(reader->process, address, buffer, cb, &cbRead) >= 0 && cbRead == cb;
}

#endif

} // namespace

OtherBitnessModules ReadOtherBitnessModules(HANDLE process)
{
#if defined(_WIN64)
    using QueryInformationProcessFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    // Looked up once and cached in a function-local static for the life of the process.
    static const auto query = FindLoadedExport<QueryInformationProcessFn>(L"ntdll.dll", "NtQueryInformationProcess");
    if (query == nullptr)
    {
        return Unread(L"ntdll.dll has no NtQueryInformationProcess", 0);
    }
    ULONG_PTR peb32 = 0;
    // For a WOW64 process this yields its 32-bit PEB address. A native 64-bit process yields 0,
    // which the kLowestAddress check reports as unread with error 0.
    const LONG status = query(process, kProcessWow64Information, &peb32, sizeof(peb32), nullptr);
    if (status < 0)
    {
        return Unread(L"the system does not tell where its 32-bit PEB is", static_cast<DWORD>(status));
    }
    if (peb32 < kLowestAddress)
    {
        return Unread(L"the system does not tell where its 32-bit PEB is", 0);
    }
    const RemoteMemory memory = {ReadOwnBitness, process};
    return Walked(memory, LoaderLayout::Bits32, peb32);
#else
    static const auto query = FindLoadedExport<QueryInformationProcess64Fn>(L"ntdll.dll", "NtWow64QueryInformationProcess64");
    static const auto read = FindLoadedExport<ReadVirtualMemory64Fn>(L"ntdll.dll", "NtWow64ReadVirtualMemory64");
    if (query == nullptr || read == nullptr)
    {
        return Unread(query == nullptr ? L"ntdll.dll has no NtWow64QueryInformationProcess64"
                                       : L"ntdll.dll has no NtWow64ReadVirtualMemory64",
                      0);
    }
    ProcessBasicInformation64 information = {};
    const LONG status = query(process, kProcessBasicInformation, &information, sizeof(information), nullptr);
    if (status < 0 || information.pebBaseAddress < kLowestAddress)
    {
        return Unread(L"the system does not tell where its 64-bit PEB is", static_cast<DWORD>(status));
    }
    // The reader lives in this stack frame and is used only during the Walked call, which returns
    // before the reader goes out of scope.
    Wow64Reader reader = {process, read};
    const RemoteMemory memory = {ReadThroughWow64, &reader};
    return Walked(memory, LoaderLayout::Bits64, information.pebBaseAddress);
#endif
}
