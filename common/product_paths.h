// Product data folder, application list path, and the processes the provider
// and the report look at: opened for queries, and their creation time.
// Shared by the provider and the diagnosis program.
//
// The two path functions cache their value for the life of the process and
// return copies; they never throw (an allocation failure gives an empty string).
// First calls may come from several threads at once: every caller gets a
// correct value, and the first one to finish fills the cache.
#pragma once

#include "common/win32_handle.h"

#include <windows.h>

#include <string>

// The machine's common application data folder, the one
// SHGetFolderPathW(CSIDL_COMMON_APPDATA) gives, found where the shell keeps
// it on Windows 2000 to 7 without loading the shell: the provider must not
// bring shell32, user32 and gdi32 into every socket-using process. Empty
// when it cannot be read.
std::wstring GetCommonAppDataFolder() noexcept;

// GetCommonAppDataFolder() + "\Norvex\", ending in a backslash; empty when
// the common folder cannot be read. Never created here: the installer
// creates it, writable by administrators only, and the VPN client writes
// the list in it. A folder that another user made must not decide which
// programs are bound.
std::wstring GetProductDataFolder() noexcept;
// The same for a given common application data folder (empty gives empty).
std::wstring ProductDataFolderIn(const std::wstring& commonAppDataFolder) noexcept;

// GetProductDataFolder() + "applist.ini"; empty when the folder is.
std::wstring GetAppListPath() noexcept;

// The folder of this program's executable, ending in a backslash; empty when
// it cannot be read. The diagnosis program finds the files it ships with
// there, and never by a bare name, which would search the current folder.
std::wstring GetProgramFolder() noexcept;

// A process opened for queries: with PROCESS_QUERY_INFORMATION, else (a
// process of another user on Vista and later) with the limited right. Empty
// when neither is granted.
UniqueObject OpenProcessForQuery(DWORD processId) noexcept;

// Creation time of a process in FILETIME units, or 0 when it cannot be read.
ULONGLONG GetProcessCreateTime(DWORD processId) noexcept;
// The same for a process opened with a query right (null gives 0).
ULONGLONG GetProcessHandleCreateTime(HANDLE process) noexcept;
