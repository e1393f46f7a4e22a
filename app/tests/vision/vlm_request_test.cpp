// Vision requests through the real server process code against the stand-in model server: the
// chat request's body, image sizes, answers good and malformed, slow answers, cancel, and the
// server's reuse, concurrent starts, the GPU-to-CPU retry, exits from outside, the idle stop,
// removal and shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "app/tests/vision/vision_fixtures.h"
#include "app/vision/vlm_request.h"
#include "app/vision/vlm_server.h"

namespace pelquora::app::vision {
namespace {

using testing::InstalledVision;
namespace fs = std::filesystem;

RgbImage grey_image(uint32_t w, uint32_t h) {
  // Widening the width first makes the product a size_t, so large images do not overflow 32 bits.
  RgbImage image{w, h, std::vector<uint8_t>(std::size_t{w} * h * 3)};
  // Bytes run from 0 to 199 and start over, which gives the encoder a varied picture instead of a
  // flat one.
  for (std::size_t i = 0; i < image.bytes.size(); ++i)
    image.bytes[i] = static_cast<uint8_t>(i % 200);
  return image;
}

// Gathers six bits per character and emits a byte whenever eight are ready. For "TWE=", T and W
// give 12 bits: 'M' goes out and 4 bits stay; E brings them to 10, 'a' goes out and the last 2
// bits are dropped.
std::vector<uint8_t> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    // Padding has no value in the table, so '=' ends the loop, as does any other foreign
    // character.
    if (v < 0) break;
    // Bits already emitted are not masked off; they move up and out of the unsigned accumulator,
    // and the cast below keeps the low eight bits.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// The markers of a JPEG up to its first frame header, and the frame's size.
struct JpegFacts {
  // The second byte of each marker, in file order; the 0xFF before it is left out.
  std::vector<int> markers;
  // Both stay zero when no baseline frame header is reached.
  uint32_t width = 0, height = 0;
};
// Walks the segments by their lengths without decoding any of them, and stops at the first
// baseline frame header.
JpegFacts jpeg_facts(const std::vector<uint8_t>& j) {
  JpegFacts f;
  // Starts after the two-byte start-of-image marker, which has no length. The bound keeps the
  // furthest read, j[i + 8], inside the data.
  for (std::size_t i = 2; i + 9 < j.size();) {
    if (j[i] != 0xFF) break;
    const int marker = j[i + 1];
    f.markers.push_back(marker);
    // Big-endian, and the length counts its own two bytes but not the marker.
    const std::size_t length = std::size_t{j[i + 2]} << 8 | j[i + 3];
    // In a frame header one precision byte follows the length, then come the height and the width,
    // two bytes each and in that order.
    if (marker == 0xC0) {
      f.height = uint32_t{j[i + 5]} << 8 | j[i + 6];
      f.width = uint32_t{j[i + 7]} << 8 | j[i + 8];
      break;
    }
    // The 2 covers the marker itself: a segment of length 16 moves the position on by 18.
    i += 2 + length;
  }
  return f;
}

// The line must contain "pid="; stoi stops at the first character after the digits.
pid_t launched_pid(const std::string& launch_line) {
  return std::stoi(launch_line.substr(launch_line.find("pid=") + 4));
}
// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so a
// false result also shows that the child was waited for.
bool alive(pid_t pid) {
  // A reaped child is gone; kill(0) on it fails.
  return ::kill(pid, 0) == 0;
}
// Launch lines in recorded order, so the count is the number of server starts and index 0 is the
// first one.
std::vector<std::string> launches(const InstalledVision& v) {
  std::vector<std::string> out;
  for (const std::string& line : v.record()) {
    if (line.starts_with("launch ")) out.push_back(line);
  }
  return out;
}

TEST(VlmRequestTest, ImagesAreSentAt448PixelsOnTheirLongSide) {
  struct Case {
    uint32_t w, h, sent_w, sent_h;
  };
  // The long side is limited to 448 and the other follows in proportion: 4000 * 448 / 6000 =
  // 298.67, rounded to 299. Smaller images are not enlarged. For 10000x20 the short side would
  // come to 0.9, and it is raised to 16.
  const Case cases[] = {{6000, 4000, 448, 299}, {300, 200, 300, 200}, {10000, 20, 448, 16},
                        {448, 100, 448, 100},   {449, 449, 448, 448}, {20, 9000, 16, 448}};
  for (const Case& c : cases) {
    EXPECT_EQ(vision_image_size(c.w, c.h), std::make_pair(c.sent_w, c.sent_h)) << c.w << "x" << c.h;
  }
  const uint8_t bytes[] = {'M', 'a', 'n', 'y'};
  // One to four bytes cover both padding lengths, the full group without padding, and a second
  // group after a full one.
  EXPECT_EQ(base64_encode(std::span(bytes, 1)), "TQ==");
  EXPECT_EQ(base64_encode(std::span(bytes, 2)), "TWE=");
  EXPECT_EQ(base64_encode(std::span(bytes, 3)), "TWFu");
  EXPECT_EQ(base64_encode(std::span(bytes, 4)), "TWFueQ==");
}

TEST(VlmRequestTest, ARequestSendsTheChatBodyAndReusesTheServer) {
  InstalledVision vision("answer: <think>hmm</think>{\"score\": 9}");
  CancelFlag cancel;
  auto answer = run_local_vlm_request(vision.state(), grey_image(1000, 500), "Review this frame.",
                                      144, cancel);
  ASSERT_TRUE(answer) << answer.error();
  // The request returns the content untouched, reasoning included; taking it apart is left to the
  // answer parsers.
  EXPECT_EQ(*answer, "<think>hmm</think>{\"score\": 9}");
  EXPECT_TRUE(local_vlm_status(vision.state()).server_running);
  auto again = run_local_vlm_request(vision.state(), grey_image(300, 200), "Again.", 128, cancel);
  ASSERT_TRUE(again) << again.error();
  // The second request found the first one's server running; another launch would mean a model
  // load for each frame.
  EXPECT_EQ(launches(vision).size(), 1u);
  EXPECT_EQ(vision.state().active_requests.load(), 0u);

  std::vector<std::string> bodies;
  for (const std::string& line : vision.record()) {
    if (line.starts_with("chat ")) {
      EXPECT_EQ(line, "chat auth=ok content-type=application/json");
    }
    if (line.starts_with("body ")) bodies.push_back(line.substr(5));
  }
  // Has to hold before bodies[0] and bodies[1] are read.
  ASSERT_EQ(bodies.size(), 2u);
  auto doc = json::parse(bodies[0]);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("model")->as_string(), "qwen3-vl");
  EXPECT_EQ(doc->find("temperature")->as_double(), 0.0);
  // The 144 passed to the first request arrives as its token limit.
  EXPECT_EQ(doc->find("max_tokens")->as_unsigned(), 144u);
  EXPECT_EQ(doc->find("response_format")->find("type")->as_string(), "json_object");
  const json::Array& messages = doc->find("messages")->as_array();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].find("role")->as_string(), "user");
  const json::Array& content = messages[0].find("content")->as_array();
  // Exactly two parts, with the image ahead of the prompt text.
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0].find("type")->as_string(), "image_url");
  EXPECT_EQ(content[1].find("type")->as_string(), "text");
  EXPECT_EQ(content[1].find("text")->as_string(), "Review this frame.");
  const std::string url = content[0].find("image_url")->find("url")->as_string();
  constexpr std::string_view kPrefix = "data:image/jpeg;base64,";
  ASSERT_TRUE(url.starts_with(kPrefix));
  // A length divisible by four shows the base64 text was sent with its padding.
  EXPECT_EQ((url.size() - kPrefix.size()) % 4, 0u);
  const JpegFacts jpeg = jpeg_facts(base64_decode(std::string_view(url).substr(kPrefix.size())));
  // 1000x500 is scaled by 0.448 to 448x224.
  EXPECT_EQ(jpeg.width, 448u);
  EXPECT_EQ(jpeg.height, 224u);
  // A JFIF header, no EXIF or ICC segment, a baseline frame.
  ASSERT_FALSE(jpeg.markers.empty());
  EXPECT_EQ(jpeg.markers.front(), 0xE0);
  EXPECT_EQ(std::count(jpeg.markers.begin(), jpeg.markers.end(), 0xE1), 0);
  EXPECT_EQ(std::count(jpeg.markers.begin(), jpeg.markers.end(), 0xE2), 0);
  // jpeg_facts stops at this marker, so finding it last shows that a baseline frame was reached.
  EXPECT_EQ(jpeg.markers.back(), 0xC0);
  // The whole chain is one expression, which keeps the parsed document alive until the decoder has
  // read the text. At 300x200 the image is under the limit and must arrive unscaled.
  const JpegFacts small = jpeg_facts(base64_decode(std::string_view(json::parse(bodies[1])
                                                                        ->find("messages")
                                                                        ->as_array()[0]
                                                                        .find("content")
                                                                        ->as_array()[0]
                                                                        .find("image_url")
                                                                        ->find("url")
                                                                        ->as_string())
                                                       .substr(kPrefix.size())));
  EXPECT_EQ(small.width, 300u);
  EXPECT_EQ(small.height, 200u);
}

TEST(VlmRequestTest, MalformedSlowAndRefusedAnswersEachHaveTheirMessage) {
  struct Case {
    std::string behaviour;
    // Only the start of the message is compared; what follows it may depend on the failure.
    std::string error_start;
  };
  const Case cases[] = {
      {"envelope: <html><body>Bad gateway</body></html>", "Invalid Vision JSON envelope: "},
      {"envelope: {\"choices\": [{\"message\": {\"content\": null}}]}",
       "Missing message content from local Vision engine."},
      {"envelope: {\"choices\": [{\"message\": {\"content\": 42}}]}",
       "Missing message content from local Vision engine."},
      {"envelope: {\"choices\": []}", "Missing message content from local Vision engine."},
      {"status: 401", "Local Vision inference request failed: "},
      {"status: 500", "Local Vision inference request failed: "},
      {"delay-ms: 3000", "Local Vision inference request failed: "},
  };
  InstalledVision vision;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // The slow answer outlasts a short limit; the others are answered within the product's, as
    // slow as a loaded machine may be.
    vision.state().timings.request_limit = c.behaviour.starts_with("delay-ms")
                                               ? std::chrono::milliseconds(500)
                                               : VlmServerTimings{}.request_limit;
    {
      // Dropping the running server makes the next request launch a new one, under the behaviour
      // set below. The inner block gives the mutex back before that request runs.
      std::lock_guard lock(vision.state().server_mutex);
      vision.state().server.reset();
    }
    vision.set_behaviour(c.behaviour);
    CancelFlag cancel;
    auto r = run_local_vlm_request(vision.state(), grey_image(64, 64), "p", 32, cancel);
    ASSERT_FALSE(r);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    // The failing paths have to lower the count too; one left over would keep the idle stop from
    // ever acting.
    EXPECT_EQ(vision.state().active_requests.load(), 0u);
  }
}

TEST(VlmRequestTest, NothingStartsWithoutTheModelOrTheConfiguration) {
  InstalledVision vision;
  fs::remove(vision.folder() / kModelFileName);
  CancelFlag cancel;
  auto r = run_local_vlm_request(vision.state(), grey_image(8, 8), "p", 32, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Full Local Vision AI model is not downloaded yet.");
  // The model is still missing as well, so this also shows that the missing configuration is
  // reported first.
  fs::remove(vision.data_dir() / kVisionConfigFileName);
  r = run_local_vlm_request(vision.state(), grey_image(8, 8), "p", 32, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The local vision model is not set up");
  EXPECT_TRUE(launches(vision).empty());
  EXPECT_EQ(vision.state().active_requests.load(), 0u);
}

TEST(VlmRequestTest, ACancelAfterTheServerIsObtainedEndsTheRequest) {
  InstalledVision vision;
  CancelFlag go;
  // Starts the server with a separate flag, so the cancelled request below finds one running and
  // its cancel is not taken for a cancel during the start.
  ASSERT_TRUE(run_local_vlm_request(vision.state(), grey_image(8, 8), "p", 32, go));
  CancelFlag cancel;
  cancel.cancel();
  auto r = run_local_vlm_request(vision.state(), grey_image(8, 8), "p", 32, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Canceled.");
  // An empty image is refused before anything is sent.
  r = run_local_vlm_request(vision.state(), RgbImage{}, "p", 32, go);
  ASSERT_FALSE(r);
  // This request passes the flag that was not cancelled, so it gets as far as encoding.
  EXPECT_EQ(r.error().rfind("JPEG encode failed: ", 0), 0u);
}

TEST(VlmRequestTest, TwoRequestsWithoutAServerShareOneStart) {
  InstalledVision vision("delay-ms: 50");
  // Sized before the threads start: each writes only its own element, so no lock is needed and
  // nothing moves in memory.
  std::vector<std::expected<std::string, std::string>> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      CancelFlag cancel;
      results[static_cast<std::size_t>(i)] =
          run_local_vlm_request(vision.state(), grey_image(16, 16), "p", 32, cancel);
    });
  }
  // Both threads must have ended before the results are read.
  for (std::thread& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(launches(vision).size(), 1u);
}

TEST(VlmRequestTest, AFailedGpuStartGoesOnWithTheCpuServer) {
  InstalledVision vision("gpu-fails", /*vulkan=*/true);
  CancelFlag cancel;
  auto r = run_local_vlm_request(vision.state(), grey_image(16, 16), "p", 32, cancel);
  ASSERT_TRUE(r) << r.error();
  const std::vector<std::string> l = launches(vision);
  ASSERT_EQ(l.size(), 2u);
  // The GPU attempt comes first with ngl=99, then the CPU one with 0. The spaces in the search
  // text make the whole value match.
  EXPECT_NE(l[0].find(" ngl=99 "), std::string::npos);
  EXPECT_NE(l[1].find(" ngl=0 "), std::string::npos);
  EXPECT_TRUE(local_vlm_status(vision.state()).server_running);
}

TEST(VlmRequestTest, AServerKilledFromOutsideIsClearedAndReplaced) {
  InstalledVision vision;
  CancelFlag cancel;
  ASSERT_TRUE(run_local_vlm_request(vision.state(), grey_image(8, 8), "p", 32, cancel));
  // at() throws if nothing was launched, instead of reading past the end.
  const pid_t first = launched_pid(launches(vision).at(0));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The status notices once the process has ended.
  for (const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       local_vlm_status(vision.state()).server_running && std::chrono::steady_clock::now() < guard;)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(local_vlm_status(vision.state()).server_running);
  {
    std::lock_guard lock(vision.state().server_mutex);
    // The status call does more than report: it has also removed the dead server from the state,
    // which lets the next request start a new one.
    EXPECT_FALSE(vision.state().server);
  }
  ASSERT_TRUE(run_local_vlm_request(vision.state(), grey_image(8, 8), "p", 32, cancel));
  EXPECT_EQ(launches(vision).size(), 2u);
}

TEST(VlmRequestTest, AnIdleServerStopsAfterItsLimitOnlyWhenNoRequestRuns) {
  InstalledVision vision;
  CancelFlag cancel;
  ASSERT_TRUE(run_local_vlm_request(vision.state(), grey_image(8, 8), "p", 32, cancel));
  const pid_t pid = launched_pid(launches(vision).at(0));
  // Times are passed in as offsets from here, so minutes of idling are tested without waiting.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop_idle_local_vlm_server(vision.state(), now + std::chrono::seconds(200)));
  // A last use in the future counts as no idle time.
  EXPECT_FALSE(stop_idle_local_vlm_server(vision.state(), now - std::chrono::seconds(500)));
  // Stands in for a running request: at 301 seconds the server is over its limit, and the count
  // alone must keep it alive.
  vision.state().active_requests = 1;
  EXPECT_FALSE(stop_idle_local_vlm_server(vision.state(), now + std::chrono::seconds(301)));
  vision.state().active_requests = 0;
  EXPECT_TRUE(alive(pid));
  // With the refusal at 200 seconds, this places the limit between the two values.
  EXPECT_TRUE(stop_idle_local_vlm_server(vision.state(), now + std::chrono::seconds(301)));
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(local_vlm_status(vision.state()).server_running);
}

TEST(VlmRequestTest, RemovalAndShutdownStopTheServer) {
  {
    InstalledVision vision;
    CancelFlag cancel;
    ASSERT_TRUE(run_local_vlm_request(vision.state(), grey_image(8, 8), "p", 32, cancel));
    const pid_t pid = launched_pid(launches(vision).at(0));
    // Removal has to end the process as well as delete the folder its files are in.
    ASSERT_TRUE(delete_local_vlm_files(vision.state()));
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(fs::exists(vision.folder()));
  }
  InstalledVision vision;
  CancelFlag cancel;
  ASSERT_TRUE(run_local_vlm_request(vision.state(), grey_image(8, 8), "p", 32, cancel));
  const pid_t pid = launched_pid(launches(vision).at(0));
  // Shutdown also leaves a lasting mark in the state: the request below is refused rather than
  // starting a second server.
  shutdown_local_vlm(vision.state());
  EXPECT_FALSE(alive(pid));
  auto r = run_local_vlm_request(vision.state(), grey_image(8, 8), "p", 32, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "App is shutting down.");
  EXPECT_EQ(launches(vision).size(), 1u);
}

TEST(VlmRequestTest, DroppingTheStateStopsTheServer) {
  // Declared outside the block so that the pid outlives the fixture that owns the server.
  pid_t pid = 0;
  {
    InstalledVision vision;
    CancelFlag cancel;
    ASSERT_TRUE(run_local_vlm_request(vision.state(), grey_image(8, 8), "p", 32, cancel));
    pid = launched_pid(launches(vision).at(0));
    EXPECT_TRUE(alive(pid));
  }
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace pelquora::app::vision
