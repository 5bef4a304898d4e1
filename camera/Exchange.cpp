#include "camera/Exchange.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

namespace camera {
namespace {

void SetCork(TWSocket& socket, bool on) {
    const int value = on ? 1 : 0;
    setsockopt(socket.Sock, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// Sends all of data; the socket sends every byte unless an error occurs.
bool SendAll(TWSocket& socket, std::string_view data) {
    return socket.Send(data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

// The body after the head; false when a send failed or the source abandoned it.
bool SendBody(TWSocket& socket, BodySource& body) {
    SetCork(socket, true);
    for (;;) {
        std::string_view piece;
        const BodySource::Step step = body.Next(piece);
        if (step == BodySource::Step::Abandon) {
            SetCork(socket, false);
            return false;
        }
        if (step == BodySource::Step::End) break;
        if (piece.empty()) continue;
        // A failed piece ends the body: nothing after lost data may let the camera judge it.
        if (!SendAll(socket, piece)) return false;
        body.Sent();
    }
    SetCork(socket, false);
    return true;
}

}  // namespace

ExchangeResult Exchange(TWSocket& socket, const char* host, int32_t port, std::string_view head,
                        BodySource* body, const AnswerRule& rule, char* buffer, int capacity) {
    ExchangeResult x;
    if (!socket.Connect(port, host, ConnectWaitUs, AF_INET, SOCK_STREAM)) return x;
    socket.Drain();
    if (!SendAll(socket, head) || (body != nullptr && !SendBody(socket, *body))) {
        x.Result = qrSendFailed;
    } else {
        std::memset(buffer, 0, static_cast<size_t>(capacity));
        x.Read = ReadAnswer(socket, buffer, capacity, rule);
        const std::string_view received(buffer, static_cast<size_t>(x.Read.Received));
        x.Result = rule.Judge(received, x.Read);
        x.Status = StatusCode(received);
    }
    socket.Drain();
    socket.Close();
    return x;
}

}  // namespace camera
