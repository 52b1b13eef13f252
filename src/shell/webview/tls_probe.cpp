/*
 * Connects to a TLS server, completes a handshake and returns a hash of the public key in the
 * certificate it presents. The URL is first reduced to a host and port, the resolved addresses are
 * then tried in order until one connects, and that socket is handed to OpenSSL. A step that fails
 * ends the probe with an error text. No state is kept between calls.
 */
#include "shell/webview/tls_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/web_address.h"

namespace vokra::shell {

namespace {

using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string host;
  std::string port;
};

// Host and port as a browser reads them too; an address they could differ
// on is refused (web_address::judge).
Result<HostPort> host_port_of(const std::string& url) {
  auto verdict = web_address::judge(url);
  // The verdict holds either a refusal or an origin. A misleading address is reported by its
  // reason alone, without repeating the address.
  if (auto* refused = std::get_if<web_address::Refusal>(&verdict)) {
    if (refused->misleading) return err(fmt::format("the address cannot be used: {}", refused->reason));
    return err(fmt::format("not an address: {}", url));
  }
  const auto& origin = std::get<web_address::Origin>(verdict);
  if (origin.scheme != "https" && origin.scheme != "wss") return err(fmt::format("not a TLS address: {}", url));
  return HostPort{origin.bare_host(), std::to_string(origin.port)};
}

// Clamped at zero because poll() takes a negative timeout as waiting forever.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A connected blocking socket whose reads and writes time out at `deadline`.
Result<int> connect_before(const HostPort& hp, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &found); rc != 0) {
    return err(fmt::format("cannot resolve {}: {}", hp.host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  // Stays as the error text if no socket could be created for any resolved address.
  std::string last = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so connect() returns at once with EINPROGRESS and poll() can bound the wait.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, remaining_ms(deadline)) == 1 ? 0 : -1;
      // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (rc == 0 && (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0)) {
        errno = so_error;
        rc = -1;
      } else if (rc != 0) {
        // A poll() that times out sets no errno, so one is supplied for the error text below.
        errno = ETIMEDOUT;
      }
    }
    if (rc == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      int ms = remaining_ms(deadline);
      // Split into seconds and microseconds: 2500 ms becomes 2 and 500000.
      timeval tv{ms / 1000, (ms % 1000) * 1000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      // The caller now owns the descriptor and must close it.
      return fd;
    }
    // Read before close(), which may change errno.
    last = os_error_text(errno);
    ::close(fd);
  }
  return err(fmt::format("cannot connect to {}:{}: {}", hp.host, hp.port, last));
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Result<std::string> server_spki_sha256(const std::string& url, std::chrono::milliseconds timeout) {
  auto hp = host_port_of(url);
  if (!hp) return Error{hp.error()};
  const auto deadline = Clock::now() + timeout;
  auto fd = connect_before(*hp, deadline);
  if (!fd) return Error{fd.error()};

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  // A failed context leaves this null too, so one check covers both.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(ctx ? SSL_new(ctx.get()) : nullptr, &SSL_free);
  if (!ssl) {
    ::close(*fd);
    return err("no TLS context");
  }
  // The key is what gets judged, so the chain is not checked here.
  SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
  // OpenSSL does not take ownership here, so every path below must close the descriptor itself.
  SSL_set_fd(ssl.get(), *fd);
  // SNI carries DNS names only, never IP literals; a server with several names picks its
  // certificate by it.
  if (!is_ip_literal(hp->host)) SSL_set_tlsext_host_name(ssl.get(), hp->host.c_str());
  const int connected = SSL_connect(ssl.get());
  std::string result;
  std::string failure;
  if (connected == 1) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl.get()), &X509_free);
    unsigned char* der = nullptr;
    // With a null `der`, OpenSSL allocates the buffer, which is freed below. The whole key
    // structure is hashed, so a renewed certificate with the same key gives the same result.
    int len = cert ? i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der) : -1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (len > 0 && EVP_Digest(der, static_cast<std::size_t>(len), digest, &digest_len, EVP_sha256(), nullptr) == 1) {
      // Two digits per byte, so 0x0a gives "0a" and the result has 64 characters.
      for (unsigned int i = 0; i < digest_len; ++i) result += fmt::format("{:02x}", digest[i]);
    } else {
      failure = "the server presented no usable certificate";
    }
    OPENSSL_free(der);
    SSL_shutdown(ssl.get());
  } else {
    // Kept when OpenSSL queued no error, as can happen when the socket itself fails.
    char text[256] = "handshake failed";
    if (unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, text, sizeof text);
    failure = fmt::format("TLS handshake with {}:{} failed: {}", hp->host, hp->port, text);
  }
  // The error queue belongs to the thread; leftovers could be mistaken for a later call's failure.
  ERR_clear_error();
  ::close(*fd);
  if (!failure.empty()) return err(failure);
  return result;
}

}  // namespace vokra::shell
