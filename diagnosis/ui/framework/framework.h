// The least window layer the diagnosis program needs, over plain Win32: the
// window base that owns an HWND. Kept in its own folder so it can be swapped for a
// full application framework without touching the program's classes.
#pragma once

#include <windows.h>

// Base of every window object: the window it stands for, or null.
class CWnd
{
public:
    virtual ~CWnd() = default;
    HWND GetSafeHwnd() const noexcept { return m_hWnd; }

    HWND m_hWnd = nullptr;
};
