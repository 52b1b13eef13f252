/*
 * Carries out the backup and configuration commands: the cmd_ bodies pull arguments out of the
 * call, hand plain values to the archive and configuration functions, and turn the outcome into an
 * Answer. A configuration import takes two calls. The inspection validates the file and returns a
 * token; the import repeats the checks and writes only if the token it finds then equals the one
 * handed back. Nothing is kept here between the two calls, so that token alone ties what was shown
 * to what gets written.
 */
#include "backup/backup_commands.h"

#include <fmt/format.h>

#include "backup/backup_files.h"
#include "backup/config_export.h"
#include "backup/config_file.h"
#include "backup/config_merge.h"
#include "backup/full_archive.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "storage/recordings.h"
#include "storage/settings.h"

namespace vokra::backup {

using shell::answer_of;

namespace {

// Through args() so the bodies need nothing of the table's code.
const Json& arg(const Context& c, const char* key) {
  // A missing key and an explicit null look the same to callers. Calling get<std::string>() or
  // get<bool>() on this null throws, which is how the commands below refuse a required argument
  // that was left out.
  static const Json null_value = nullptr;
  auto it = c.args().find(key);
  return it == c.args().end() ? null_value : *it;
}


Json sections_json(const std::vector<ImportSection>& sections) {
  Json out = Json::array();
  for (const auto& s : sections) out.push_back(s.to_json());
  return out;
}

// A file that has passed the kind, version and scope checks; its contents are still to be
// validated by the caller.
struct ReadConfig {
  ConfigFile file;
  ConfigScope scope;
  std::int64_t version;
};

// The checks build on each other: the scope is judged with the version, and the version is taken
// from the parsed document. The first failure is returned unchanged.
Result<ReadConfig> read_and_classify(const std::string& in_path, std::uint64_t limit) {
  auto file = read_config_file(in_path, limit);
  if (!file) return err(file.error());
  auto version = check_backup_kind(file->doc, "config", 2);
  if (!version) return err(version.error());
  auto scope = classify_config_scope(file->doc, *version);
  if (!scope) return err(scope.error());
  return ReadConfig{std::move(*file), *scope, *version};
}

// Returns a copy, because the fallback is made on the spot and a reference to it would dangle.
DocumentCaps caps_of(const Context& c) {
  const auto* managed = c.app().state().try_get<DocumentCaps>();
  return managed != nullptr ? *managed : DocumentCaps{};
}

// The settings a full-scope file would write hold no address that could
// send a key or a recording to a machine the pages never showed.
Status check_addresses(const Json& doc) {
  // A document without `appSettings` passes, having nothing to look at. The excluded keys are the
  // same list import_config hands to the write, so the check and the write have to keep using one
  // list.
  if (!doc.is_object() || !doc.contains("appSettings")) return ok_status();
  if (auto found = misleading_address(doc["appSettings"], config_excluded_keys())) {
    return err(fmt::format("The configuration file holds an address that cannot be used ({}); nothing was imported",
                           *found));
  }
  return ok_status();
}

}  // namespace

// A null `report` means no export is running, and the counters then follow from `status` and the
// totals. With 10 files, "completed" gives 10 of 10 and 100 percent, while "failed" gives 0 of 10
// and 0 percent. With a report the two total arguments are ignored, so the running call passes
// zeros.
Json export_progress_payload(std::string_view status, const BackupProgress* report, std::string_view path,
                             std::uint64_t total_files, std::uint64_t total_bytes, const std::string* error) {
  Json p = Json::object();
  const bool running = report != nullptr;
  const bool done = status == "completed";
  p["status"] = status;
  p["phase"] = running ? report->phase : std::string(status);
  p["filePath"] = path;
  p["currentFile"] = running && report->current_file ? Json(*report->current_file) : Json(nullptr);
  p["processedFiles"] = running ? report->processed_files : (done ? total_files : 0);
  p["totalFiles"] = running ? report->total_files : total_files;
  p["processedBytes"] = running ? report->processed_bytes : (done ? total_bytes : 0);
  p["totalBytes"] = running ? report->total_bytes : total_bytes;
  p["percent"] = running ? report->percent : (done ? 100.0 : 0.0);
  p["error"] = error != nullptr ? Json(*error) : Json(nullptr);
  return p;
}

// Both `scope` flags must be present as booleans; otherwise at() or get<bool>() throws before a
// file is written or an event sent. The path is fixed up front, so the progress events and the
// answer name the same file.
shell::Answer cmd_export_full(Context& c) {
  const Json& scope = arg(c, "scope");
  ArchiveOptions options;
  options.include_history = scope.at("includeHistory").get<bool>();
  options.include_audio = scope.at("includeAudio").get<bool>();
  options.limits = caps_of(c).backup;
  const fs::path target = timestamped_file_name("vokra-backup", "zip");
  const std::string path = paths::to_text(target);
  // Updated by the progress callback and read after the archive call, because the closing event
  // has no report to take totals from. They stay 0 when the export fails before its first report.
  std::uint64_t total_files = 0, total_bytes = 0;
  shell::App& app = c.app();
  auto forward = [&](const BackupProgress& p) {
    total_files = p.total_files;
    total_bytes = p.total_bytes;
    app.emit_all("backup-export-progress", export_progress_payload("running", &p, path, 0, 0, nullptr));
  };
  auto s = write_full_backup_archive(c.state<storage::Storage>(), options, target, forward);
  if (!s) {
    // The failure goes out twice: as an event for whoever follows the progress, and as the answer
    // to the call itself.
    app.emit_all("backup-export-progress",
                 export_progress_payload("failed", nullptr, path, total_files, total_bytes, &s.error()));
    return Error{s.error()};
  }
  app.emit_all("backup-export-progress", export_progress_payload("completed", nullptr, path, total_files, total_bytes, nullptr));
  log::info("vokra::commands::backup", "Full backup exported to {} (history={} audio={})", path,
            options.include_history, options.include_audio);
  return Json(path);
}

// A missing or non-string `inPath` throws before the restore begins. Success is answered with
// null.
shell::Answer cmd_import_full(Context& c) {
  auto s = restore_full_backup_archive(c.state<storage::Storage>(), arg(c, "inPath").get<std::string>(), {},
                                       caps_of(c).backup);
  if (!s) return Error{s.error()};
  return Json(nullptr);
}

shell::Answer cmd_get_backup_directory(Context& c) {
  const fs::path dir = default_backup_directory();
  std::error_code ec;
  // Asked with `create` false (a dialog that opens backups starts there):
  // the folder when it is one already, null otherwise; nothing is made.
  if (c["create"].is_boolean() && !c["create"].get<bool>()) {
    // With `ec` passed, a lookup that fails counts as "not a folder" and gives null instead of
    // throwing.
    return fs::is_directory(dir, ec) ? Json(paths::to_text(dir)) : Json(nullptr);
  }
  // Creates missing parents too. A folder that already exists leaves `ec` clear, so repeated calls
  // succeed.
  fs::create_directories(dir, ec);
  if (ec) return Error{fmt::format("Failed to create backup directory: {}", os_error_text(ec))};
  return Json(paths::to_text(dir));
}

shell::Answer cmd_export_config(Context& c) {
  const Json& selection = arg(c, "selection");
  // The branches are an lvalue and a temporary, so this binds to a copy whose life the reference
  // extends. An absent list becomes null and passes the check below.
  const Json& replacements = selection.contains("textReplacements") ? selection["textReplacements"] : Json();
  if (!replacements.is_null() && !replacements.is_array()) {
    return Error{"invalid args `selection` for command `export_config`: invalid type: expected a sequence or null "
                 "for `textReplacements`"};
  }
  auto r = export_config(c.state<storage::Storage>(), selection, caps_of(c).config);
  if (!r) return Error{r.error()};
  return Json(*r);
}

// The token depends on the scope. A full file is identified by its own token alone; a selected one
// gets a token computed with the storage as well, since its plan is worked out against local
// settings. import_config compares the same kind for each scope, so the two functions must change
// together.
Result<Json> inspect_config_import(storage::Storage& storage, const std::string& in_path, std::uint64_t limit) {
  auto read = read_and_classify(in_path, limit);
  if (!read) return err(read.error());
  Json out = Json::object();
  if (read->scope == ConfigScope::Full) {
    auto sections = validate_full_config(read->file.doc);
    if (!sections) return err(sections.error());
    if (auto s = check_addresses(read->file.doc); !s) return err(s.error());
    out["scope"] = "full";
    out["formatVersion"] = read->version;
    out["importToken"] = read->file.token;
    out["sections"] = sections_json(*sections);
    out["warnings"] = Json::array({ImportWarning{"fullOverwrite", {}, {}}.to_json()});
  } else {
    auto plan = validate_selected_config(storage, read->file.doc);
    if (!plan) return err(plan.error());
    auto token = compute_import_token(storage, read->file.doc, read->file.token);
    if (!token) return err(token.error());
    out["scope"] = "selected";
    out["formatVersion"] = 2;
    out["importToken"] = *token;
    out["sections"] = sections_json(plan->sections);
    Json warnings = Json::array();
    for (const auto& w : plan->warnings) warnings.push_back(w.to_json());
    out["warnings"] = std::move(warnings);
  }
  out["requiresRestart"] = true;
  return out;
}

// Runs the inspection's checks again, since the file may have been altered in between, and leaves
// the write until last.
Result<Json> import_config(storage::Storage& storage, const std::string& in_path, const std::string& expected_token,
                           std::uint64_t limit) {
  auto read = read_and_classify(in_path, limit);
  if (!read) return err(read.error());
  if (read->scope == ConfigScope::Full) {
    if (auto sections = validate_full_config(read->file.doc); !sections) return err(sections.error());
    if (auto s = check_addresses(read->file.doc); !s) return err(s.error());
    // Compared after validation, so a file that has since become invalid is answered with its
    // actual error.
    if (read->file.token != expected_token) return err("The configuration file changed; select it again and reconfirm");
    if (auto s = apply_config_settings(storage, read->file.doc, config_excluded_keys()); !s) return err(s.error());
    return Json{{"changedSections", Json::array({"fullConfig"})},
                {"added", 0},
                {"updated", 1},
                {"skipped", 0},
                {"requiresRestart", true}};
  }
  // Computed anew from the current file and storage, so a change to either since the inspection
  // ends the import here. The plan is built only once the tokens match.
  auto token = compute_import_token(storage, read->file.doc, read->file.token);
  if (!token) return err(token.error());
  if (*token != expected_token) {
    return err("The configuration file or local settings changed; select the file again and reconfirm");
  }
  auto plan = validate_selected_config(storage, read->file.doc);
  if (!plan) return err(plan.error());
  Json changed = Json::array();
  for (const auto& s : plan->sections) {
    // A section whose entries were all skipped has 0 added and 0 updated, and is not listed as
    // changed.
    if (s.added + s.updated != 0) changed.push_back(s.kind);
  }
  // Reached even when `changed` is empty, so a plan that alters nothing still goes through the
  // write.
  if (auto s = storage::import_settings(storage, plan->settings, config_excluded_keys(), plan->prompt_presets,
                                        std::nullopt);
      !s) {
    return err(fmt::format("Failed to write configuration: {}", s.error()));
  }
  return Json{{"changedSections", std::move(changed)},
              {"added", plan->added},
              {"updated", plan->updated},
              {"skipped", plan->skipped},
              {"requiresRestart", true}};
}

shell::Answer cmd_inspect_config_import(Context& c) {
  return answer_of(
      inspect_config_import(c.state<storage::Storage>(), arg(c, "inPath").get<std::string>(), caps_of(c).config));
}

// Path and token are both extracted before import_config runs, so leaving either out throws before
// the file is opened.
shell::Answer cmd_import_config(Context& c) {
  return answer_of(import_config(c.state<storage::Storage>(), arg(c, "inPath").get<std::string>(),
                                 arg(c, "expectedImportToken").get<std::string>(), caps_of(c).config));
}

}  // namespace vokra::backup
