/*
 * Holds the process's single ExtensionTables and empties it: one socket's entries under
 * ExtensionFunctionLock, or all of them at unload.
 */
#include "bind/core/extension_tables.h"

#include "bind/process/provider_state.h"
#include "common/process_wide.h"

namespace
{
ProcessWide<ExtensionTables> TablesStorage;
} // namespace

ExtensionTables& ExtensionFunctionTables() noexcept
{
    return TablesStorage.Get();
}

void ForgetExtensionFunctions(SOCKET s) noexcept
{
    // WSPIoctl remembers nothing without the lock either.
    if (ExtensionFunctionLock.IsInitialized())
    {
        auto guard = ExtensionFunctionLock.Lock();
        ExtensionFunctionTables().Forget(s);
    }
}

void ReleaseExtensionFunctionTables() noexcept
{
    ExtensionFunctionTables().Clear();
}
