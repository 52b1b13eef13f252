/*
 * Builds the polishing records from JSON and writes the result back as JSON. Reading is lenient:
 * text_of gives "" for a field that is missing or no string, so nothing here reports an error, and
 * the provider id is judged later by registry_polish.
 */
#include "polish/polish_records.h"

#include "common/secrets.h"
#include "context/text_context.h"

namespace vokra::polish {
namespace {

std::string text_of(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

AiProviderConfig ai_provider_config_from(const Json& record) {
  AiProviderConfig c;
  c.provider = text_of(record, "provider");
  c.api_url = text_of(record, "api_url");
  c.api_key = text_of(record, "api_key");
  c.model = text_of(record, "model");
  secrets::remember(c.api_key);  // no log line, error text or report may echo it
  if (auto it = record.find("extra"); it != record.end()) c.extra = *it;
  return c;
}

CloudPolishRequest cloud_polish_request_from(const Json& record) {
  CloudPolishRequest r;
  r.text = text_of(record, "text");
  if (auto it = record.find("ai_config"); it != record.end()) r.ai_config = ai_provider_config_from(*it);
  // An empty string is stored as a prompt, while a missing or null value leaves the field unset.
  if (auto it = record.find("system_prompt"); it != record.end() && it->is_string()) r.system_prompt = it->get<std::string>();
  if (auto it = record.find("text_context"); it != record.end()) {
    // Already read once by the command's record reader, so this cannot fail.
    if (auto context = context::read_text_context(*it); context.ok()) r.text_context = std::move(*context);
  }
  return r;
}

Json to_json(const PolishResult& r) {
  Json out = Json::object();
  out["text"] = r.text;
  out["elapsed_ms"] = r.elapsed_ms;
  // Left out rather than sent empty, so the key's presence alone tells the client that no usable
  // reply came.
  if (!r.fallback.empty()) out["fallback"] = r.fallback;
  return out;
}

}  // namespace vokra::polish
