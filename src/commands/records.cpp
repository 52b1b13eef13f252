// Field lists of the named records, in declared order (the order an array
// form is read in). Where a field has a default when absent (an empty text,
// an empty list, false) it is declared optional here and the body that uses
// the record applies the default, or, where null must be refused, declared
// with a defaulted type (TextOrEmpty, BoolOrFalse) that the reader fills in.
#include "commands/records.h"

#include "context/text_context.h"

namespace vokra::records {

using args::Type;

namespace {
args::Field f(const char* name, Type type, const args::RecordDef* record = nullptr) {
  return args::Field{name, type, record, {}};
}
}  // namespace

const args::RecordDef& asr_provider_config() {
  static const args::RecordDef def{"AsrProviderConfig",
                                   {f("provider", Type::Text), f("api_key", Type::OptText),
                                    f("app_id", Type::OptText), f("extra", Type::OptValue)},
                                   /*short_arrays=*/true};
  return def;
}

const args::RecordDef& ai_provider_config() {
  // Absent texts read as empty, but null is refused: only `extra` takes any value.
  static const args::RecordDef def{"AiProviderConfig",
                                   {f("provider", Type::Text), f("api_url", Type::TextOrEmpty),
                                    f("api_key", Type::TextOrEmpty), f("model", Type::TextOrEmpty),
                                    f("extra", Type::OptValue)},
                                   /*short_arrays=*/true};
  return def;
}

const args::RecordDef& cloud_transcribe_request() {
  static const args::RecordDef def{"CloudTranscribeRequest",
                                   {f("audio_b64", Type::OptText), f("sample_rate", Type::U32),
                                    f("asr_config", Type::Record, &asr_provider_config()),
                                    f("hotwords", Type::OptTextList)}};
  return def;
}

const args::RecordDef& cloud_polish_request() {
  static const args::RecordDef def{"CloudPolishRequest",
                                   {f("text", Type::Text),
                                    f("ai_config", Type::Record, &ai_provider_config()),
                                    f("system_prompt", Type::OptText),
                                    f("text_context", Type::OptRecord, &text_context())},
                                   /*short_arrays=*/true};
  return def;
}

const args::RecordDef& text_context() { return context::text_context_record(); }

const args::RecordDef& local_transcribe_meta() {
  static const args::RecordDef def{"LocalTranscribeMeta",
                                   {f("modelId", Type::Text), f("language", Type::OptText),
                                    f("accelerator", Type::OptText), f("gpuDevice", Type::OptText)}};
  return def;
}

const args::RecordDef& save_pcm_meta() {
  static const args::RecordDef def{"SavePcmMeta", {f("id", Type::Text), f("sampleRate", Type::OptU32)}};
  return def;
}

const args::RecordDef& diagnostics_zip_request() {
  static const args::RecordDef def{"DiagnosticsZipRequest",
                                   {f("description", Type::Text), f("issueType", Type::TextOrEmpty),
                                    f("settings", Type::Value), f("issueOccurrence", Type::Text),
                                    f("images", Type::RecordList, &diag_image())}};
  return def;
}

const args::RecordDef& diag_image() {
  // `data` is a list of byte values; the diagnostics body checks its range.
  static const args::RecordDef def{"DiagImage",
                                   {f("name", Type::Text), f("type", Type::Text), f("size", Type::U64),
                                    f("data", Type::OptValue)}};
  return def;
}

const args::RecordDef& preview_request() {
  static const args::RecordDef def{"PreviewRequest", {f("settings", Type::Value), f("issueOccurrence", Type::Text)}};
  return def;
}

const args::RecordDef& notification_snapshot() {
  static const args::RecordDef def{"NotificationSnapshot",
                                   {f("revision", Type::U64), f("data", Type::OptRecord, &notification_data())}};
  return def;
}

const args::RecordDef& notification_data() {
  static const args::RecordDef def{"NotificationData",
                                   {f("version", Type::Text), f("currentVersion", Type::Text),
                                    f("theme", Type::Text), f("locale", Type::Text),
                                    f("installing", Type::Bool), f("installFailed", Type::Bool)}};
  return def;
}

const args::RecordDef& config_export_selection() {
  static const args::RecordDef def{"ConfigExportSelection",
                                   {f("mode", Type::Text), f("hotwordGroupIds", Type::OptTextList),
                                    f("includeTextReplacements", Type::OptBool),
                                    f("textReplacements", Type::OptValue),
                                    f("promptPresetIds", Type::OptTextList)},
                                   /*short_arrays=*/true};
  return def;
}

const args::RecordDef& backup_scope() {
  static const args::RecordDef def{"BackupScope", {f("includeHistory", Type::Bool), f("includeAudio", Type::Bool)}};
  return def;
}

const args::RecordDef& webdav_config() {
  static const args::RecordDef def{"WebDavConfig",
                                   {f("url", Type::Text), f("username", Type::Text), f("password", Type::Text)}};
  return def;
}

const args::RecordDef& text_export_payload() {
  // `filters` may be absent or null; when present it must be a list of
  // ExportFilter, which the export body checks with export_filter().
  static const args::RecordDef def{"TextExportPayload",
                                   {f("defaultPath", Type::Text), f("content", Type::Text),
                                    f("filters", Type::OptValue)}};
  return def;
}

const args::RecordDef& export_bundle_payload() {
  static const args::RecordDef def{"ExportBundlePayload",
                                   {f("defaultPath", Type::Text), f("files", Type::RecordList, &export_file())}};
  return def;
}

const args::RecordDef& full_export_payload() {
  static const args::RecordDef def{"FullExportPayload",
                                   {f("defaultPath", Type::Text), f("files", Type::RecordList, &export_file())}};
  return def;
}

const args::RecordDef& export_file() {
  static const args::RecordDef def{"ExportFile", {f("name", Type::Text), f("content", Type::Text)}};
  return def;
}

const args::RecordDef& export_filter() {
  static const args::RecordDef def{"ExportFilter", {f("name", Type::Text), f("extensions", Type::TextList)}};
  return def;
}

const args::RecordDef& parallel_download_state() {
  static const args::RecordDef def{"ParallelDownloadState",
                                   {f("version", Type::U32), f("total_size", Type::U64),
                                    f("expected_sha256", Type::OptText), f("source_url", Type::Text),
                                    f("strong_etag", Type::OptText),
                                    f("chunks", Type::RecordList, &chunk_spec()), f("phase", Type::Text),
                                    f("assembled_chunks", Type::U64)}};
  return def;
}

const args::RecordDef& chunk_spec() {
  static const args::RecordDef def{"ChunkSpec", {f("index", Type::U64), f("start", Type::U64), f("end", Type::U64)}};
  return def;
}

}  // namespace vokra::records
