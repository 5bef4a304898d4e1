/*
 * Splits the value of a Digest Authorization field into named parameters and computes hex hashes
 * through OpenSSL. The two functions share no state: the parser moves one index through the
 * trimmed text, name then value, and gives up on the whole value at the first malformed parameter.
 */
#include "tools/simcam/DigestAuth.h"

#include <openssl/evp.h>

#include "tools/simcam/HttpText.h"

namespace simcam {

std::optional<std::map<std::string, std::string>> DigestAuthParams(std::string_view value) {
    value = Trim(value);
    if (!IStartsWith(value, "Digest ")) return std::nullopt;
    std::map<std::string, std::string> params;
    size_t i = 7;
    // Commas count as blanks, so empty list elements and a trailing comma do not make the value
    // malformed.
    auto blanks = [&] {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ',')) ++i;
    };
    while (true) {
        blanks();
        if (i >= value.size()) break;
        const size_t eq = value.find('=', i);
        if (eq == std::string_view::npos) return std::nullopt;
        std::string name(Trim(value.substr(i, eq - i)));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        i = eq + 1;
        while (i < value.size() && value[i] == ' ') ++i;
        std::string v;
        if (i < value.size() && value[i] == '"') {
            ++i;
            bool closed = false;
            while (i < value.size()) {
                const char c = value[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash makes the next character literal: "a\"b" is read as a"b, and the
                // escaped quote does not close the string.
                if (c == '\\' && i < value.size()) {
                    v += value[i++];
                } else {
                    v += c;
                }
            }
            if (!closed) return std::nullopt;
        } else {
            const size_t end = std::min(value.find(',', i), value.size());
            v = std::string(Trim(value.substr(i, end - i)));
            i = end;
        }
        // Names are in lower case by now, so Qop and qop are duplicates, which refuse the value
        // instead of one overriding the other.
        if (name.empty() || params.count(name) != 0) return std::nullopt;
        params[name] = v;
    }
    return params;
}

std::string DigestHash(std::string_view algorithm, std::string_view text) {
    const EVP_MD* md = IEquals(algorithm, "MD5")       ? EVP_md5()
                       : IEquals(algorithm, "SHA-256") ? EVP_sha256()
                                                       : nullptr;
    if (md == nullptr) return {};
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest gives the same empty string as an unknown algorithm.
    if (EVP_Digest(text.data(), text.size(), out, &length, md, nullptr) != 1) return {};
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned int k = 0; k < length; ++k) {
        // High half first: the byte 0xA3 becomes "a3", so MD5 gives 32 characters and SHA-256
        // gives 64.
        s += hex[out[k] >> 4];
        s += hex[out[k] & 15];
    }
    return s;
}

}  // namespace simcam
