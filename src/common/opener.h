#pragma once
// Showing a folder or a web address with the desktop's opener program.

#include <string>
#include <string_view>

#include "common/result.h"

namespace vokra {

enum class Opened { Folder, Link };

// Starts `program` with the one argument `arg` (no shell) and waits a few
// seconds for its verdict. An opener that cannot start, or ends with a
// failure, is "Failed to open folder: {shown} (why)" ("Failed to open link:
// …" for a link); one that ends well, or still runs (a bare opener may run
// the file manager or browser itself), is success. The child is always
// reaped. Callers run off the threads that must answer at once.
Status run_opener(const std::string& program, const std::string& arg, std::string_view shown,
                  Opened what = Opened::Folder);

}  // namespace vokra
