// This process's record in the machine-wide table of start-up decisions
// (bind/control/process_records.h): what start-up decided, then how its
// route exchanges ended. The table is opened at the first decision, never
// in DllMain, and every step is silent on failure: a record that cannot be
// written is simply missing from the report. No step waits.
#pragma once

#include "bind/core/route_pipe.h"
#include "common/app_list.h"

// Start-up's decision: the section the list named (empty: none), its two
// switches, the launcher it was named through (if any), and whether the
// procedures were replaced. The first call claims
// this process's slot; later ones (start-ups of other chains) update the
// same record, and once hooked it stays so.
void RecordStartupDecision(const BindType& bindType, bool isHooked) noexcept;

// One route exchange that ended with answer. Touches only this process's
// record, and only while the slot is still its own.
void RecordRouteAnswer(RouteAnswer answer) noexcept;

// On FreeLibrary: unmaps the table.
void CloseDecisionRecord() noexcept;
