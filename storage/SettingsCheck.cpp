#include "storage/SettingsCheck.h"

#include "i18n/TextFormat.h"
#include "i18n/Translations.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <strings.h>

namespace kestrow {

namespace {

bool Refuse(std::string& reason, const char* key, std::initializer_list<std::string> values = {}) {
    reason = FillText(TranslateKey(key), values);
    return false;
}

bool IsAsciiLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The character as the user typed it, or its code when it cannot be shown.
std::string Shown(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) {
        char code[8];
        std::snprintf(code, sizeof code, "U+%04X", c);
        return code;
    }
    return std::string(1, static_cast<char>(c));
}

bool CheckPort(const std::string& port, std::string& reason) {
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return Refuse(reason, "MsgEndpointPort", {port});
    }
    const int value = std::stoi(port);
    if (value < 1 || value > 65535) {
        return Refuse(reason, "MsgEndpointPort", {port});
    }
    return true;
}

// Letters, digits and hyphens in labels of 1 to 63 characters separated by
// dots, not beginning or ending with a hyphen, 253 characters in all.
bool IsHostName(const std::string& host) {
    if (host.empty() || host.size() > 253) {
        return false;
    }
    size_t start = 0;
    while (start <= host.size()) {
        const size_t dot = std::min(host.find('.', start), host.size());
        const std::string label = host.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), [](char c) { return IsAsciiLetterOrDigit(c) || c == '-'; })) {
            return false;
        }
        start = dot + 1;
    }
    return true;
}

bool LooksLikeIpv4(const std::string& host) {
    return !host.empty() &&
           std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

} // namespace

bool CheckEndpoint(const std::string& endpoint, std::string& reason) {
    std::string rest = endpoint;
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        const std::string name = rest.substr(0, scheme);
        if (strcasecmp(name.c_str(), "http") != 0 && strcasecmp(name.c_str(), "https") != 0) {
            return Refuse(reason, "MsgEndpointSchema", {name + "://"});
        }
        rest.erase(0, scheme + 3);
    }
    while (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    if (rest.empty()) {
        return Refuse(reason, "MsgEndpointSansHote");
    }
    for (const char c : rest) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '@' || c == '\\') {
            return Refuse(reason, "MsgEndpointCaractere", {Shown(byte)});
        }
    }
    if (const size_t path = rest.find_first_of("/?#"); path != std::string::npos) {
        return Refuse(reason, "MsgEndpointChemin", {rest.substr(path)});
    }
    std::string host = rest;
    std::string port;
    bool hasPort = false;
    if (rest.front() == '[') {
        const size_t close = rest.find(']');
        in6_addr address{};
        if (close == std::string::npos || ::inet_pton(AF_INET6, rest.substr(1, close - 1).c_str(), &address) != 1) {
            return Refuse(reason, "MsgEndpointIpv6");
        }
        host = rest.substr(0, close + 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return Refuse(reason, "MsgEndpointIpv6");
            }
            hasPort = true;
            port = after.substr(1);
        }
    } else {
        const size_t colon = rest.find(':');
        if (colon != std::string::npos && rest.find(':', colon + 1) != std::string::npos) {
            // More than one colon: an IPv6 address typed without its brackets.
            return Refuse(reason, "MsgEndpointIpv6");
        }
        if (colon != std::string::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            hasPort = true;
        }
        if (host.empty()) {
            return Refuse(reason, "MsgEndpointSansHote");
        }
        if (LooksLikeIpv4(host)) {
            in_addr address{};
            if (::inet_pton(AF_INET, host.c_str(), &address) != 1) {
                return Refuse(reason, "MsgEndpointIpv4", {host});
            }
        } else if (!IsHostName(host)) {
            return Refuse(reason, "MsgEndpointNomHote", {host});
        }
    }
    return !hasPort || CheckPort(port, reason);
}

bool CheckBucketName(const std::string& bucket, std::string& reason) {
    if (bucket.size() < 3 || bucket.size() > 63) {
        return Refuse(reason, "MsgBucketLongueur", {bucket, std::to_string(bucket.size())});
    }
    for (const char c : bucket) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) {
            return Refuse(reason, "MsgBucketCaractere", {Shown(static_cast<unsigned char>(c))});
        }
    }
    const auto edge = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!edge(bucket.front()) || !edge(bucket.back())) {
        return Refuse(reason, "MsgBucketBords");
    }
    if (bucket.find("..") != std::string::npos) {
        return Refuse(reason, "MsgBucketPoints");
    }
    in_addr address{};
    if (::inet_pton(AF_INET, bucket.c_str(), &address) == 1) {
        return Refuse(reason, "MsgBucketAdresseIp");
    }
    for (const char* prefix : {"xn--", "sthree-", "amzn-s3-demo-"}) {
        if (bucket.rfind(prefix, 0) == 0) {
            return Refuse(reason, "MsgBucketReserve", {prefix});
        }
    }
    for (const std::string suffix : {"-s3alias", "--ol-s3", ".mrap", "--x-s3", "--table-s3"}) {
        if (bucket.size() > suffix.size() &&
            bucket.compare(bucket.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return Refuse(reason, "MsgBucketReserve", {suffix});
        }
    }
    return true;
}

} // namespace kestrow
