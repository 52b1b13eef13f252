// Framed request body: binary data and its parameters in one call.
//
//   [u32 little-endian n][n bytes: UTF-8 JSON header][payload bytes]
//
// Every `_raw` command reads its body through `read_framed_body` before it
// looks at anything else, so all four answer the same texts in the same order.
#pragma once

#include "common/args.h"
#include "common/json.h"
#include "common/result.h"
#include "shell/bridge/command.h"

namespace vokra::commands {

struct FramedBody {
  Json header;           // the parameter record, normalised by the record reader
  shell::Bytes payload;  // everything after the header, possibly empty
};

Result<FramedBody> read_framed_body(const shell::Payload& body, const args::RecordDef& header);

}  // namespace vokra::commands
