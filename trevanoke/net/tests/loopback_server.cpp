#include "trevanoke/net/tests/loopback_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace trevanoke::net::testing {

TempFolder::TempFolder() {
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer.
  std::string pattern = (std::filesystem::temp_directory_path() / "trevanoke-net-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate: ") + what);
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void write_pem(const std::filesystem::path& path, auto write) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "open");
  const bool ok = write(f);
  // Closed before the result is checked, so a failed write does not leave the file open.
  std::fclose(f);
  check(ok, "write");
}

}  // namespace

void write_self_signed_certificate(const std::filesystem::path& folder) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* cert = X509_new();
  check(cert != nullptr, "new");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  // Signed last, because the signature covers every field set above.
  check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");
  write_pem(folder / "cert.pem", [&](std::FILE* f) { return PEM_write_X509(f, cert) == 1; });
  write_pem(folder / "key.pem", [&](std::FILE* f) {
    return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  X509_free(cert);
  EVP_PKEY_free(key);
}

LoopbackServer::LoopbackServer(Transport transport) : transport_(transport) {
  if (transport_ == Transport::kHttps) {
    write_self_signed_certificate(folder_.path());
    server_ = std::make_unique<httplib::SSLServer>((folder_.path() / "cert.pem").c_str(),
                                                   (folder_.path() / "key.pem").c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("the loopback server could not start");
}

LoopbackServer::~LoopbackServer() {
  stop();
}

void LoopbackServer::start() {
  // Binding happens before the thread starts, so the port is known and a failure is thrown to the
  // caller.
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the loopback server could not bind");
  port_ = static_cast<uint16_t>(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::stop() {
  // False before start() and after an earlier stop(), so the destructor may call this again.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LoopbackServer::origin() const {
  return std::string(transport_ == Transport::kHttps ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_);
}

std::filesystem::path LoopbackServer::ca_bundle() const {
  return transport_ == Transport::kHttps ? folder_.path() / "cert.pem" : std::filesystem::path();
}

}  // namespace trevanoke::net::testing
