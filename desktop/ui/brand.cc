#include "common/platform/self.h"
#include "desktop/ui/app.h"

namespace zemo::desktop {

// One path, not a search: "brand" beside the directory of the program
// (build/brand for build/bin/zemo; the build copies it there).
std::filesystem::path brand_image_path() {
  return platform::executable_path().parent_path().parent_path() / "brand" / "zemo-teacher-256.png";
}

}  // namespace zemo::desktop
