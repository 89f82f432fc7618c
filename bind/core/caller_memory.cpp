#include "bind/core/caller_memory.h"

#include "common/shared_view.h"

bool ReadCallerMemory(void* to, const void* from, size_t cb) noexcept
{
    // The range is checked page by page first. The copy then goes through
    // the kernel, which probes the source again: memory another thread
    // frees in between makes the call fail instead of faulting in our code.
    // (Wine's copy reads pages the process cannot, hence both.)
    if (from == nullptr || !IsRangeCommitted(from, cb, false))
    {
        return false;
    }
    SIZE_T cbRead = 0;
    return ::ReadProcessMemory(::GetCurrentProcess(), from, to, cb, &cbRead) != FALSE && cbRead == cb;
}
