#pragma once
// Uninstall: check that an installed cluster can be removed (its users exist, its
// directories belong to them, no database server of theirs runs), remove it from every
// host in parallel, one job per logic node (one OS user on one host), then forget it.
//
// Only what the install made goes: the database and CM directories (on a host with only a
// cluster manager, those of the stand-in database its install set up), the CM user's
// om_monitor cron line and CM processes, the user or its environment changes, the base
// directories left empty, and the marked lines of the shared host files. When the install
// kept a record of its changes (metadata::HostChanges), users and directories go only where
// it names them (a configured directory it names nothing of is left, named in the notes), and
// logic nodes it never set up are not touched at all; a cluster stored
// before such records is uninstalled by its configuration alone; there a configured directory
// that is not the user's was never the install's: it is left, named in the notes. Directories
// are checked and removed as their host resolves them (links followed). A node's user is
// deleted only once every directory of it that was to go is gone: when a removal failed the
// user stays, so that nothing is left to a uid with no name. A record that names a host or
// user the configuration has no logic node for is refused before anything is removed: the
// answer names each. The metadata is removed only when every host's removal succeeded, so a
// failed uninstall stays listed and can be run again: the record notes each node whose
// removal finished, and a later run asked for no more than that one skips it and finishes the
// rest. A node's removal is a list of steps, each safe to run again (it looks at the host and
// changes only what is still to change), so a run stopped at any step, by a failed command or
// a killed service, is finished by the next: a user the install created that is gone is gone,
// what it owned is still the install's by its recorded uid, a taken-over directory given back
// stays as it is (noted in the record, or at its recorded owner and mode), and a node whose
// removal began is finished as that run was asked as well.
//
// Thread safety: `Uninstall` drives its jobs itself; logic nodes of one host edit the
// shared host files under the per-host lock of the task kinds.

#include <string>
#include <vector>

#include "internal/clusterinfo/cluster.h"
#include "internal/config/v1/config.h"

namespace halyx::uninstall {

struct Option {
  std::string ClusterName;
  bool RemoveData = false;  // also the data and log directories
  bool RemoveUser = false;  // delete the OS users (else only their environment changes)
  v1::Config* Cfg = nullptr;
  bool SkipConfirm = false;  // the service always sets it
  // Filled, when given, with what the caller should be told of (a user kept because it was
  // there before the install).
  std::vector<std::string>* Notes = nullptr;
};

// Removes the cluster from its hosts and its metadata. `factory` makes the executors (tests
// hand in fakes; empty: executor::New).
Error Uninstall(Option option, clusterinfo::ExecutorFactory factory = {});

// Removes the package staging directories an install recorded in the cluster's metadata
// and did not clear (it was cut short), each from its host; the hosts whose directory stays
// are named in the error, and their record is kept for the next try.
Error RemoveStagingDirs(const clusterinfo::ClusterInfo& ci, const std::string& cluster);

// Removes the cluster's metadata after its hosts were cleaned; a failure says that the hosts
// are clean, that the metadata remains and how to remove it.
Error ForgetCluster(const std::string& cluster);

// Fails when a database server process of the instance's OS user is alive.
Error CheckDBPID(const Context& ctx, clusterinfo::Instance& inst);

// Why `path` must not be removed recursively (a directory of the operating system or a
// parent of one, a user's home itself, a path that is not absolute; util::RefuseSystemDir),
// or nothing.
Error RefuseRemoval(const std::string& path);

}  // namespace halyx::uninstall
