// Which application list entry, if any, selects this process.
#pragma once

#include "common/process_ancestry.h"

#include <windows.h>

#include <string>
#include <vector>

class IniSnapshot;

// What the list says of a process: the name of the section of applist.ini
// whose directory contains its executable (the bind type; empty when no
// active entry matches), and that section's two switches ("ForceWSPBind"
// and "UseAsyncMode", 0 when missing or empty).
//
// A process that no section matches by its own path is matched through a
// launcher: the nearest running ancestor (process_ancestry.h) whose path matches a
// section with "IncludeChildProcesses" on (non-zero; absent or 0: off). The
// launcher's id and file name are then set.
struct BindType
{
    std::wstring section;
    int forceWspBind = 0;
    int useAsyncMode = 0;
    DWORD launcherProcessId = 0; // 0: matched by its own path, or not at all
    std::wstring launcherName;   // the launcher's file name
};

// Where the decision learns a process's ancestors, asked only when it needs
// them: when the process's own path matches no section and some active
// section includes child processes.
struct AncestrySource
{
    std::vector<Ancestor> (*read)(void* context);
    void* context;
};

// The decision over a list read already; ancestry may be null (no launcher
// then). May throw std::bad_alloc.
BindType DecideBindType(const IniSnapshot& list, const std::wstring& imagePath, const AncestrySource* ancestry);

// For imagePath, the full path of a process's executable. Reads the file
// once per call, afresh at every call.
BindType DetermineBindType(const std::wstring& imagePath, const AncestrySource* ancestry = nullptr) noexcept;

// The same, over the list file at listPath (tests and tools).
BindType DetermineBindTypeFromList(const std::wstring& listPath, const std::wstring& imagePath,
                                   const AncestrySource* ancestry = nullptr) noexcept;
