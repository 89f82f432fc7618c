// The ancestors of a process (its parent, the parent's parent, ...) as far
// as they still run: what a section with IncludeChildProcesses matches a
// program through. Used by the provider at start-up and by the report.
//
// What is asked of each ancestor, and where the answer comes from, on every
// Windows from 2000 to 7 and across bitness (a 32-bit process asking of a
// 64-bit one and the other way round):
// - its parent's id, and whether it still runs: one
//   NtQueryInformationProcess(ProcessBasicInformation) (ntdll, every
//   version), whose exit status is STILL_ACTIVE while the process runs, as
//   GetExitCodeProcess reads it;
// - its creation time: GetProcessHandleCreateTime (ProcessTimes);
// - its path: QueryFullProcessImageNameW (Vista and later, any bitness, the
//   limited query right suffices), else
//   NtQueryInformationProcess(ProcessImageFileName) (XP and 2003, any
//   bitness: an NT device path, mapped to its drive with QueryDosDeviceW),
//   else the image path in the process parameters, read with
//   ReadProcessMemory (Windows 2000, which has no 64-bit edition: taken only
//   where Windows is 32-bit, so the process is of this program's bitness).
// Nothing is imported that Windows 2000 lacks, and nothing is loaded: the
// functions are looked up in kernel32 and ntdll. No step waits.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// The parent, the parent's parent, and two more.
constexpr int kMaxAncestorLevels = 4;

struct Ancestor
{
    DWORD processId = 0;
    // The full path in drive form; empty when it cannot be learnt (then the
    // ancestor matches no section).
    std::wstring imagePath;
};

// The ancestors of process (a handle with a query right) created at
// createTime, its parent first. The walk ends at the first ancestor that
// cannot be opened or whose creation time cannot be read, that no longer
// runs, or that was created after the process below it: its id, freed when
// its own process ended, now names another one. (Created in the same clock
// tick counts as before: a creation time has the system clock's grain, 10 to
// 16 ms before Vista, and a launcher may start its child within it; an id
// can be reused only after its process ended, which is after the child it
// started was created.) None when createTime is 0. May throw std::bad_alloc.
std::vector<Ancestor> ReadAncestors(HANDLE process, ULONGLONG createTime);

// The ancestors of this process, created at ownCreateTime, walked once: the
// first walk that comes to an end is kept for the life of the process, so
// that every later start-up (of another protocol chain, or after
// WSACleanup) decides as the first one did, even after the launcher has
// ended meanwhile. May throw std::bad_alloc.
std::vector<Ancestor> ReadOwnAncestors(ULONGLONG ownCreateTime);

// The ways of learning a process's path, in the order the walk tries them.
enum class ImagePathSource
{
    FullImageName,     // QueryFullProcessImageNameW
    NtImageFileName,   // ProcessImageFileName, mapped to a drive
    ProcessParameters, // ReadProcessMemory; a process of this program's bitness, opened with PROCESS_VM_READ
};

// The path of process in drive form through source; false when that way is
// missing on this system or fails.
bool ReadProcessImagePath(HANDLE process, ImagePathSource source, std::wstring* path);
