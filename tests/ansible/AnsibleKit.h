#pragma once
// What the Ansible tests share: the collection installed from the tarball ansible-galaxy builds
// of ansible/, and the ansible programs run with everything of theirs in the test's folder.
#include <string>
#include <vector>

#include "support/Child.h"
#include "support/TempDir.h"

namespace ansiblekit {

// The managed hosts' Python, which ansible-core is installed for.
inline const std::string kPython = "/usr/bin/python3";
inline const std::string kCollection = std::string(TW_SOURCE_DIR) + "/ansible";

std::string ReadFile(const std::string& path);
size_t Occurrences(const std::string& text, const std::string& word);

// Why the ansible tests cannot run here (ansible-doc or the Python missing), or empty.
std::string SkipReason();

// The environment of every ansible program: HOME, configuration and temporary folders in dir,
// nothing of the test's own ANSIBLE_* or camera settings.
testsupport::Child::Options Environment(const testsupport::TempDir& dir);

// Runs a short program to its end; returns its exit status, its output in output.
int RunToEnd(const std::vector<std::string>& args, const testsupport::Child::Options& options,
             std::string* output = nullptr, int ms = 60000);

// Writes dir/ansible.cfg (collections in dir/collections, inventory dir/inventory.yml, ssh with
// dir/known_hosts and no connection master) and installs the collection there from its tarball,
// as make ansible builds it; returns what failed, or empty.
std::string InstallCollection(const testsupport::TempDir& dir);

// Where the installed collection's tree is (for PYTHONPATH).
std::string CollectionsPath(const testsupport::TempDir& dir);

}  // namespace ansiblekit
