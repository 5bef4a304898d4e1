// THttpCGI::SetTarget on any text, directly and with a proxy already chosen (ProxyMode preset,
// so no proxy is probed and nothing goes on the network), and the request head built for it:
// the hosts fit their fields and are the text's own, the ports are positive, heads never
// overrun and are whole or empty.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "camera/HttpCGI.h"
#include "fuzz/Check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(strnlen(text.c_str(), text.size()));  // a C text ends at its zero byte

    for (const int mode : {0, 1}) {
        auto cgi = std::make_unique<THttpCGI>();
        cgi->ProxyMode = mode;
        if (mode == 1) {
            std::strcpy(cgi->ProxyHost, "10.0.0.5");
            cgi->ProxyPort = 3128;
        }
        std::string work = text;  // SetTarget cuts the port suffix off in place
        cgi->SetTarget(work.data());
        FUZZ_CHECK(cgi->ProxyMode == mode);

        const size_t cameraHost = strnlen(cgi->CameraHost, sizeof cgi->CameraHost);
        const size_t connectHost = strnlen(cgi->ConnectHost, sizeof cgi->ConnectHost);
        FUZZ_CHECK(cameraHost < sizeof cgi->CameraHost);
        FUZZ_CHECK(connectHost < sizeof cgi->ConnectHost);
        FUZZ_CHECK(text.compare(0, cameraHost, cgi->CameraHost) == 0);
        FUZZ_CHECK(cgi->CameraPort > 0 && cgi->ConnectPort > 0);
        if (connectHost > 0) {
            if (mode == 0) {
                FUZZ_CHECK(std::strcmp(cgi->ConnectHost, cgi->CameraHost) == 0);
                FUZZ_CHECK(cgi->ConnectPort == cgi->CameraPort);
            } else {
                FUZZ_CHECK(std::strcmp(cgi->ConnectHost, "10.0.0.5") == 0);
                FUZZ_CHECK(cgi->ConnectPort == 3128);
            }
        }

        for (const int headSize : {64, 600}) {
            auto head = std::make_unique<char[]>(static_cast<size_t>(headSize));
            const bool built = cgi->BuildGetHead(head.get(), headSize, "cgi/admin/param.cgi");
            const size_t length = strnlen(head.get(), static_cast<size_t>(headSize));
            FUZZ_CHECK(length < static_cast<size_t>(headSize));
            FUZZ_CHECK(built ? length > 0 : length == 0);
        }
    }
    return 0;
}
