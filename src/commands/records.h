// The named records that command arguments, framed-body headers and stored
// files are read into. One definition each, shared by the command table and
// the subsystems that read the same record elsewhere (a resume file, an
// inner field), so a reader error always names the record the same way.
#pragma once

#include "common/args.h"

namespace vokra::records {

const args::RecordDef& asr_provider_config();
const args::RecordDef& ai_provider_config();
const args::RecordDef& cloud_transcribe_request();
const args::RecordDef& cloud_polish_request();
const args::RecordDef& text_context();
const args::RecordDef& local_transcribe_meta();
const args::RecordDef& save_pcm_meta();
const args::RecordDef& diagnostics_zip_request();
const args::RecordDef& diag_image();
const args::RecordDef& preview_request();
const args::RecordDef& notification_snapshot();
const args::RecordDef& notification_data();
const args::RecordDef& config_export_selection();
const args::RecordDef& backup_scope();
const args::RecordDef& webdav_config();
const args::RecordDef& text_export_payload();
const args::RecordDef& export_bundle_payload();
const args::RecordDef& full_export_payload();
const args::RecordDef& export_file();
const args::RecordDef& export_filter();
const args::RecordDef& parallel_download_state();
const args::RecordDef& chunk_spec();

}  // namespace vokra::records
