#include "bind/provider_attach.h"

#include "bind/process/provider_state.h"
#include "bind/control/control_block.h"
#include "bind/core/decision_record.h"

void AttachProviderToProcess(HMODULE module) noexcept
{
    RecordProcessIdentity(module);
    OpenGlobalControlBlock();
    // A lock that cannot be created leaves IsInitialized() false; the code
    // that uses it then passes through.
    (void)RouteCacheLock.Initialize();
    (void)PendingRecvFromLock.Initialize();
    (void)ExtensionFunctionLock.Initialize();
    InitSharedDataLock();
}

void DetachProviderFromProcess() noexcept
{
    CloseDecisionRecord();
    CloseSharedDataLock();
    ExtensionFunctionLock.Delete();
    PendingRecvFromLock.Delete();
    RouteCacheLock.Delete();
    CloseGlobalControlBlock();
}
