// Replaces, for the object's life, this test program's import of one system
// function with a function of the test: the product's code linked into the
// program calls the system through the program's import table, so the test
// sees the arguments the product passes where Wine would not show what the
// system does with them (the quality of service asked for on a pipe, the
// integrity label set on an object). The replacement forwards to Original().
#pragma once

#include <windows.h>

class ImportHook
{
public:
    // dll as the program imports it ("kernel32.dll", any letter case).
    ImportHook(const char* dll, const char* function, void* replacement);
    ~ImportHook();
    ImportHook(const ImportHook&) = delete;
    ImportHook& operator=(const ImportHook&) = delete;

    bool IsHooked() const { return m_slot != nullptr; }
    template <typename Fn>
    Fn Original() const
    {
        return reinterpret_cast<Fn>(m_original);
    }

private:
    void** m_slot = nullptr;
    void* m_original = nullptr;
};
