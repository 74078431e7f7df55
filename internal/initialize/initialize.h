#pragma once
// Start-up of the service's process-wide state.
//
// `GlobalInit` sets up the metadata home (`metadata::InitMetadata`) and then fills the
// platform registries (`LoadPlatform`); the first failure is returned unchanged and the
// later step is not run.
//
// Thread safety: start-up only, in the main thread, before any other thread starts.

#include "internal/errx/error.h"

namespace halyx::initialize {

// Fills the platform registries from the compiled-in data and the user's OS profiles in
// the metadata home's "profile/os" (see load_platform.h). Needs InitMetadata first.
Error LoadPlatform();

Error GlobalInit();

}  // namespace halyx::initialize
