#include "common/install_layout.h"
#include "desktop/ui/app.h"

namespace zemo::desktop {

// One path, not a search: "brand" in the program's data folder (build/brand
// for build/bin/zemo, /usr/share/zemo/brand for /usr/bin/zemo, beside
// zemo.exe on Windows).
std::filesystem::path brand_image_path() { return install_layout().data_dir / "brand" / "zemo-teacher-256.png"; }

}  // namespace zemo::desktop
