// The face detector: the YuNet session loaded once per job run from a model file whose size and
// SHA-256 match the descriptor, and detection in two passes (long edges 640 and 320) merged by
// non-maximum suppression, boxes clipped to the image. Without the model file or the runtime
// there is no detector, and its users run without faces.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trevanoke/faces/face_model.h"
#include "trevanoke/inference/runtime.h"

namespace trevanoke::faces {

// The loaded session of the face model, shared by one run's detections.
class FaceDetector {
 public:
  // The descriptor's texts must outlive the detector (kYunetModel's are static).
  FaceDetector(std::shared_ptr<const inference::OnnxSession> session, const FaceModelSpec& spec)
      : session_(std::move(session)), spec_(spec) {}
  const inference::OnnxSession& session() const { return *session_; }
  const FaceModelSpec& spec() const { return spec_; }

 private:
  std::shared_ptr<const inference::OnnxSession> session_;
  FaceModelSpec spec_;
};

// Where the model file is looked for, in order: "models/faces/{file}" under each resource folder,
// then under the application data folder ({local data folder}/pelquora-editor, when known),
// where a user puts the file that cannot ship with the program.
std::vector<std::filesystem::path> face_model_candidates(
    std::span<const std::filesystem::path> resource_dirs, const FaceModelSpec& spec = kYunetModel);

// The intra-op thread count of the detector's session: the processors the system reports when
// that is 1, 2 or 3, else 4.
uint32_t face_detector_threads(unsigned processors);

// Loads the detector from the first model candidate that exists (links followed, not a folder):
// its size and SHA-256 must match the descriptor before any byte reaches the runtime, which then
// builds a CPU session from those same bytes. The runtime is the process's (loaded from
// `runtime_candidates` when not yet loaded). The error says why there is no detector.
std::expected<FaceDetector, std::string> open_face_detector(
    const FaceModelSpec& spec, std::span<const std::filesystem::path> model_candidates,
    std::span<const std::filesystem::path> runtime_candidates);

// The detector of a job run, from the resource folders: the model from face_model_candidates and
// the runtime from the one runtime search. None when the model or the runtime is missing or
// fails to load.
std::optional<FaceDetector> load_face_detector(
    std::span<const std::filesystem::path> resource_dirs);

// The detector of a job run with what its summary says when there is none: "Face and eye checks
// are off: " and the reason (empty when the detector is loaded).
struct FaceDetectorLoad {
  std::optional<FaceDetector> detector;
  std::string note;
};
FaceDetectorLoad load_face_detector_with_note(std::span<const std::filesystem::path> resource_dirs);

// One pass with long edge `edge`: the faces in image pixels, or the text of the inference error
// (its kind's prefix and message). A stop flag, when given, ends the run (then cancelled).
std::expected<std::vector<Face>, std::string> run_face_detector_session(
    const FaceDetector& detector, const RgbView& image, uint32_t edge,
    const std::atomic<bool>* stop = nullptr);

// The faces of the image, best score first: both passes merged (overlap 0.3, at most 200), each
// box clipped to the image and dropped when its visible part is narrower or lower than the
// minimum face size. An invalid image or a failed pass gives no faces; nothing fails.
std::vector<Face> detect_faces(const FaceDetector& detector, const RgbView& image);

}  // namespace trevanoke::faces
