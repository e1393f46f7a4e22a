// A gallery service of our own for the tests, on 127.0.0.1 over HTTPS: the "/api/v1" calls of
// sign-in, status, creation, uploads, order and publication, plus a storage address that takes
// presigned PUTs. It logs every call in order and answers as a well-behaved service unless a
// test's script gives another reply (a status, a body, a pause before answering).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/net/tests/loopback_server.h"

namespace pelquora::galleries::testing {

struct Call {
  std::string method;
  std::string path;                            // without the query
  std::map<std::string, std::string> fields;   // form fields, or a multipart body's text parts
  std::map<std::string, std::string> headers;  // the headers the tests look at
  std::string body;                            // the raw body of form posts and PUTs
  std::string file_name;                       // a multipart body's file part
  std::size_t file_size = 0;

  // "POST /api/v1/galleries/42/photos/presign" and the like.
  std::string line() const { return method + " " + path; }
};

struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds pause{0};
};

class FakeGalleryService {
 public:
  FakeGalleryService();
  ~FakeGalleryService();

  std::string origin() const { return server_.origin(); }
  std::filesystem::path ca_bundle() const { return server_.ca_bundle(); }

  // Consulted first for every call; a reply replaces the service's own answer.
  void set_script(std::function<std::optional<Reply>(const Call&)> script);
  std::vector<Call> calls() const;
  std::vector<std::string> call_lines() const;
  void clear_calls();

  // What a poll answers: "pending", "approved", "denied", "expired".
  void set_device_state(std::string state, std::string token = "tok-approved");
  // Whether presign offers a direct upload.
  void set_direct_uploads(bool direct);
  // The bytes stored by presigned PUTs and multipart uploads, by lr_id.
  std::map<std::string, std::size_t> stored() const;

 private:
  Reply answer(const Call& call);

  trevanoke::net::testing::LoopbackServer server_;
  mutable std::mutex mutex_;
  std::function<std::optional<Reply>(const Call&)> script_;
  std::vector<Call> calls_;
  std::string device_state_ = "pending";
  std::string device_token_ = "tok-approved";
  bool direct_ = true;
  std::map<std::string, std::string> put_keys_;  // storage key -> lr_id
  std::map<std::string, std::size_t> stored_;
};

}  // namespace pelquora::galleries::testing
