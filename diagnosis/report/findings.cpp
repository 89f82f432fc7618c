/*
 * Keeps the report's findings in first-seen order without duplicates, and renders them as
 * dash-prefixed lines, each followed by an indented action.
 */
#include "diagnosis/report/findings.h"

#include <algorithm>

void Findings::Add(const std::wstring& problem, const std::wstring& action)
{
    // A linear scan: a pair counts as known only when both the problem and the action match
    // exactly.
    const bool isKnown = std::any_of(m_items.begin(), m_items.end(), [&](const Finding& finding) {
        return finding.problem == problem && finding.action == action;
    });
    if (!isKnown)
    {
        m_items.push_back(Finding{problem, action});
    }
}

std::wstring FindingsText(const Findings& findings)
{
    if (findings.All().empty())
    {
        return L"No problems found\r\n";
    }
    std::wstring text;
    for (const Finding& finding : findings.All())
    {
        text += L"- " + finding.problem + L"\r\n    what to do: " + finding.action + L"\r\n";
    }
    return text;
}
