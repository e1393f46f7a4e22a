// Fuzz target of "external-editors.json": any text loads as a configuration (the default when
// it is not one); what loads writes as text that loads back to the same configuration.
#include <cstdint>
#include <string_view>

#include "app/export_jobs/external_editors.h"
#include "trevanoke/base/fuzz/fuzz_check.h"

namespace ee = pelquora::app::export_jobs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const pelquora::app::ExternalEditorConfig config = ee::parse_external_editor_config(text);
  for (const pelquora::app::ExternalEditorEntry& e : config.editors) {
    (void)ee::editor_name_from_editor_path(e.path);
  }
  const std::string written = ee::external_editor_config_text(config);
  trevanoke::base::fuzz::fuzz_check(ee::parse_external_editor_config(written) == config,
                                    "external_editors_fuzz",
                                    "a written configuration loads as another");
  return 0;
}
