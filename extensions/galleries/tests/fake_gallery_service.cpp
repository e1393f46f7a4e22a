/*
 * Runs one handler for every GET, POST and PUT on a loopback server. The handler turns a request
 * into a Call, logs it, and offers it to the test's script; without a scripted reply, answer()
 * chooses one by path. A single mutex guards the log, the script, the settings and the stored
 * sizes, because tests use them while server threads handle requests.
 */
#include "extensions/galleries/tests/fake_gallery_service.h"

#include <regex>
#include <thread>

namespace pelquora::galleries::testing {

FakeGalleryService::FakeGalleryService() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Call call;
    call.method = req.method;
    call.path = req.path;
    // For httplib, params holds query parameters and urlencoded form fields together; a repeated
    // name keeps its last value.
    for (const auto& [k, v] : req.params) call.fields[k] = v;
    for (const auto& [name, part] : req.files) {
      // In a multipart body, a part without a file name is a plain text field.
      if (part.filename.empty()) {
        call.fields[name] = part.content;
      } else {
        call.file_name = part.filename;
        call.file_size = part.content.size();
      }
    }
    // Absent headers get no entry, so a test can prove that one was not sent.
    for (const char* h : {"X-Api-Key", "User-Agent", "X-Pelquora-Plugin-Version", "Content-Type"}) {
      if (req.has_header(h)) call.headers[h] = req.get_header_value(h);
    }
    if (req.files.empty()) call.body = req.body;
    std::optional<Reply> scripted;
    std::function<std::optional<Reply>(const Call&)> script;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      // Copied under the lock but called after it is released: the mutex is not recursive, so a
      // script that calls calls() would otherwise deadlock.
      script = script_;
    }
    if (script) scripted = script(call);
    // A scripted reply skips answer(), so that call changes neither the storage keys nor the
    // stored sizes.
    const Reply reply = scripted ? *scripted : answer(call);
    if (reply.pause.count() > 0) std::this_thread::sleep_for(reply.pause);
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  };
  auto& s = server_.server();
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  server_.start();
}

FakeGalleryService::~FakeGalleryService() {
  // The handler uses the other members. Since server_ is declared first it is destroyed last, so
  // it has to stop here, while they still exist.
  server_.stop();
}

void FakeGalleryService::set_script(std::function<std::optional<Reply>(const Call&)> script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<Call> FakeGalleryService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeGalleryService::call_lines() const {
  std::vector<std::string> out;
  for (const Call& c : calls()) out.push_back(c.line());
  return out;
}

void FakeGalleryService::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void FakeGalleryService::set_device_state(std::string state, std::string token) {
  std::lock_guard lock(mutex_);
  device_state_ = std::move(state);
  device_token_ = std::move(token);
}

void FakeGalleryService::set_direct_uploads(bool direct) {
  std::lock_guard lock(mutex_);
  direct_ = direct;
}

std::map<std::string, std::size_t> FakeGalleryService::stored() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

Reply FakeGalleryService::answer(const Call& call) {
  std::lock_guard lock(mutex_);
  const std::string& p = call.path;
  static const std::regex kGallery(R"(/api/v1/galleries/(\d+)(/.*))");
  std::smatch m;
  // The prefix has 9 characters: "/storage/k-p1" gives "k-p1", whose size is stored under "p1". An
  // unknown key also gets 200, but stores nothing.
  if (call.method == "PUT" && p.starts_with("/storage/")) {
    const std::string key = p.substr(9);
    if (auto it = put_keys_.find(key); it != put_keys_.end())
      stored_[it->second] = call.body.size();
    return {200, ""};
  }
  if (p == "/api/v1/ping") {
    return {200, R"({"ok":true,"studio":"Harbour Studio","native_gallery_publishing":true})"};
  }
  if (p == "/api/v1/account") {
    // Only the header's presence counts; its value is not compared.
    if (!call.headers.contains("X-Api-Key")) return {401, R"({"ok":false,"error":"unauthorized"})"};
    return {200, R"({"ok":true,"studio":"Harbour Studio","email":"ann@example.com","plan":"Pro",)"
                 R"("storage_text":"2 GB of 100 GB"})"};
  }
  if (p == "/api/v1/auth/logout") return {200, R"({"ok":true})"};
  if (p == "/api/v1/auth/device/start") {
    return {200, R"({"ok":true,"user_code":"WXYZ-1234","device_secret":"dev-secret-1",)"
                 R"("poll_interval":5,"expires_in":300})"};
  }
  if (p == "/api/v1/auth/device/poll") {
    if (device_state_ == "approved") {
      return {200, R"({"ok":true,"status":"approved","token":")" + device_token_ +
                       R"(","studio":"Harbour Studio"})"};
    }
    if (device_state_ == "denied") return {400, R"({"ok":false,"error":"access_denied"})"};
    if (device_state_ == "expired") return {400, R"({"ok":false,"error":"expired_token"})"};
    return {200, R"({"ok":true,"status":"pending"})"};
  }
  if (p == "/api/v1/galleries") {
    return {200, R"({"ok":true,"gallery":{"id":42,"url":")" + server_.origin() + R"(/g/42"}})"};
  }
  // Any gallery number matches, so tests can use 7 without creating it. The slash after the number
  // is required: "/api/v1/galleries/7" alone ends in the 404.
  if (std::regex_match(p, m, kGallery)) {
    const std::string rest = m[2];
    if (rest == "/photos/presign") {
      if (!direct_) return {200, R"({"ok":true,"direct":false})"};
      // The key is remembered so that the later PUT, which carries no lr_id, can be traced back to
      // its photo.
      const std::string key = "k-" + call.fields.at("lr_id");
      put_keys_[key] = call.fields.at("lr_id");
      return {200, R"({"ok":true,"url":")" + server_.origin() + "/storage/" + key + R"(","key":")" +
                       key + R"(","token":"up-tok","expires":1700000600})"};
    }
    if (rest == "/photos") {
      stored_[call.fields.count("lr_id") ? call.fields.at("lr_id") : ""] = call.file_size;
      return {200, R"({"ok":true})"};
    }
    if (rest == "/publish") {
      return {200, R"({"ok":true,"url":")" + server_.origin() + R"(/g/42/live"})"};
    }
    // Confirmation, order, start and cancellation all land here and succeed.
    return {200, R"({"ok":true})"};
  }
  return {404, R"({"ok":false,"error":"not_found"})"};
}

}  // namespace pelquora::galleries::testing
