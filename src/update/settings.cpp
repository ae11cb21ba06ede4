#include "update/release.h"

// The values come from the build (see this package's CMakeLists.txt).
namespace tav::update {

const Settings& BuildSettings() {
  static const Settings& settings = *new Settings{
      TAV_UPDATE_BASE_URL, TAV_UPDATE_IDENTITY_PREFIX, TAV_UPDATE_OIDC_ISSUER, TAV_UPDATE_COSIGN_GUIDE_URL,
      TAV_MODULE_PATH,     TAV_CONTAINER_IMAGE,
  };
  return settings;
}

}  // namespace tav::update
