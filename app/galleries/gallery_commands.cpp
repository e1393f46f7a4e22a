/*
 * Connects five dispatcher commands to the gallery client and gives its publish job the callbacks
 * it needs from the application. The sign-in, poll, status and sign-out commands load the gallery
 * configuration afresh on each call; all but status also work on the one sign-in state kept in the
 * application state. Publishing claims the background job slot, copies the chosen photos out of
 * the session under its lock, then exports and publishes from that copy without holding the lock.
 * The callbacks own what they use through shared pointers, so they don't depend on the command's
 * locals.
 */
#include "app/galleries/gallery_commands.h"

#include <exception>
#include <set>

#include "app/jobs.h"
#include "app/library/collection_status.h"
#include "extensions/galleries/gallery_account.h"
#include "extensions/galleries/gallery_settings.h"
#include "extensions/galleries/gallery_sign_in.h"
#include "trevanoke/decode/raster/general_decoders.h"

namespace pelquora::app::galleries {

namespace gal = pelquora::galleries;

namespace {

// Loads the whole file into memory and asks the decoder for the size. A file that can't be read or
// opened as JPEG gives nothing rather than an error, so the export hook still reports success,
// only without dimensions.
std::optional<std::pair<uint32_t, uint32_t>> jpeg_dimensions(const std::filesystem::path& path) {
  auto bytes = trevanoke::decode::read_whole_file(path.string());
  if (!bytes) return std::nullopt;
  auto decoder = trevanoke::decode::open_jpeg_decoder(*bytes);
  if (!decoder) return std::nullopt;
  return (*decoder)->dimensions();
}

}  // namespace

// Named ids that match no photo give an empty result; there is no falling back to the picks. With
// a session of a, b, c where only b is picked, ids {c, a, c} give a, c; no ids give b; the single
// id x gives nothing.
std::vector<PhotoEntry> choose_publish_photos(const std::vector<PhotoEntry>& session,
                                              const std::vector<std::string>& photo_ids) {
  std::vector<PhotoEntry> out;
  if (!photo_ids.empty()) {
    // The set drops repeated ids, and walking the session instead of the ids keeps the session's
    // order.
    const std::set<std::string, std::less<>> wanted(photo_ids.begin(), photo_ids.end());
    for (const PhotoEntry& p : session) {
      if (wanted.contains(p.id)) out.push_back(p);
    }
    return out;
  }
  for (const PhotoEntry& p : session) {
    // The session's current flag decides here, so a pick whose file write failed is still
    // published, although the collection counts leave it out.
    if (p.flag == 1) out.push_back(p);
  }
  if (out.empty()) out = session;
  return out;
}

gal::PublishHooks publish_hooks(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events,
                                std::vector<PhotoEntry> photos) {
  // std::function needs copyable callables; sharing one constant list lets every copy of the hook
  // read the same photos without copying them.
  auto shared_photos = std::make_shared<const std::vector<PhotoEntry>>(std::move(photos));
  gal::PublishHooks hooks;
  hooks.export_photo = [state, shared_photos](std::size_t index,
                                              const std::filesystem::path& target,
                                              uint32_t long_edge, uint8_t quality)
      -> std::expected<std::optional<std::pair<uint32_t, uint32_t>>, std::string> {
    // The reference points into the application state, which the captured shared pointer keeps
    // alive for the whole export.
    const auto& exporter = state->services.exporter;
    if (!exporter) return std::unexpected(std::string("export is not available in this build"));
    // The index is a position in the list handed to publish_hooks, not in the session; at() throws
    // when it is out of range.
    const PhotoEntry& photo = shared_photos->at(index);
    auto written = exporter->export_photo(photo.path, photo.edits, target, long_edge, quality);
    if (!written) return std::unexpected(written.error());
    return jpeg_dimensions(target);
  };
  hooks.progress = [events](uint64_t done, uint64_t total, const std::string& label) {
    // Without an event sink the job runs on and its progress is dropped.
    if (events) emit_job_progress(*events, "publish", done, total, label);
  };
  hooks.mark_delivered = [state](const std::string& collection_id, const std::string& url,
                                 const std::string& title) {
    // Without a library there is no collection row to mark, so the publish ends without recording
    // the delivery.
    if (state->services.library) {
      library::mark_collection_delivered(*state->services.library, collection_id, url, title);
    }
  };
  return hooks;
}

void register_gallery_commands(Dispatcher& d) {
  d.add<commands::PelquoraStartSignIn>(
      [](CommandContext& ctx, const NoArgs&) -> TypedReply<commands::PelquoraStartSignIn> {
        return guarded_task<commands::PelquoraStartSignIn::Reply>(
            "Sign-in failed: ", [&]() -> TypedReply<commands::PelquoraStartSignIn> {
              return gal::begin_gallery_sign_in(gal::load_gallery_config(ctx.state->data_dir),
                                                ctx.state->gallery_sign_in);
            });
      });
  d.add<commands::PelquoraPollSignIn>(
      [](CommandContext& ctx, const NoArgs&) -> TypedReply<commands::PelquoraPollSignIn> {
        return guarded_task<commands::PelquoraPollSignIn::Reply>(
            "Sign-in poll failed: ", [&]() -> TypedReply<commands::PelquoraPollSignIn> {
              return gal::poll_gallery_sign_in(gal::load_gallery_config(ctx.state->data_dir),
                                               ctx.state->gallery_sign_in);
            });
      });
  d.add<commands::PelquoraStatus>(
      [](CommandContext& ctx, const NoArgs&) -> TypedReply<commands::PelquoraStatus> {
        return guarded_task<commands::PelquoraStatus::Reply>(
            "Status check failed: ", [&]() -> TypedReply<commands::PelquoraStatus> {
              return gal::gallery_status(gal::load_gallery_config(ctx.state->data_dir));
            });
      });
  d.add<commands::PelquoraSignOut>(
      [](CommandContext& ctx, const NoArgs&) -> TypedReply<commands::PelquoraSignOut> {
        return guarded_task<commands::PelquoraSignOut::Reply>(
            "Sign-out failed: ", [&]() -> TypedReply<commands::PelquoraSignOut> {
              // Whatever a successful sign-out returns is dropped: the command answers Null, and
              // only an error text is passed on.
              auto r = gal::gallery_sign_out(gal::load_gallery_config(ctx.state->data_dir),
                                             ctx.state->gallery_sign_in);
              if (!r) return std::unexpected(r.error());
              return Null{};
            });
      });
  d.add<commands::PelquoraPublishGallery>([](CommandContext& ctx, const PublishGalleryArgs& args)
                                              -> TypedReply<commands::PelquoraPublishGallery> {
    // The handle is a local of the command, so leaving by any return or exception empties the
    // slot. It must outlive the publish below, or another background job could start meanwhile.
    auto job = begin_background_job(ctx.state, "Publishing Pelquora Gallery");
    if (!job) return std::unexpected(job.error());
    return guarded_task<commands::PelquoraPublishGallery::Reply>(
        "Pelquora publish failed: ", [&]() -> TypedReply<commands::PelquoraPublishGallery> {
          const PublishGalleryRequest& request = args.request;
          std::vector<PhotoEntry> photos;
          std::optional<std::string> collection_id;
          {
            // The photos and the collection id are copied under one lock, so both belong to the
            // same session; the lock ends before the long work starts.
            std::lock_guard lock(ctx.state->library.session_mutex);
            const ShootSession& session = ctx.state->library.session;
            photos = choose_publish_photos(session.photos, request.photo_ids);
            collection_id = session.collection_id;
          }
          gal::PublishJobInput input{.title = request.title,
                                     .purpose = request.purpose,
                                     .long_edge = request.long_edge,
                                     .quality = request.quality,
                                     .collection_id = std::move(collection_id),
                                     .cache_dir = ctx.state->cache_dir};
          // This list must be filled before the photos are moved into the hooks. Both lists keep
          // the same order, so one index means the same photo in each.
          for (const PhotoEntry& p : photos) {
            input.photos.push_back(
                {p.id, p.filename, p.path, p.width, p.height, p.capture.captured_unix});
          }
          const gal::PublishHooks hooks = publish_hooks(ctx.state, ctx.events, std::move(photos));
          // The cancel flag comes from the job handle; the slot holds a copy of the same flag, on
          // which cancel_background_work calls cancel().
          return gal::run_publish_job(gal::load_gallery_config(ctx.state->data_dir), input, hooks,
                                      ctx.state->jobs.publish_sequence, job->cancel());
        });
  });
}

}  // namespace pelquora::app::galleries
