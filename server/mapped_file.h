// A file mapped read-only into memory: an upload is parsed where it lies,
// without reading it into a second buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vokra::server {

class MappedFile {
 public:
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  bool ok() const { return ok_; }
  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = false;
};

}  // namespace vokra::server
