/*
 * Splits a form body into parts without copying their contents. The boundary is taken from the
 * content type, then one cursor walks from delimiter to delimiter, and each part's data is a view
 * into the caller's body, which must outlive the result. Only the closing delimiter ends in
 * success: leaving the loop any other way drops the parts gathered so far and sets the error, so a
 * caller never gets half a form.
 */
#include "multipart.h"

#include <algorithm>
#include <cctype>

namespace vokra::server {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Value of `key=` in a header such as `form-data; name="a"; filename="b"`.
std::string param(std::string_view header, std::string_view key) {
  // The key is searched in a lower-case copy of equal length, so its offsets also fit the
  // original, from which the value is cut with its case kept.
  std::string low = lower(header);
  std::size_t pos = 0;
  while ((pos = low.find(key, pos)) != std::string::npos) {
    // The key must begin a parameter: `name` is also found at offset 4 of `filename=`, but the `e`
    // before it rules that hit out.
    bool starts = pos == 0 || low[pos - 1] == ';' || low[pos - 1] == ' ';
    std::size_t eq = pos + key.size();
    if (starts && eq < low.size() && low[eq] == '=') {
      std::string_view rest = header.substr(eq + 1);
      if (!rest.empty() && rest.front() == '"') {
        std::string value;
        for (std::size_t i = 1; i < rest.size(); ++i) {
          if (rest[i] == '\\' && i + 1 < rest.size()) value += rest[++i];
          else if (rest[i] == '"') return value;
          else value += rest[i];
        }
        return value;
      }
      auto end = rest.find(';');
      return std::string(trim(rest.substr(0, end)));
    }
    pos = eq;
  }
  return {};
}

}  // namespace

const FormPart* FormData::find(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

FormData parse_multipart(std::string_view content_type, std::string_view body) {
  FormData out;
  if (lower(content_type).rfind("multipart/form-data", 0) != 0) {
    out.error = "expected a multipart/form-data body";
    return out;
  }
  std::string boundary = param(content_type, "boundary");
  if (boundary.empty() || boundary.size() > 200) {
    out.error = "multipart body without a boundary";
    return out;
  }
  const std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  if (pos == std::string_view::npos) {
    out.error = "multipart body without its boundary";
    return out;
  }
  pos += delim.size();
  while (true) {
    // At the end of the body substr gives an empty view, which fails both tests and ends as
    // malformed.
    if (body.substr(pos, 2) == "--") return out;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") break;
    pos += 2;
    auto header_end = body.find("\r\n\r\n", pos);
    if (header_end == std::string_view::npos) break;
    FormPart part;
    std::string_view headers = body.substr(pos, header_end - pos);
    while (!headers.empty()) {
      auto eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string key = lower(trim(line.substr(0, colon)));
      std::string_view value = trim(line.substr(colon + 1));
      if (key == "content-disposition") {
        part.name = param(value, "name");
        part.filename = param(value, "filename");
      } else if (key == "content-type") {
        part.content_type = std::string(value);
      }
    }
    std::size_t data_start = header_end + 4;
    // The line break before a delimiter belongs to the delimiter, so it is searched for together
    // with it and kept out of the data.
    auto next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos) break;
    part.data = body.substr(data_start, next - data_start);
    out.parts.push_back(std::move(part));
    // Skips line break and delimiter, 2 + 3 bytes for boundary `b`, to where the loop tests what
    // follows.
    pos = next + 2 + delim.size();
  }
  out.parts.clear();
  out.error = "malformed multipart body";
  return out;
}

}  // namespace vokra::server
