// The report's answer to support's first question, "why is my program not
// using the VPN?": for every running process, whether the provider works in
// it. The provider records what its start-up decided in each process
// (bind/control/process_records.h); a record counts only when its process
// id, creation time and bitness are those of the running process. Without
// one, the verdict says what this program can see for itself: whether the
// process is listed in applist.ini (as DetermineBindType decides), was
// created after the binding started, whether the provider of its bitness is
// registered, and whether it is loaded (Winsock loads it with the first
// socket): NorvexBind.dll in a 32-bit process, NorvexBind64.dll in a 64-bit
// one. A process of the other bitness than this program is read through its
// loader list (loader_list.h); where that cannot be done, the verdict says so.
// A process is listed through a launcher as the provider decides it: through
// its running ancestors (process_ancestry.h).
#pragma once

#include "bind/control/process_records.h"
#include "diagnosis/report/findings.h"
#include "diagnosis/report/lsp_health.h"

#include <windows.h>

#include <string>
#include <vector>

// What is known about one process; unknowns stay unknown.
struct ProcessFacts
{
    enum class Answer
    {
        Unknown,
        No,
        Yes,
    };

    DWORD processId = 0;
    std::wstring imagePath;       // the full path, or only the file name
    bool isImagePathFull = false; // whether imagePath is the full path
    std::wstring bindType;        // the matching section; empty when none
    // The running launcher bindType matched through (IncludeChildProcesses):
    // its id and file name; 0 and empty when none.
    DWORD launcherProcessId = 0;
    std::wstring launcherName;
    ULONGLONG createTime = 0;     // FILETIME units; 0 when it cannot be read
    int bits = 0;                 // 32 or 64; 0 when it cannot be told
    Answer isProviderLoaded = Answer::Unknown; // the provider of its bitness
    // When isProviderLoaded is Unknown: the error of the module listing, or,
    // for a process of the other bitness, why its modules could not be
    // read (then moduleError may be 0).
    DWORD moduleError = 0;
    std::wstring whyModulesUnknown;
    // The provider's record of its start-up in this process, when there is one.
    bool hasRecord = false;
    ProcessRecord record = {};
    // Whether the catalog of its bitness holds our entries.
    Registration registration = Registration::Unknown;
};

// The binding as the control block shows it.
struct ReportedBinding
{
    bool isKnown = false;    // the block could be read
    ULONGLONG startTime = 0; // 0: stopped
    DWORD vpnIp = 0;         // network byte order
};

enum class Verdict
{
    CannotTellPath,
    NotListed,
    Intercepted, // its record says so, under the binding that still runs
    BindingUnknown,
    BindingStopped,
    StartTimeUnknown,
    StartedBeforeBinding,  // restart it
    NotListedAtItsStart,   // restart it
    ProviderNotRegistered, // in the catalog of its bitness
    ProviderNotLoaded,     // no socket yet
    LoadedWithoutRecord,
    ModulesUnknown,
};

Verdict JudgeProcess(const ProcessFacts& facts, const ReportedBinding& binding);
// The verdict in plain words.
std::wstring VerdictText(Verdict verdict, const ProcessFacts& facts);

// The binding as the provider library's control block shows it.
ReportedBinding ReadBinding();
// Every record of the machine-wide table that could be read whole; none when
// the table is missing or not usable (*state says which).
std::vector<ProcessRecord> ReadProcessRecords(SharedViewState* state);

struct JudgedProcess
{
    ProcessFacts facts;
    Verdict verdict = Verdict::CannotTellPath;
};
// Every running process with its verdict; the registration of each
// bitness comes from catalogs (Unknown where none was checked). *error is
// the process listing's error, 0 when it worked; *recordsState tells how
// the table of records was found.
std::vector<JudgedProcess> JudgeRunningProcesses(const ReportedBinding& binding,
                                                 const std::vector<CatalogHealth>& catalogs, DWORD* error,
                                                 SharedViewState* recordsState);

// The whole section: the binding's state, then one line per process,
// "[id] path, section "name": verdict" ("section "name" through
// launcher.exe" for one listed through a launcher). Processes to restart, and bitnesses
// whose provider is not registered, go to findings.
std::wstring AcceleratedProcessesText(const std::vector<CatalogHealth>& catalogs, Findings* findings);
