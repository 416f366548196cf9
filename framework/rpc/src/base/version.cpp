#include "veltrine/version.h"

#include "veltrine/property.h"
#include "version_stamp.h"

extern "C" {
const char* ORURPC_BUILD_VERSION = VELTRINE_BUILD_STAMP;
}

namespace oru::veltrine {

// Publishes the stamp at load; this also builds the process-wide store, so the
// stamp wins over any value from the file or the environment.
struct ORU_GIT_VERSION_INSTALL {
    ORU_GIT_VERSION_INSTALL() { default_properties().put<const char*>("oru.rpc_version", ORURPC_BUILD_VERSION); }
};

static ORU_GIT_VERSION_INSTALL ORU_GIT_VERSION_INSTALL;

}  // namespace oru::veltrine
