// The built-in check kinds, by name.

#include "pkg/check/oschecker/checker.h"
#include "pkg/check/oschecker/kinds.h"

namespace halyx::oschecker {

// The one list from which the registry is filled on first use. Each name pairs with the factory
// that builds its checker per instance and logger, and these names are the Item of every result;
// getFixCmd matches "Check_SysCtl_Parameter" by this spelling.
std::vector<std::pair<std::string, factory>> builtinCheckers() {
  // Order here does not affect lookup, since the registry is a map keyed by name; a name listed
  // twice keeps its later factory.
  return {
      {"Check_OS_Version", newOSVersionChecker()},
      {"Check_Kernel_Version", newOSUnameChecker()},
      {"Check_Unicode", newUnicodeChecker()},
      {"Check_TimeZone", newTimeZoneChecker()},
      {"Check_Swap_Memory_Configure", newMemInfoChecker()},
      {"Check_SysCtl_Parameter", newSysctlParamsChecker()},
      {"Check_FileSystem_Configure", newFileSystemConfigChecker()},
      {"Check_Disk_Configure", newLinuxMountsChecker()},
      {"Check_BlockDev_Configure", newBlockDevConfiguresChecker()},
      {"Check_Logical_Block", newLogicalBlockChecker()},
      {"Check_IO_Request", newIoRequest()},
      {"Check_Asynchronous_IO_Request", newAsyncIoRequest()},
      {"Check_IO_Configure", newIoConfigure()},
      {"Check_Network_Configure", newNetworkChecker()},
      {"Check_Time_Consistency", newTimeConsistency()},
      {"Check_Firewall_Status", newFirewallService()},
      {"Check_THP_Status", newTHPChecker()},
      {"Check_Dependent_Package", newDependentPkgChecker()},
      {"Check_CPU_Instruction_Set", newCPUInstructionSetChecker()},
      {"Check_Port", newPortChecker()},
      {"Check_Selinux", newSelinuxChecker()},
  };
}

}  // namespace halyx::oschecker
