// The daemon's two kinds of lines: diagnostics on standard error and status lines on standard
// output, each with the "yarvo-daemon: " prefix where the line carries one, written out whole and
// at once so that lines from several threads never interleave.
#pragma once

#include <string_view>

namespace yarvo::daemon::log {

// "yarvo-daemon: <text>" and a line feed on standard error.
void diagnostic(std::string_view text);

// <line> and a line feed on standard output, flushed at once.
void status_line(std::string_view line);

// What was lost when a change was made but the record of it could not be written (its audit row,
// or the note on an item): the change stands, and this diagnostic says so,
// "WARNING: <happened> but <record> could not be written: <error>".
void record_lost(std::string_view happened, std::string_view record, std::string_view error);
inline constexpr std::string_view kAuditRow = "the audit row";

}  // namespace yarvo::daemon::log
