// A photo, its profile services and camera profiles, and the application context over them, as
// the Camera Raw settings tests use them.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "trevanoke/interop/crs_apply.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::interop::testing {

struct CrsFixture {
  model::PhotoDetails photo;
  model::testing::FakeProfileServices services;
  CrsApplyContext context{photo, services};
  CrsFixture(std::string make, std::string model, std::array<std::uint32_t, 2> size,
             std::initializer_list<const char*> profiles) {
    photo.make = std::move(make);
    photo.model = std::move(model);
    photo.full_size = size;
    for (const char* name : profiles) {
      context.profiles.push_back(
          std::make_shared<const model::CameraProfile>(model::testing::named_profile(name)));
    }
  }
};

}  // namespace trevanoke::interop::testing
