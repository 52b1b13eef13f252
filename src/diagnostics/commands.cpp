/*
 * The command bodies here take their arguments from the call context, hand them to the diagnostics
 * functions and turn the outcome into an answer. The two commands that create a zip differ in
 * where the screenshot bytes come from, JSON byte lists or the raw payload, and meet again in
 * build(). Errors from the called functions are passed on unchanged.
 */
#include "diagnostics/commands.h"

#include "common/args.h"
#include "common/paths.h"
#include "diagnostics/debug_log.h"
#include "diagnostics/log_files.h"
#include "diagnostics/preview.h"
#include "diagnostics/request.h"
#include "diagnostics/settings_collection.h"
#include "diagnostics/zip_builder.h"
#include "diagnostics/zip_files.h"
#include "commands/records.h"
#include "storage/database.h"

namespace vokra::diagnostics {

using shell::answer_of;

namespace {

// get_ref throws when the member is not a string, so `key` must name a text argument. The result
// is a reference and must not outlive the context.
const std::string& text(const Context& c, const char* key) { return c[key].get_ref<const std::string&>(); }


// Takes the reader's result as it is, so a failed read leaves here as the answer. The limits are
// checked before the request is moved into the builder, so a report that breaks one never reaches
// it.
shell::Answer build(Result<DiagnosticsZipRequest> request) {
  if (!request) return Error{request.error()};
  if (auto s = check_image_limits(request->images); !s) return Error{s.error()};
  auto path = build_diagnostics_zip(std::move(*request));
  if (!path) return Error{path.error()};
  return Json(*path);
}

}  // namespace

shell::Answer cmd_append_debug_log(Context& c) {
  append_debug_log(c["payload"]);
  return Json(nullptr);
}

shell::Answer cmd_open_log_folder(Context&) { return answer_of(open_log_folder()); }

shell::Answer cmd_read_log_file(Context& c) { return answer_of(read_log_file(text(c, "logType"))); }

shell::Answer cmd_copy_diagnostics_zip(Context& c) {
  // A refused destination ends the command before any copying starts.
  if (auto s = paths::check_path_text(text(c, "destination")); !s) return Error{s.error()};
  return answer_of(copy_diagnostics_zip(text(c, "source"), text(c, "destination"), paths::diagnostics_dir()));
}

shell::Answer cmd_read_diagnostics_zip(Context& c) {
  return answer_of(read_diagnostics_zip(text(c, "path"), paths::diagnostics_dir()));
}

shell::Answer cmd_read_diagnostics_zip_bytes(Context& c) {
  auto bytes = read_diagnostics_zip_bytes(text(c, "path"), paths::diagnostics_dir());
  if (!bytes) return Error{bytes.error()};
  return shell::Bytes(std::move(*bytes));
}

shell::Answer cmd_create_diagnostics_zip(Context& c) {
  auto record = args::read_record(records::diagnostics_zip_request(), c["data"]);
  if (!record) return Error{record.error()};
  // A null payload makes the reader take each image's bytes from its `data` list.
  return build(request_from_record(*record, nullptr));
}

shell::Answer cmd_create_diagnostics_zip_raw(Context& c) {
  // The span only views the context's payload; request_from_record copies each image out of it.
  const std::span<const std::uint8_t> payload(c.payload());
  return build(request_from_record(c["header"], &payload));
}

shell::Answer cmd_get_diagnostics_preview(Context& c) {
  auto record = args::read_record(records::preview_request(), c["data"]);
  if (!record) return Error{record.error()};
  return diagnostics_preview((*record)["issueOccurrence"].get<std::string>());
}

shell::Answer cmd_collect_settings(Context& c) { return collect_settings(c.state<storage::Storage>()); }

}  // namespace vokra::diagnostics
