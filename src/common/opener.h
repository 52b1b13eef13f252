#pragma once
// Showing a folder with the desktop's opener program.

#include <string>
#include <string_view>

#include "common/result.h"

namespace vokra {

// Starts `program` with the one argument `arg` (no shell) and waits a few
// seconds for its verdict. An opener that cannot start, or ends with a
// failure, is "Failed to open folder: {shown} (why)"; one that ends well,
// or still runs (a bare opener may run the file manager itself), is
// success. The child is always reaped. Callers run on a blocking pool.
Status run_opener(const std::string& program, const std::string& arg, std::string_view shown);

}  // namespace vokra
