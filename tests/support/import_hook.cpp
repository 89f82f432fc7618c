/*
 * Swaps one entry of the main program's import address table for the object's lifetime and puts it
 * back on destruction. The constructor finds the slot by walking the executable's import
 * descriptors. It remembers the slot and its original address, then writes the replacement through
 * WriteSlot. The destructor writes the original back through the same slot. When no slot matches,
 * m_slot stays null, so IsHooked reports false and the destructor writes nothing.
 */
#include "tests/support/import_hook.h"

#include <cstring>

namespace
{

// Lifts the page to read-write for the one write, then restores the protection it had. If
// VirtualProtect fails, the slot keeps its old value.
void WriteSlot(void** slot, void* value)
{
    DWORD protection = 0;
    if (::VirtualProtect(slot, sizeof(*slot), PAGE_READWRITE, &protection))
    {
        *slot = value;
        ::VirtualProtect(slot, sizeof(*slot), protection, &protection);
    }
}

} // namespace

ImportHook::ImportHook(const char* dll, const char* function, void* replacement)
{
    auto* base = reinterpret_cast<BYTE*>(::GetModuleHandleW(nullptr));
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // The VirtualAddress test comes first, so a program without imports never reads a descriptor.
    for (auto* descriptor = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         imports.VirtualAddress != 0 && descriptor->Name != 0; ++descriptor)
    {
        if (::lstrcmpiA(reinterpret_cast<const char*>(base + descriptor->Name), dll) != 0)
        {
            continue;
        }
        // OriginalFirstThunk lists the imported names and FirstThunk holds the resolved addresses,
        // so both are walked in step and the matching slot has the same index as its name.
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + descriptor->OriginalFirstThunk);
        auto* slots = reinterpret_cast<void**>(base + descriptor->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots)
        {
            // Imports by ordinal carry no name to compare, so they can never match.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
            {
                continue;
            }
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0)
            {
                m_slot = slots;
                m_original = *slots;
                WriteSlot(m_slot, replacement);
                return;
            }
        }
    }
}

ImportHook::~ImportHook()
{
    if (m_slot != nullptr)
    {
        WriteSlot(m_slot, m_original);
    }
}
