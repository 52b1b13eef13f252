#include "storage/commands.h"

#include <fmt/format.h>

#include <functional>

#include "common/paths.h"
#include "storage/database.h"
#include "storage/exports.h"
#include "storage/history.h"
#include "storage/history_query.h"
#include "storage/recordings.h"
#include "storage/settings.h"

namespace vokra::storage {

namespace {

const Json& arg(const Context& c, const char* key) {
  static const Json null_value = nullptr;
  auto it = c.args().find(key);
  return it == c.args().end() ? null_value : *it;
}
std::string text(const Context& c, const char* key) { return arg(c, key).get<std::string>(); }

shell::Answer status(const Status& s) {
  if (!s) return Error{s.error()};
  return Json(nullptr);
}
template <class T>
shell::Answer answer(Result<T> r) {
  if (!r) return Error{r.error()};
  return Json(std::move(*r));
}

const args::RecordDef& export_filter() {
  static const args::RecordDef def{"ExportFilter", {{"name", args::Type::Text}, {"extensions", args::Type::TextList}}};
  return def;
}

// Paths and file names from a page are refused first when they hold a
// control character (see paths::check_path_text).
std::optional<Error> bad_path(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (auto s = paths::check_path_text(t); !s) return Error{s.error()};
  }
  return std::nullopt;
}

std::optional<std::uint32_t> opt_u32(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::uint32_t>();
}

// The page's writes (settings and history) wait for the lock on the store's
// writer, never on the command thread: a restore's long transaction then
// holds up neither a dictation (its record, its statistics, the paste
// queued behind them) nor any quick command. They keep their call order
// there (an add before the patch or delete of its record), and each
// answers once its write is committed.
shell::Answer queued_write(Context& c, std::function<Status(Storage&)> write) {
  Storage& storage = c.state<Storage>();
  shell::Responder respond = c.defer();
  if (!storage.write_later([&storage, write = std::move(write), respond] { respond(status(write(storage))); })) {
    respond(Error{write_refused_text()});
  }
  return Json(nullptr);
}

// A setting is read as written from the moment its write is queued; one
// that can never be stored, or that the full queue refuses, is answered at
// once and never read.
shell::Answer queued_setting(Context& c, std::optional<Json> value) {
  shell::Responder respond = c.defer();
  Status queued = set_setting_later(c.state<Storage>(), text(c, "key"), std::move(value),
                                    [respond](const Status& done) { respond(status(done)); });
  if (!queued) respond(Error{queued.error()});
  return Json(nullptr);
}

}  // namespace

shell::Answer cmd_store_get(Context& c) { return storage_get(c.state<Storage>(), text(c, "key")); }
shell::Answer cmd_store_set(Context& c) { return queued_setting(c, arg(c, "value")); }
shell::Answer cmd_store_delete(Context& c) { return queued_setting(c, std::nullopt); }
shell::Answer cmd_history_add(Context& c) {
  return queued_write(c, [record = arg(c, "record")](Storage& s) { return history_add(s, record); });
}
shell::Answer cmd_history_update(Context& c) {
  return queued_write(c, [id = text(c, "id"), patch = arg(c, "patch")](Storage& s) { return history_update(s, id, patch); });
}
shell::Answer cmd_history_set_favorite(Context& c) {
  return queued_write(c, [id = text(c, "id"), favorite = arg(c, "favorite").get<bool>()](Storage& s) {
    return history_set_favorite(s, id, favorite);
  });
}
shell::Answer cmd_history_delete(Context& c) {
  return queued_write(c, [id = text(c, "id")](Storage& s) { return history_delete(s, id); });
}
shell::Answer cmd_history_count(Context& c) { return Json(history_count(c.state<Storage>(), arg(c, "query"))); }
shell::Answer cmd_history_list(Context& c) { return answer(history_list(c.state<Storage>(), arg(c, "query"))); }

shell::Answer cmd_save_pcm_as_wav(Context& c) {
  return answer(save_pcm_as_wav(text(c, "id"), text(c, "pcmBase64"), opt_u32(arg(c, "sampleRate"))));
}
shell::Answer cmd_save_pcm_as_wav_raw(Context& c) {
  const Json& header = arg(c, "header");
  return answer(write_pcm_wav(header.at("id").get<std::string>(), c.payload(), opt_u32(header.value("sampleRate", Json()))));
}
shell::Answer cmd_save_audio_file(Context& c) { return answer(save_audio_file(text(c, "id"), text(c, "wavBase64"))); }
shell::Answer cmd_read_audio_file(Context& c) {
  if (auto e = bad_path({text(c, "filePath")})) return *e;
  return answer(read_audio_file(text(c, "filePath")));
}
shell::Answer cmd_read_audio_file_bytes(Context& c) {
  if (auto e = bad_path({text(c, "filePath")})) return *e;
  auto r = read_audio_file_bytes(text(c, "filePath"));
  if (!r) return Error{r.error()};
  return shell::Bytes(std::move(*r));
}
shell::Answer cmd_delete_audio_file(Context& c) {
  if (auto e = bad_path({text(c, "filePath")})) return *e;
  return status(delete_audio_file(text(c, "filePath")));
}
shell::Answer cmd_audio_file_exists(Context& c) {
  if (auto e = bad_path({text(c, "filePath")})) return *e;
  return Json(audio_file_exists(text(c, "filePath")));
}
shell::Answer cmd_save_recording_to_downloads(Context& c) {
  if (auto e = bad_path({text(c, "filePath"), text(c, "filename")})) return *e;
  return answer(save_recording_to_downloads(text(c, "filePath"), text(c, "filename")));
}
shell::Answer cmd_save_audio_to_downloads(Context& c) {
  if (auto e = bad_path({text(c, "filename")})) return *e;
  return answer(save_audio_to_downloads(text(c, "base64Data"), text(c, "filename")));
}

shell::Answer cmd_save_text_export(Context& c) {
  const Json& payload = arg(c, "payload");
  if (auto e = bad_path({payload.at("defaultPath").get_ref<const std::string&>()})) return *e;
  const Json& filters = payload.contains("filters") ? payload["filters"] : Json();
  if (!filters.is_null()) {
    auto read = args::read_value(args::Type::RecordList, filters, &export_filter());
    if (!read)
      return Error{fmt::format("invalid args `payload` for command `save_text_export`: {}", read.error())};
  }
  return answer(save_text_export(payload.at("defaultPath").get<std::string>(), payload.at("content").get<std::string>()));
}

shell::Answer cmd_save_export_bundle(Context& c) {
  const Json& payload = arg(c, "payload");
  if (auto e = bad_path({payload.at("defaultPath").get_ref<const std::string&>()})) return *e;
  return answer(save_export_bundle(payload.at("defaultPath").get<std::string>(), export_files_from_json(payload["files"])));
}

shell::Answer cmd_save_history_export(Context& c) {
  HistoryExport request{text(c, "path"), arg(c, "keyword").is_string() ? text(c, "keyword") : std::string(), text(c, "exportedAt")};
  if (auto e = bad_path({request.path})) return *e;
  shell::App& app = c.app();
  const std::string window = c.window();
  try {
    return answer(write_history_export(c.state<Storage>(), request, [&app, &window](const Json& progress) {
      app.emit_to(window, "history-export-progress", progress);
    }));
  } catch (const std::exception& e) {
    return Error{fmt::format("Export task failed: {}", e.what())};
  }
}

shell::Answer cmd_save_full_export(Context& c) {
  const Json& payload = arg(c, "payload");
  const std::string target = payload.at("defaultPath").get<std::string>();
  if (auto e = bad_path({target})) return *e;
  if (auto s = prepare_export_target(target, true); !s) return Error{s.error()};
  auto files = export_files_from_json(payload["files"]);
  auto recordings = collect_recordings();
  shell::App& app = c.app();
  // The command's row puts this body on the blocking pool already; waiting
  // there for another task of the same pool could wait for ever when it is full.
  try {
    return answer(write_full_export_zip(target, files, recordings,
                                        [&app](const Json& progress) { app.emit_all("export-progress", progress); }));
  } catch (const std::exception& e) {
    return Error{fmt::format("Export task failed: {}", e.what())};
  }
}

}  // namespace vokra::storage
