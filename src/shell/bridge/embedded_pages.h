// The built pages, compiled into the program (see cmake/embed_pages.cmake).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vokra::shell {

struct EmbeddedFile {
  std::string path;  // "/index.html", "/assets/index-3f2a.js"
  std::span<const unsigned char> bytes;
  std::string sha256;
};

// Every embedded file, sorted by path.
std::vector<EmbeddedFile> embedded_files();

// Content type by file extension; unknown ones are served as octet streams.
std::string mime_type_for(std::string_view path);

}  // namespace vokra::shell
