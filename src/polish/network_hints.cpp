/*
 * Turns a failed HTTP request into one line of text by testing from the surest fact to the least
 * sure: the stage, then the kind, then whether a connection was being made, and only then words
 * found in the description and causes. The word search runs on a lower-cased copy, so the
 * description is returned in its own spelling.
 */
#include "polish/network_hints.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <initializer_list>
#include <string_view>

#include "providers/asr_frame.h"

namespace vokra::polish {
namespace {

std::string unicode_lower(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool mentions(const std::string& haystack, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (haystack.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string describe_network_error(const http::Failure& error) {
  // A request that was never built says why, as the speech paths say it.
  if (error.stage == http::Stage::Build) return providers::transport_error_text(error);
  const std::string d = error.description();
  if (error.kind == http::FailureKind::Timeout) return "Request timed out; check the network connection and API URL";
  if (!error.while_connecting()) return d;

  // The causes are searched, never quoted: the hint quotes the description.
  std::string searched = d;
  // The line break keeps a search word from forming across two joined causes.
  for (const std::string& cause : error.causes()) searched += "\n" + cause;
  searched = unicode_lower(searched);
  // Order decides when several words occur: a text with both "resolve" and "refused" gets the DNS
  // hint.
  if (mentions(searched, {"dns", "resolve", "getaddrinfo"})) {
    return "DNS lookup failed; the host may not exist or the network may be unavailable: " + d;
  }
  if (mentions(searched, {"ssl", "tls", "certificate", "handshake", "schannel"})) {
    return "TLS/SSL handshake failed; check the certificate: " + d;
  }
  if (mentions(searched, {"refused"})) return "Connection refused; the service may not be running: " + d;
  return "Could not connect to the server: " + d;
}

}  // namespace vokra::polish
