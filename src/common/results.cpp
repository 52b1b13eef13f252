/*
 * Turns result records into JSON objects, adding keys in the documented order and writing empty
 * strings and zeros too.
 */
#include "common/results.h"

namespace vokra {

Json to_json(const TranscribeResult& r) {
  Json j = Json::object();
  j["text"] = r.text;
  j["elapsed_ms"] = r.elapsed_ms;
  return j;
}

Json to_json(const ConnectionTestResult& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["message"] = r.message;
  j["elapsed_ms"] = r.elapsed_ms;
  j["detail"] = r.detail;
  return j;
}

}  // namespace vokra
