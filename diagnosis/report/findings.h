// The report's problems, gathered from every section as it is written, for
// its last section ("Findings"), which support reads first: one line per
// problem with what to do about it, or "No problems found".
#pragma once

#include <string>
#include <vector>

struct Finding
{
    std::wstring problem;
    std::wstring action;
};

class Findings
{
public:
    // The same problem with the same action is listed once.
    void Add(const std::wstring& problem, const std::wstring& action);
    const std::vector<Finding>& All() const noexcept { return m_items; }

private:
    std::vector<Finding> m_items;
};

// The section's lines.
std::wstring FindingsText(const Findings& findings);
