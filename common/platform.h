// What several parts of the product ask of the system, answered once: exports
// looked up at run time (for functions that Windows 2000 lacks, which are never
// imported), the bitness of this program and of Windows, and times as one
// number.
#pragma once

#include <windows.h>

// The export name of module as the function type Fn; null when the module
// (null included) or the export is missing.
template <typename Fn>
Fn FindExport(HMODULE module, const char* name) noexcept
{
    return module != nullptr ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)))
                             : nullptr;
}

// The same in a module this process has loaded already ("kernel32.dll",
// "ntdll.dll", "ws2_32.dll"): nothing is loaded for it.
template <typename Fn>
Fn FindLoadedExport(const wchar_t* module, const char* name) noexcept
{
    return FindExport<Fn>(::GetModuleHandleW(module), name);
}

constexpr int kProgramBits = sizeof(void*) * 8;

// True when process (a handle with query rights) is a 32-bit process on
// 64-bit Windows. False where the system has no WOW64, or cannot tell
// (*canTell false then).
bool IsWow64(HANDLE process, bool* canTell) noexcept;

// Windows is 64-bit: always for a 64-bit program, and for a 32-bit one when
// WOW64 runs it.
bool IsWindows64() noexcept;

// A FILETIME as one number of 100 ns units, as the control block, the
// process records and process creation times hold them.
inline ULONGLONG FileTimeValue(const FILETIME& time) noexcept
{
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The current time (UTC) in the same units.
inline ULONGLONG SystemTimeValue() noexcept
{
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return FileTimeValue(now);
}
