#include "internal/initialize/initialize.h"

#include "internal/config/v1/doc.h"
#include "internal/initialize/load_platform.h"
#include "internal/metadata/metadata.h"

namespace halyx::initialize {

Error LoadPlatform() { return LoadPlatformFrom(metadata::GetProfilePath() + "/os"); }

Error GlobalInit() {
  if (Error err = metadata::InitMetadata(); err) return err;
  // Built before the first request; nothing in the service reads them yet.
  v1::BuildDocs();
  return LoadPlatform();
}

}  // namespace halyx::initialize
