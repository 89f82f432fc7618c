// Views of machine-wide named shared memory. Any local user may have created
// a mapping under one of our names first: a single page, a section that is
// only reserved (reading it faults), or one that cannot be written. A view is
// used only when exactly the size asked for could be mapped and every page
// of it is committed with the access asked for; anything else counts as no
// view, and the caller goes on without it.
#pragma once

#include "common/win32_handle.h"

#include <windows.h>

enum class SharedViewState
{
    Missing,  // no mapping of that name
    Unusable, // there is one, but it is too small, reserved only, or not open to us
    Usable,
};

// True when every page of [begin, begin + cb) is committed and readable, and
// writable too when isWritable (no guard or no-access page among them).
// Memory that another thread frees right after may still fault: copy
// through the kernel where that can happen (bind/core/caller_memory.h).
bool IsRangeCommitted(const void* begin, SIZE_T cb, bool isWritable) noexcept;

// Maps the first cbView bytes of mapping with access (FILE_MAP_READ, or with
// FILE_MAP_WRITE too) and checks them; empty unless usable.
UniqueView MapCheckedView(HANDLE mapping, DWORD access, SIZE_T cbView) noexcept;

// Opens the mapping of that name (never creates it) and maps it as above.
// *state says why the view is empty; the view keeps the section alive after
// the mapping handle is closed.
UniqueView OpenCheckedView(const wchar_t* name, DWORD access, SIZE_T cbView, SharedViewState* state) noexcept;
