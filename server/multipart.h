// multipart/form-data bodies as the desktop client sends them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vokra::server {

struct FormPart {
  std::string name;
  std::string filename;  // as sent; never used as a path without sanitising
  std::string content_type;
  std::string_view data;  // points into the body that was parsed
};

struct FormData {
  std::vector<FormPart> parts;
  std::string error;  // non-empty: the body is malformed
  const FormPart* find(std::string_view name) const;
};

FormData parse_multipart(std::string_view content_type, std::string_view body);

}  // namespace vokra::server
