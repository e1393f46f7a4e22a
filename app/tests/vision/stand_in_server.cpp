// A stand-in for llama.cpp's server in the vision tests: it takes the real server's command
// line and its key from LLAMA_API_KEY, answers GET /health and POST /v1/chat/completions, and
// behaves as the lines of its model file (-m) say:
//   exit: CODE: TEXT      writes log lines ending with TEXT (then blank lines), exits with CODE
//   gpu-fails             exits at once when asked to offload layers (-ngl other than 0)
//   never-ready           /health answers 503
//   answer: TEXT          the chat answer's message content (default {"score": 8})
//   envelope: TEXT        the chat reply's whole body instead of an envelope
//   status: N             the chat reply's status
//   delay-ms: N           waits before each chat reply
// Every launch and request is appended to stand-in-requests.log beside the model file.
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string json_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-webui") {
      args[a] = "";
    } else if (i + 1 < argc) {
      args[a] = argv[++i];
    }
  }
  const char* key_env = std::getenv("LLAMA_API_KEY");
  const std::string key = key_env ? key_env : "";
  const std::string model = args["-m"];
  const std::string dir = model.substr(0, model.rfind('/'));
  std::mutex log_mutex;
  auto record = [&](const std::string& line) {
    std::lock_guard lock(log_mutex);
    std::ofstream(dir + "/stand-in-requests.log", std::ios::app) << line << "\n";
  };

  std::map<std::string, std::string> behaviour;
  {
    std::ifstream in(model);
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t colon = line.find(": ");
      if (colon == std::string::npos) {
        behaviour[line] = "";
      } else {
        behaviour[line.substr(0, colon)] = line.substr(colon + 2);
      }
    }
  }
  std::ostringstream launch;
  launch << "launch pid=" << ::getpid() << " host=" << args["--host"] << " port=" << args["--port"]
         << " ngl=" << args["-ngl"] << " ctx=" << args["-c"] << " parallel=" << args["--parallel"]
         << " mmproj=" << args["--mmproj"] << " key-on-command-line=" << args.count("--api-key")
         << " key-length=" << key.size() << " webui=" << (args.count("--no-webui") ? "off" : "on");
  record(launch.str());
  std::fprintf(stderr, "main: loading model %s\n", model.c_str());

  if (behaviour.count("gpu-fails") && args["-ngl"] != "0") {
    std::fprintf(stderr, "ggml_vulkan: no usable device\n");
    return 1;
  }
  if (behaviour.count("exit")) {
    const std::string spec = behaviour["exit"];
    const int code = std::atoi(spec.c_str());
    const std::size_t colon = spec.find(": ");
    std::fprintf(stderr, "llama_model_load: first line\n%s\r\n\n   \n",
                 colon == std::string::npos ? "" : spec.substr(colon + 2).c_str());
    return code;
  }
  if (args["--host"] != "127.0.0.1") return 2;

  httplib::Server server;
  auto authorised = [&](const httplib::Request& req) {
    return !key.empty() && req.get_header_value("Authorization") == "Bearer " + key;
  };
  server.Get("/health", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req)) {
      res.status = 401;
      return;
    }
    res.status = behaviour.count("never-ready") ? 503 : 200;
    res.set_content("{\"status\":\"ok\"}", "application/json");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    record("chat auth=" + std::string(authorised(req) ? "ok" : "bad") +
           " content-type=" + req.get_header_value("Content-Type"));
    record("body " + req.body);
    if (behaviour.count("delay-ms"))
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::atoi(behaviour["delay-ms"].c_str())));
    if (!authorised(req)) {
      res.status = 401;
      res.set_content("{\"error\":\"Invalid API Key\"}", "application/json");
      return;
    }
    res.status = behaviour.count("status") ? std::atoi(behaviour["status"].c_str()) : 200;
    if (behaviour.count("envelope")) {
      res.set_content(behaviour["envelope"], "application/json");
      return;
    }
    const std::string answer = behaviour.count("answer") ? behaviour["answer"] : "{\"score\": 8}";
    res.set_content("{\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":" +
                        json_quoted(answer) + "}}]}",
                    "application/json");
  });
  if (!server.listen(args["--host"], std::atoi(args["--port"].c_str()))) {
    std::fprintf(stderr, "couldn't bind HTTP server socket, hostname: %s, port: %s\n",
                 args["--host"].c_str(), args["--port"].c_str());
    return 1;
  }
  return 0;
}
