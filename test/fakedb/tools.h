#pragma once
// Entry points of the doubles, one per tool; main() picks one by the name it was called by.

#include <string>
#include <vector>

#include "test/fakedb/common.h"

namespace fakedb {

int ServerMain(const Self& self, const std::vector<std::string>& args);  // vorelin, gaussdb, zyndar
int GsCtlMain(const Self& self, const std::vector<std::string>& args);
int GsInitdbMain(const Self& self, const std::vector<std::string>& args);
int GsGucMain(const Self& self, const std::vector<std::string>& args);
int GsqlMain(const Self& self, const std::vector<std::string>& args);
int CmCtlMain(const Self& self, const std::vector<std::string>& args);
int OmMonitorMain(const Self& self,
                  const std::vector<std::string>& args);  // also cm_agent, cm_server

}  // namespace fakedb
