/*
 * Prepares a private Ansible setup in a test's temporary folder and runs programs in it.
 * InstallCollection writes the configuration, builds the collection's tarball and installs it from
 * there, using Environment and RunToEnd for both steps. Later runs must pass the same folder to
 * Environment, since that is how they find the configuration. Failures come back as text, with an
 * empty string for success, so that a test can assert on them.
 */
#include "ansible/AnsibleKit.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/TestSupport.h"

namespace ansiblekit {

using testsupport::Child;

std::string ReadFile(const std::string& path) {
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t Occurrences(const std::string& text, const std::string& word) {
    size_t count = 0;
    // The search goes on one character after each hit, so overlapping hits count: "aa" occurs
    // twice in "aaa".
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

std::string SkipReason() {
    if (testsupport::FindProgram("ansible-doc").empty() ||
        testsupport::FindProgram("ansible-galaxy").empty() || access(kPython.c_str(), X_OK) != 0) {
        return "ansible-core is not installed (ansible-doc, ansible-galaxy, " + kPython + ")";
    }
    return "";
}

Child::Options Environment(const testsupport::TempDir& dir) {
    Child::Options options;
    options.Environment = {"HOME=" + dir.File("home"), "ANSIBLE_CONFIG=" + dir.File("ansible.cfg"),
                           "ANSIBLE_NOCOLOR=1",        "PYTHONDONTWRITEBYTECODE=1",
                           "LC_ALL=C.UTF-8",           "LANG=C.UTF-8"};
    // PYTHONPATH is on this list, so a caller that sets its own must first take it off.
    options.Unset = {"ANSIBLE_*",     "TARNWICK_*", "http_proxy",     "HTTP_PROXY",
                     "SSH_AUTH_SOCK", "PYTHONPATH", "XDG_CONFIG_HOME"};
    return options;
}

int RunToEnd(const std::vector<std::string>& args, const Child::Options& options,
             std::string* output, int ms) {
    Child child(args, options);
    // -1 stands for a program that did not start, so a test expecting 0 fails without waiting.
    const int status = child.Started() ? child.Wait(ms) : -1;
    if (output != nullptr) *output = child.Output() + child.Error();
    return status;
}

std::string CollectionsPath(const testsupport::TempDir& dir) {
    return dir.File("collections");
}

std::string InstallCollection(const testsupport::TempDir& dir) {
    std::filesystem::create_directories(dir.File("home"));
    dir.Write("ansible.cfg",
              "[defaults]\n"
              "inventory = " +
                  dir.File("inventory.yml") +
                  "\n"
                  "collections_path = " +
                  CollectionsPath(dir) +
                  "\n"
                  "collections_scan_sys_path = False\n"
                  "local_tmp = " +
                  dir.File("local-tmp") +
                  "\n"
                  "remote_tmp = " +
                  dir.File("remote-tmp") +
                  "\n"
                  "host_key_checking = True\n"
                  "interpreter_python = " +
                  kPython +
                  "\n"
                  "retry_files_enabled = False\n"
                  "[ssh_connection]\n"
                  "pipelining = True\n"
                  // No connection master left running, no file of the user's read or written.
                  "ssh_args = -F /dev/null -o ControlMaster=no -o UserKnownHostsFile=" +
                  dir.File("known_hosts") +
                  " -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes"
                  " -o IdentitiesOnly=yes -o BatchMode=yes -o ConnectTimeout=10\n");
    const Child::Options env = Environment(dir);
    std::string output;
    if (RunToEnd({"ansible-galaxy", "collection", "build", kCollection, "--output-path",
                  dir.File("dist")},
                 env, &output) != 0) {
        return "ansible-galaxy collection build: " + output;
    }
    // The name carries TW_VERSION, so the install step finds no tarball when galaxy.yml states
    // another version.
    const std::string tarball = dir.File("dist/tarnwick-cameras-" TW_VERSION ".tar.gz");
    if (RunToEnd({"ansible-galaxy", "collection", "install", "--offline", "-p",
                  CollectionsPath(dir), tarball},
                 env, &output) != 0) {
        return "ansible-galaxy collection install: " + output;
    }
    return "";
}

}  // namespace ansiblekit
