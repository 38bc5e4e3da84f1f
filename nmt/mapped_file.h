// The runtime reads model.bin through the platform's read-only mapping.
#pragma once

#include "common/platform/mapped_file.h"

namespace zemo::nmt {

using MappedFile = zemo::platform::MappedFile;

}  // namespace zemo::nmt
