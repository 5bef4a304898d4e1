/*
 * Sets up private namespaces for the constructing thread and answers DNS queries there from a
 * thread of its own. Serve counts queries per name in queries_, which the test reads under mu_
 * through Queries and WaitForQueries, and parks the ones it leaves unanswered in ignored_. The
 * destructor wakes and joins that thread before it touches ignored_, which has no lock, then
 * refuses the parked queries and closes the descriptors.
 */
#include "support/PrivateDns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "support/Netns.h"

namespace testsupport {
namespace {

// Loopback of the calling thread's network namespace brought up; empty, or what failed.
std::string LoopbackUp() {
    // The socket carries no traffic; it is a handle for the interface requests, and acts on the
    // namespace the thread is in when it is made.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string error;
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        error = std::string("reading lo's flags: ") + std::strerror(errno);
    } else {
        // Setting replaces the whole set of flags, so the current ones are read first and IFF_UP
        // is added to them.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
            error = std::string("bringing lo up: ") + std::strerror(errno);
    }
    close(fd);
    return error;
}

// The question's name (lower case, dotted) and where the question ends; false for a query
// that is not one plain question.
bool Question(const uint8_t* p, size_t size, std::string& name, size_t& end, uint16_t& type) {
    // 12 bytes are the fixed DNS header. The top bit of byte 2 marks a response, and bytes 4 and 5
    // hold the question count, high byte first, which must be 1.
    if (size < 12 || (p[2] & 0x80) != 0 || p[4] != 0 || p[5] != 1) return false;
    size_t at = 12;
    name.clear();
    while (at < size && p[at] != 0) {
        const size_t length = p[at];
        // A length above 63 is no plain label but a compression pointer or a reserved form. The
        // second test leaves at least one byte after the label for the next length or the closing
        // zero.
        if (length > 63 || at + 1 + length >= size) return false;
        if (!name.empty()) name += '.';
        for (size_t i = 0; i < length; ++i) name += static_cast<char>(std::tolower(p[at + 1 + i]));
        at += 1 + length;
    }
    // After the name come its zero byte, two bytes of type and two of class. For the name "cam",
    // at goes from 12 to 16, type is read from bytes 17 and 18, and end is 21.
    if (at + 5 > size) return false;
    type = static_cast<uint16_t>(p[at + 1] << 8 | p[at + 2]);
    end = at + 5;
    return true;
}

// An answer's head and question, from the query's: its id and question, the rcode given (0 no
// error, 3 no such name, 5 refused), no records yet. Returns its size.
size_t Head(const uint8_t* query, size_t questionEnd, uint8_t rcode, uint8_t* answer) {
    std::memcpy(answer, query, questionEnd);
    answer[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x01));  // a response, RD kept
    answer[3] = static_cast<uint8_t>(0x80 | rcode);              // recursion available
    // Clears the three record counts. A query may carry an additional record after its question;
    // that is not copied, so its count must not stay either.
    std::memset(answer + 6, 0, 6);
    return questionEnd;
}

}  // namespace

OnceAnsweringDns::OnceAnsweringDns(Table table) : table_(std::move(table)) {
    const auto failed = [&](const std::string& step) { error_ = NamespaceRefusal(step, errno); };
    if (!dir_.Valid()) {
        error_ = "no temporary folder";
        return;
    }
    const std::string resolv =
        dir_.Write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
    const std::string hosts = dir_.Write("hosts", "127.0.0.1 localhost\n");
    // The two files above are written first and then mounted from their paths. Sockets belong to
    // the namespace they are made in, so those below must come after this call.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        failed("unshare");
        return;
    }
    // Must precede the bind mounts: on a shared / they would spread to the machine's own mount
    // namespace and replace its resolver files too.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        failed("making / private");
        return;
    }
    if (mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        failed("bind-mounting /etc/resolv.conf");
        return;
    }
    if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        failed("bind-mounting /etc/hosts");
        return;
    }
    error_ = LoopbackUp();
    if (!error_.empty()) return;
    sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock_ < 0 || bind(sock_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        failed("binding 127.0.0.1:53");
        return;
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        failed("eventfd");
        return;
    }
    // Started last, when both descriptors are set, so the thread inherits the namespaces. After an
    // earlier return server_ is not joinable, and the destructor skips the join.
    server_ = std::thread([this] { Serve(); });
}

OnceAnsweringDns::~OnceAnsweringDns() {
    if (server_.joinable()) {
        const uint64_t one = 1;
        const ssize_t written = write(wake_, &one, sizeof one);
        (void)written;
        server_.join();
    }
    // Sent while sock_ is still open, so that the refusals come from the address and port the
    // lookups asked. A question end is at most 512, as Serve reads no more than that.
    for (const Ignored& q : ignored_) {
        uint8_t answer[512];
        const size_t size = Head(q.Query.data(), q.QuestionEnd, 5, answer);
        sendto(sock_, answer, size, 0, reinterpret_cast<const sockaddr*>(q.From.data()),
               static_cast<socklen_t>(q.From.size()));
    }
    // A lookup still waiting is refused from now on, and ends.
    if (sock_ >= 0) close(sock_);
    if (wake_ >= 0) close(wake_);
}

int OnceAnsweringDns::Queries(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    // Names are stored as Question builds them, so name must be lower case and without a trailing
    // dot to be found.
    const auto it = queries_.find(name);
    return it == queries_.end() ? 0 : it->second;
}

bool OnceAnsweringDns::WaitForQueries(const std::string& name, int count, int ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The count is tested before the time, so a count already reached gives true even with ms 0.
    while (Queries(name) < count) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void OnceAnsweringDns::Serve() {
    for (;;) {
        pollfd pfd[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // After EINTR both revents are still the zeros set above, and the loop polls again.
        if (poll(pfd, 2, -1) < 0 && errno != EINTR) return;
        if (pfd[1].revents != 0) return;
        if (pfd[0].revents == 0) continue;
        uint8_t query[512];
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const ssize_t n =
            recvfrom(sock_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
        std::string name;
        size_t end = 0;
        uint16_t type = 0;
        if (n <= 0 || !Question(query, static_cast<size_t>(n), name, end, type)) continue;
        int count;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Counted before the answer is chosen, and whatever the type: for a name in the table,
            // an AAAA query following the A query is number 2 and gets no answer.
            count = ++queries_[name];
        }
        const auto known = table_.find(name);
        if (known != table_.end() && count > 1) {
            // The dead name server.
            const auto* f = reinterpret_cast<const uint8_t*>(&from);
            ignored_.push_back({std::vector<uint8_t>(query, query + n), end,
                                std::vector<uint8_t>(f, f + fromSize)});
            continue;
        }
        uint8_t answer[512 + 16];
        // A known name asked for another type than A gets rcode 0 with no record: the name exists,
        // but has no such data.
        size_t size = Head(query, end, known == table_.end() ? 3 : 0, answer);
        in_addr a{};
        if (known != table_.end() && type == 1 &&
            inet_pton(AF_INET, known->second.c_str(), &a) == 1) {
            answer[7] = 1;
            const uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
            std::memcpy(answer + size, record, sizeof record);
            size += sizeof record;
            // inet_pton leaves the address in network order, as the record needs it. With the 12
            // bytes before it, it fills the 16 that answer has beyond the largest query.
            std::memcpy(answer + size, &a, 4);
            size += 4;
        }
        sendto(sock_, answer, size, 0, reinterpret_cast<sockaddr*>(&from), fromSize);
    }
}

}  // namespace testsupport
