// What the provider sets up when it is loaded into a process and takes down
// when it leaves: the per-process state, the control block and the locks, in
// this order. Everything here is plain data, file mapping and mutex work,
// safe under the loader lock. Never fails: what cannot be set up leaves the
// provider passive.
#pragma once

#include <windows.h>

void AttachProviderToProcess(HMODULE module) noexcept;
// Closing handles and deleting critical sections never waits, so this is
// safe at process exit too, when other threads died holding the locks.
void DetachProviderFromProcess() noexcept;
