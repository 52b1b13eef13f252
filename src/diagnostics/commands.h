// Bodies of the diagnostics rows of the command table.
#pragma once

#include "commands/row.h"

namespace vokra::diagnostics {

using commands::Context;

// The functions share one signature and find their arguments by name in the context. Errors
// reported by the diagnostics functions come back inside the answer, next to plain results: JSON
// values or, for one command, raw bytes.
shell::Answer cmd_append_debug_log(Context& c);
shell::Answer cmd_open_log_folder(Context& c);
shell::Answer cmd_read_log_file(Context& c);
shell::Answer cmd_copy_diagnostics_zip(Context& c);
shell::Answer cmd_read_diagnostics_zip(Context& c);
shell::Answer cmd_read_diagnostics_zip_bytes(Context& c);
shell::Answer cmd_create_diagnostics_zip(Context& c);
shell::Answer cmd_create_diagnostics_zip_raw(Context& c);
shell::Answer cmd_get_diagnostics_preview(Context& c);
shell::Answer cmd_collect_settings(Context& c);

}  // namespace vokra::diagnostics
