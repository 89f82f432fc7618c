// What the report shows of the provider: its control block as the provider
// library maps it, and the application list both programs read.
#pragma once

#include <windows.h>

#include <string>

// The provider of the program's bitness ("NorvexBind.dll" for the 32-bit
// program) beside the program: the report runs elevated, so it never loads a
// library by its bare name, which would search the current folder.
std::wstring OwnProviderPath();

// Loads that provider and keeps it loaded; prints the block's start time and
// VPN address, or which step failed.
std::wstring GetVpnBindControlBlockInfo();
// The same for the library named libraryName (tests name other libraries).
std::wstring ControlBlockInfoFrom(const wchar_t* libraryName);

// A copy of the control block as the provider library (loaded as above, and
// kept) maps it; false when the library, its export or the block is missing.
struct VpnBindGlobalControlBlock;
bool ReadControlBlock(VpnBindGlobalControlBlock* copy);

// Whether the route server's pipe (NORVEX_ROUTE_PIPE_NAME) exists now.
// Asked with WaitNamedPipeW, which connects to nothing, so the check never
// takes an instance that a listed program may be waiting for.
enum class RoutePipeState
{
    Free,    // it exists and an instance is free
    Busy,    // it exists, but no instance came free within the short wait
    Missing, // no pipe of that name: no route server is running
    Unknown, // the check failed (*error says why)
};
RoutePipeState ProbeRoutePipe(DWORD* error);
// The control block section's line about it.
std::wstring RoutePipeText(RoutePipeState state, DWORD error);

// The file version in a file's version block, "2.3.0.2"; "unknown" when it
// has none.
std::wstring FileVersionText(const wchar_t* path);

// The text of the list file at path, unparsed; empty when the file cannot be
// read, and when it is larger than the provider reads (*isTooLarge).
std::wstring ListFileText(const std::wstring& path, bool* isTooLarge);
