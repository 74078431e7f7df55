#include "internal/initialize/initialize.h"

#include "internal/initialize/load_platform.h"
#include "internal/metadata/metadata.h"

namespace halyx::initialize {

Error LoadPlatform() { return LoadPlatformFrom(metadata::GetProfilePath() + "/os"); }

Error GlobalInit() {
  if (Error err = metadata::InitMetadata(); err) return err;
  return LoadPlatform();
}

}  // namespace halyx::initialize
