// Without a Secret Service (the session bus address points nowhere): the token store says so,
// a sign-in keeps nothing, and the status is signed out.
#include <gtest/gtest.h>

#include "extensions/galleries/gallery_account.h"
#include "extensions/galleries/gallery_sign_in.h"
#include "extensions/galleries/tests/fake_gallery_service.h"
#include "extensions/galleries/token_store.h"

namespace pelquora::galleries {
namespace {

using namespace std::chrono_literals;

TEST(NoSecretService, NothingIsKeptAndTheUserIsTold) {
  const std::string absent = "no system credential store is available";
  EXPECT_EQ(load_gallery_token("https://g.example.com").error(), absent);
  EXPECT_EQ(save_gallery_token("https://g.example.com", "t").error(), absent);
  EXPECT_EQ(delete_gallery_token("https://g.example.com").error(), absent);

  testing::FakeGalleryService service;
  service.set_device_state("approved", "tok-never-kept");
  const GalleryConfig config{
      .origin = service.origin(), .ca_bundle = service.ca_bundle(), .retry_second = 1ms};
  GallerySignInState state;
  ASSERT_TRUE(begin_gallery_sign_in(config, state).has_value());
  auto poll = poll_gallery_sign_in(config, state);
  ASSERT_FALSE(poll.has_value());
  EXPECT_EQ(poll.error(), absent);
  EXPECT_TRUE(state.copy().has_value());
  EXPECT_FALSE(gallery_status(config).signed_in);
  EXPECT_EQ(gallery_sign_out(config, state).error(), absent);
  EXPECT_FALSE(state.copy().has_value());
}

}  // namespace
}  // namespace pelquora::galleries
