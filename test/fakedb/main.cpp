// One program for every database tool double; it acts as the tool it was called by.

#include <cstdio>
#include <string>
#include <vector>

#include "test/fakedb/common.h"
#include "test/fakedb/tools.h"

int main(int argc, char** argv) {
  // The name from argv[0], resolved by WhoAmI, picks which tool to act as. The remaining arguments
  // are passed through unchanged.
  fakedb::Self self = fakedb::WhoAmI(argc > 0 ? argv[0] : "");
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string& n = self.name;
  // All three server executable names share one implementation. The same holds for the three
  // supervisor names below.
  if (n == "vorelin" || n == "gaussdb" || n == "zyndar") return fakedb::ServerMain(self, args);
  if (n == "gs_ctl") return fakedb::GsCtlMain(self, args);
  if (n == "gs_initdb") return fakedb::GsInitdbMain(self, args);
  if (n == "gs_guc") return fakedb::GsGucMain(self, args);
  if (n == "gsql") return fakedb::GsqlMain(self, args);
  if (n == "cm_ctl") return fakedb::CmCtlMain(self, args);
  if (n == "om_monitor" || n == "cm_agent" || n == "cm_server") {
    return fakedb::OmMonitorMain(self, args);
  }
  std::fprintf(stderr,
               "fakedb: called as \"%s\"; call me as gs_initdb, gs_ctl, gs_guc, gsql, cm_ctl, "
               "om_monitor, cm_agent, cm_server, vorelin, gaussdb or zyndar\n",
               n.c_str());
  // Any unknown name exits with status 2 after listing the accepted names.
  return 2;
}
