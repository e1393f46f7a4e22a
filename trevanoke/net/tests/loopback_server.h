// Test support: an HTTP server of our own on 127.0.0.1 (cpp-httplib), over TLS with a
// self-signed certificate made here with OpenSSL's API, or plain; and that certificate as the
// CA bundle clients trust. Handlers are registered on server() before start().
#pragma once

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace trevanoke::net::testing {

// A private folder removed with everything in it when dropped.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes a self-signed certificate for 127.0.0.1, ::1 and localhost (EC P-256, SHA-256, valid
// for a day) and its key as PEM files into `folder`: "cert.pem" and "key.pem".
void write_self_signed_certificate(const std::filesystem::path& folder);

class LoopbackServer {
 public:
  enum class Transport { kHttps, kHttp };
  explicit LoopbackServer(Transport transport = Transport::kHttps);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Binds to a free port of 127.0.0.1 and serves on a thread of its own.
  void start();
  void stop();

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT" (or http).
  std::string origin() const;
  // The certificate to trust (empty for plain http).
  std::filesystem::path ca_bundle() const;

 private:
  Transport transport_;
  TempFolder folder_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace trevanoke::net::testing
