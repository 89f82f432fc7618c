/*
 * Maps named shared memory and checks every page before use: OpenCheckedView opens the mapping by
 * name, MapCheckedView maps exactly cbView bytes, and IsRangeCommitted walks the view with
 * VirtualQuery, one run of pages of equal state and protection at a time.
 */
#include "common/shared_view.h"

namespace
{

// A page passes when its protection holds any one of these bits; write-copy pages count as
// writable.
constexpr DWORD kReadableProtections = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ
                                       | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kWritableProtections = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE
                                       | PAGE_EXECUTE_WRITECOPY;

} // namespace

bool IsRangeCommitted(const void* begin, SIZE_T cb, bool isWritable) noexcept
{
    const auto* cursor = static_cast<const BYTE*>(begin);
    if (cursor == nullptr || reinterpret_cast<ULONG_PTR>(cursor) + cb < reinterpret_cast<ULONG_PTR>(cursor))
    {
        return false; // wraps past the top of the address space
    }
    const BYTE* end = cursor + cb;
    const DWORD wanted = isWritable ? kWritableProtections : kReadableProtections;
    // With cb of zero the loop never runs, so an empty range at a non-null address counts as
    // committed.
    while (cursor < end)
    {
        MEMORY_BASIC_INFORMATION region;
        if (::VirtualQuery(cursor, &region, sizeof(region)) == 0 || region.State != MEM_COMMIT
            || (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0 || (region.Protect & wanted) == 0)
        {
            return false;
        }
        // VirtualQuery describes the whole run of pages sharing the cursor's state and protection,
        // so jumping to its end moves on to the next run; BaseAddress is rounded down to a page,
        // so the cursor always advances.
        cursor = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize;
    }
    return true;
}

UniqueView MapCheckedView(HANDLE mapping, DWORD access, SIZE_T cbView) noexcept
{
    if (mapping == nullptr)
    {
        return UniqueView();
    }
    // A section smaller than cbView cannot be mapped at that size.
    UniqueView view(::MapViewOfFile(mapping, access, 0, 0, cbView));
    if (view && !IsRangeCommitted(view.get(), cbView, (access & FILE_MAP_WRITE) != 0))
    {
        view.reset();
    }
    return view;
}

UniqueView OpenCheckedView(const wchar_t* name, DWORD access, SIZE_T cbView, SharedViewState* state) noexcept
{
    const UniqueObject mapping(::OpenFileMappingW(access, FALSE, name));
    if (!mapping)
    {
        *state = ::GetLastError() == ERROR_FILE_NOT_FOUND ? SharedViewState::Missing : SharedViewState::Unusable;
        return UniqueView();
    }
    UniqueView view = MapCheckedView(mapping.Get(), access, cbView);
    *state = view ? SharedViewState::Usable : SharedViewState::Unusable;
    return view;
}
