// The body of the `download_model` row of the command table.
#pragma once

#include "commands/row.h"

namespace vokra::downloads {

shell::Answer cmd_download_model(commands::Context& c);

}  // namespace vokra::downloads
