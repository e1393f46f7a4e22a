/*
 * Turns a model file on disk into a ready detector, and an image into a list of faces. Loading
 * goes from candidate paths to checked bytes to an inference session, and the first step that
 * fails supplies the error text. Detection prepares a tensor, runs the session, decodes its grids
 * and repeats this at a smaller scale before merging. The arithmetic lives in the face processing
 * functions; this code orders the calls and turns inference errors into strings.
 */
#include "trevanoke/faces/face_detector.h"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "trevanoke/base/digest.h"
#include "trevanoke/faces/face_processing.h"
#include "trevanoke/inference/runtime_search.h"

namespace trevanoke::faces {
namespace fs = std::filesystem;
using inference::format_inference_error;

std::vector<fs::path> face_model_candidates(std::span<const fs::path> resource_dirs,
                                            const FaceModelSpec& spec) {
  std::vector<fs::path> out;
  const fs::path relative = fs::path("models") / "faces" / std::string(spec.file_name);
  for (const fs::path& folder : resource_dirs) out.push_back(folder / relative);
  // The data folder goes last because open_face_detector names the last candidate's folder when it
  // finds no model, which points the user at a place of their own.
  if (auto data_home = inference::local_data_home()) {
    out.push_back(*data_home / "pelquora-editor" / relative);
  }
  return out;
}

uint32_t face_detector_threads(unsigned processors) {
  // std::thread::hardware_concurrency may return 0 when the count is unknown, and 0 falls to the
  // default of 4 as 8 does.
  return processors >= 1 && processors <= 3 ? processors : 4;
}

namespace {

// The whole model file when its size is the descriptor's; read no further than that size.
std::expected<std::vector<uint8_t>, std::string> read_model(const fs::path& path,
                                                            const FaceModelSpec& spec) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec)
    return std::unexpected(
        fmt::format("the face model {} cannot be read: {}", path.string(), ec.message()));
  // Checked before the buffer is allocated, so the descriptor and not the file on disk sets how
  // much memory is taken.
  if (size != spec.size) {
    return std::unexpected(fmt::format("the face model {} is {} bytes, not the {} of {}",
                                       path.string(), size, spec.size, spec.file_name));
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes(static_cast<std::size_t>(spec.size));
  // The size was taken before the file was opened, so it is confirmed here: a file that shrank
  // fails the read, and one that grew still has a byte to peek at.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())) ||
      in.peek() != std::char_traits<char>::eof()) {
    return std::unexpected(
        fmt::format("the face model {} changed while it was read", path.string()));
  }
  // The digests are compared as text, so the descriptor must spell its digest exactly as to_hex
  // does.
  if (base::to_hex(base::sha256(bytes)) != spec.sha256) {
    return std::unexpected(fmt::format("the face model {} is not {}: its SHA-256 differs",
                                       path.string(), spec.file_name));
  }
  return bytes;
}

}  // namespace

std::expected<FaceDetector, std::string> open_face_detector(
    const FaceModelSpec& spec, std::span<const fs::path> model_candidates,
    std::span<const fs::path> runtime_candidates) {
  std::optional<fs::path> model;
  for (const fs::path& candidate : model_candidates) {
    std::error_code ec;
    // With an error code these calls don't throw; a path that can't be examined counts as absent
    // and the search goes on.
    if (fs::exists(candidate, ec) && !fs::is_directory(candidate, ec)) {
      model = candidate;
      break;
    }
  }
  if (!model) {
    const fs::path where =
        model_candidates.empty() ? fs::path("models/faces") : model_candidates.back().parent_path();
    return std::unexpected(
        fmt::format("no face model: put {} in {}", spec.file_name, where.string()));
  }
  // The choice is final by now: a first candidate with the wrong size or digest ends the load,
  // even if a later one would match.
  auto bytes = read_model(*model, spec);
  if (!bytes) return std::unexpected(bytes.error());
  if (runtime_candidates.empty()) {
    return std::unexpected(std::string("no ONNX Runtime library was found"));
  }
  auto runtime = inference::load_onnx_runtime(runtime_candidates);
  if (!runtime) return std::unexpected(format_inference_error(runtime.error()));
  auto session = inference::build_onnx_session(
      *runtime, inference::ModelSource::memory(model->string(), *bytes),
      face_detector_threads(std::thread::hardware_concurrency()),
      inference::GraphOptimization::kAll, inference::ExecutionProviderKind::kCpu,
      inference::build_execution_providers(inference::ExecutionProviderKind::kCpu));
  if (!session) return std::unexpected(format_inference_error(session.error()));
  // Copies of the detector share this one session through the pointer.
  return FaceDetector(std::shared_ptr<const inference::OnnxSession>(std::move(*session)), spec);
}

FaceDetectorLoad load_face_detector_with_note(std::span<const fs::path> resource_dirs) {
  const std::vector<fs::path> models = face_model_candidates(resource_dirs);
  const std::vector<fs::path> runtimes = inference::locate_onnx_runtime(resource_dirs);
  auto detector = open_face_detector(kYunetModel, models, runtimes);
  if (!detector) return {std::nullopt, "Face and eye checks are off: " + detector.error()};
  return {std::move(*detector), ""};
}

std::optional<FaceDetector> load_face_detector(std::span<const fs::path> resource_dirs) {
  return load_face_detector_with_note(resource_dirs).detector;
}

std::expected<std::vector<Face>, std::string> run_face_detector_session(
    const FaceDetector& detector, const RgbView& image, uint32_t edge,
    const std::atomic<bool>* stop) {
  const FaceModelSpec& spec = detector.spec();
  // Must precede prepare_face_input, which divides by the image's sides. An invalid image is an
  // empty success here, not an error.
  if (!image.valid()) return std::vector<Face>{};
  const FaceInput input = prepare_face_input(image, spec, edge);
  // Both passes feed the same square shape; a smaller edge only fills less of the canvas.
  const auto canvas = static_cast<int64_t>(spec.input_size);
  const std::vector<inference::TensorInput> feeds = {{.name = std::string(spec.input_name),
                                                      .shape = {1, 3, canvas, canvas},
                                                      .data = input.tensor}};
  std::vector<std::string> names;
  // Kind is the outer loop and stride the inner one, giving cls_8, cls_16, cls_32, obj_8 and so
  // on. The index arithmetic below depends on this order.
  for (const char* kind : {"cls", "obj", "bbox", "kps"}) {
    for (uint64_t stride : spec.strides) names.push_back(fmt::format("{}_{}", kind, stride));
  }
  auto outputs = detector.session().run(feeds, names, stop);
  if (!outputs) return std::unexpected(format_inference_error(outputs.error()));
  const std::size_t n = spec.strides.size();
  std::vector<StrideOutputs> groups;
  // Regroups the outputs by stride. With three strides, i = 1 takes outputs 1, 4, 7 and 10, which
  // are the four kinds for stride 16. The groups only borrow their values, so `outputs` must stay
  // alive until decoding is done.
  for (std::size_t i = 0; i < n; ++i) {
    groups.push_back({.cls = (*outputs)[i].data,
                      .obj = (*outputs)[n + i].data,
                      .bbox = (*outputs)[2 * n + i].data,
                      .kps = (*outputs)[3 * n + i].data,
                      .stride = spec.strides[i]});
  }
  auto faces = decode_face_outputs(groups, input.scale_x, input.scale_y, spec);
  if (!faces) return std::unexpected(format_inference_error(faces.error()));
  return std::move(*faces);
}

std::vector<Face> detect_faces(const FaceDetector& detector, const RgbView& image) {
  if (!image.valid()) return {};
  const FaceModelSpec& spec = detector.spec();
  std::vector<Face> all;
  // A 1280 × 960 image is seen at scale 0.5 and then 0.25. A pass that fails is skipped, and the
  // faces of the other still count.
  for (uint32_t edge : {spec.input_size, spec.second_pass_edge}) {
    auto pass = run_face_detector_session(detector, image, edge);
    if (pass) all.insert(all.end(), pass->begin(), pass->end());
  }
  // Each pass has already suppressed its own overlaps; this round removes a face found by both. It
  // runs before clipping, so overlaps are measured on whole boxes.
  std::vector<Face> kept =
      suppress_overlapping_faces(std::move(all), spec.nms_threshold, spec.top_k);
  const auto w = static_cast<float>(image.width);
  const auto h = static_cast<float>(image.height);
  std::vector<Face> out;
  for (Face face : kept) {
    // All four edges are computed before the face is changed, since right and bottom need the old
    // x and y. A box at x = -6 with width 32 gets edges 0 and 26 and stays at a minimum of 25; one
    // at x = -14 keeps 18 and is dropped. Landmarks aren't clipped.
    const float left = std::min(w, std::max(face.x, 0.0f));
    const float right = std::min(w, std::max(face.x + face.width, 0.0f));
    const float top = std::min(h, std::max(face.y, 0.0f));
    const float bottom = std::min(h, std::max(face.y + face.height, 0.0f));
    face.x = left;
    face.width = right - left;
    face.y = top;
    face.height = bottom - top;
    if (face.width < spec.min_face_size || face.height < spec.min_face_size) continue;
    out.push_back(face);
  }
  return out;
}

}  // namespace trevanoke::faces
