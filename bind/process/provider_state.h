// Per-process state of the provider. Process attach (bind/provider_attach.h)
// fills it before any other entry point of the library can run; it is
// read-only afterwards, and process detach releases it.
#pragma once

#include "common/win32_handle.h"

#include <windows.h>

constexpr DWORD kProviderPathChars = 520;

extern HMODULE ProviderModule;
extern wchar_t ProviderPath[kProviderPathChars];
extern wchar_t ProcessImagePath[kProviderPathChars];
extern ULONGLONG ProcessCreateTime; // FILETIME units, 0 when unknown
extern CriticalSection RouteCacheLock;
extern CriticalSection PendingRecvFromLock; // taken before RouteCacheLock
extern CriticalSection ExtensionFunctionLock; // held for table work only, never with another

// Records the provider's and the executable's paths and the creation time;
// plain data, safe under the loader lock.
void RecordProcessIdentity(HMODULE module) noexcept;

// An intercepting process runs the provider's code after Winsock may have
// unloaded it: the extension functions it handed out (a program may keep
// ConnectEx across WSACleanup and WSAStartup, or call it while another
// thread's final WSACleanup runs) and the completion routines it stands in
// for, which run later as APCs. So its WSPStartup takes, once, a reference
// on the library that is never given back. False when it cannot be taken:
// the process is then not intercepted.
bool PinProviderModule() noexcept;
// Tests only: what PinProviderModule does; null restores the real pin. Set
// it only while no start-up runs.
using ProviderModulePinner = bool (*)() noexcept;
void SetProviderModulePinner(ProviderModulePinner pin) noexcept;
