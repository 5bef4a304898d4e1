#pragma once
// A name server of the test's own, reached through the system resolver with no way out: the
// calling thread enters private network and mount namespaces (loopback up, nothing else), whose
// /etc/resolv.conf names only 127.0.0.1 with long waits (timeout:5 attempts:2, so that an
// unanswered lookup takes about 10 s) and whose /etc/hosts holds localhost alone. The server on
// 127.0.0.1:53 answers the first query for each name of its table with that name's address and
// ignores every later one, so that a second lookup of a name hangs as a dead name server makes
// it hang. Root only.
// Threads and child processes started later from the calling thread share its namespaces, and
// the thread keeps them: construct it on a thread of the test's own that then ends.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace testsupport {

class OnceAnsweringDns {
  public:
    // Name (lower case, no trailing dot) to its dotted IPv4 address. A name not in the table is
    // answered "no such name" every time.
    using Table = std::map<std::string, std::string>;
    explicit OnceAnsweringDns(Table table);
    ~OnceAnsweringDns();
    OnceAnsweringDns(const OnceAnsweringDns&) = delete;
    OnceAnsweringDns& operator=(const OnceAnsweringDns&) = delete;

    // Empty once serving; else why it cannot (the step and its error), for a skip.
    const std::string& Error() const { return error_; }
    // Queries received for name, of any type, answered or not.
    int Queries(const std::string& name) const;
    // Waits (real time) until name has had at least count queries; whether it had.
    bool WaitForQueries(const std::string& name, int count, int ms) const;

  private:
    void Serve();

    const Table table_;
    TempDir dir_{"tarnwick-dns"};
    std::string error_;
    int sock_ = -1;
    int wake_ = -1;
    mutable std::mutex mu_;
    std::map<std::string, int> queries_;  // under mu_
    // The queries left unanswered, refused when the server goes so that their lookups end.
    struct Ignored {
        std::vector<uint8_t> Query;
        size_t QuestionEnd;
        std::vector<uint8_t> From;
    };
    std::vector<Ignored> ignored_;  // the server's own until it ends
    std::thread server_;
};

}  // namespace testsupport
