// A language-model service on 127.0.0.1 for tests: plain HTTP or TLS with a
// certificate of a CA made for the test run. It records every request
// (method, path, headers, exact body bytes) and answers from a script.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_ca.h"

namespace vokra::testing {

class FakeLlmServer {
 public:
  struct Seen {
    std::string method, path, body;
    httplib::Headers headers;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    httplib::Headers headers;
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit FakeLlmServer(const TestCa* tls = nullptr) {
    if (tls != nullptr) {
      server_ = std::make_unique<httplib::SSLServer>(tls->server_cert_path().c_str(), tls->server_key_path().c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    scheme_ = tls != nullptr ? "https" : "http";
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Handler custom;
      Reply reply;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(Seen{req.method, req.path, req.body, req.headers});
        custom = handler_;
        if (!replies_.empty()) {
          reply = replies_.front();
          if (replies_.size() > 1) replies_.pop_front();
        }
      }
      if (custom) return custom(req, res);
      res.status = reply.status;
      for (const auto& [k, v] : reply.headers) res.set_header(k, v);
      res.set_content(reply.body, reply.content_type);
    };
    server_->Post(".*", handle);
    server_->Get(".*", handle);
    server_->set_keep_alive_max_count(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeLlmServer() {
    release();
    server_->stop();
    thread_.join();
  }

  // Replies in order; the last one repeats.
  void reply(Reply r) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(r));
  }
  void replies(std::vector<Reply> rs) {
    std::lock_guard lock(mu_);
    replies_.assign(rs.begin(), rs.end());
  }
  void handle_with(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

  // Holds a handler until release() or the bound passes (so a stalled
  // exchange never outlives the test by much).
  void stall(std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(stall_mu_);
    stall_cv_.wait_for(lock, bound, [this] { return released_; });
  }
  void release() {
    std::lock_guard lock(stall_mu_);
    released_ = true;
    stall_cv_.notify_all();
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int port() const { return port_; }
  std::string base(const std::string& path = "") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::deque<Reply> replies_;
  Handler handler_;
  std::mutex stall_mu_;
  std::condition_variable stall_cv_;
  bool released_ = false;
};

// A chat-completions body whose first choice holds `content` (a JSON value).
inline std::string chat_reply(const std::string& content_json) {
  return R"({"choices":[{"index":0,"message":{"role":"assistant","content":)" + content_json + R"(}}]})";
}

}  // namespace vokra::testing
