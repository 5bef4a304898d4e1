// Runs one update job against host:port (argv[1]) with the package argv[2], for a test that runs
// it in a network namespace of its own. The maker credentials come from
// TARNWICK_PROBE_MAKER_USER / TARNWICK_PROBE_MAKER_PASSWORD. Prints, with the monotonic clock's
// milliseconds (the same clock in every namespace):
//   sent <ms> <acknowledged package bytes> <total>   (at most every 100 ms, and the last)
//   delivered <ms>
//   result <0|1> <ms> <message>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "camera/HttpCGI.h"
#include "workers/UpdateJob.h"

namespace {

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class PrintingSink : public update::Sink {
  public:
    void Progress(int32_t) override {}
    void Sent(uint64_t sent, uint64_t total) override {
        const long long now = NowMs();
        if (sent != total && now - last_ < 100) return;
        last_ = now;
        std::printf("sent %lld %llu %llu\n", now, static_cast<unsigned long long>(sent),
                    static_cast<unsigned long long>(total));
        std::fflush(stdout);
    }
    void Delivered() override {
        std::printf("delivered %lld\n", NowMs());
        std::fflush(stdout);
    }

  private:
    long long last_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: upload_probe HOST:PORT PACKAGE\n");
        return 2;
    }
    const char* user = std::getenv("TARNWICK_PROBE_MAKER_USER");
    const char* password = std::getenv("TARNWICK_PROBE_MAKER_PASSWORD");
    THttpCGI cgi;
    std::string target = argv[1];
    cgi.SetTarget(target.data());
    std::snprintf(cgi.UserName, sizeof cgi.UserName, "%s", user != nullptr ? user : "");
    std::snprintf(cgi.Password, sizeof cgi.Password, "%s", password != nullptr ? password : "");
    PrintingSink sink;
    update::Job job(cgi, StopToken(), sink);
    const update::Result result = job.Run(argv[2]);
    std::printf("result %d %lld %s\n", result.Success ? 1 : 0, NowMs(), result.Message);
    return result.Success ? 0 : 1;
}
