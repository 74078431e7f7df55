#pragma once
// The factories of the built-in check kinds, one per check name (builtin.cpp lists them).

#include "pkg/check/oschecker/checker.h"

namespace halyx::oschecker {

// "key not found": a kernel parameter the host does not have.
extern const Error errKeyNotFound;

// sysctl.cpp
factory newSysctlParamsChecker();
// storage.cpp
factory newLinuxMountsChecker();
factory newBlockDevConfiguresChecker();
factory newLogicalBlockChecker();
factory newIoRequest();
factory newAsyncIoRequest();
factory newIoConfigure();
// packages.cpp
factory newDependentPkgChecker();
// system.cpp
factory newOSVersionChecker();
factory newOSUnameChecker();
factory newUnicodeChecker();
factory newTimeZoneChecker();
factory newMemInfoChecker();
factory newFileSystemConfigChecker();
factory newTimeConsistency();
factory newTHPChecker();
factory newCPUInstructionSetChecker();
factory newPortChecker();
factory newSelinuxChecker();
// network.cpp
factory newNetworkChecker();
factory newFirewallService();

}  // namespace halyx::oschecker
