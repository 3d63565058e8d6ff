/*
 * Plays a drop's upload page from a test. The constructor splits the link into the page's folder
 * and the fragment's t and k values, fetches ticket.json with t as its query, and keeps the
 * ticket's get and put query strings and its sealed flag. Link joins those strings with a
 * per-object signature that Signature looks up in the same ticket text. Send works in a fixed
 * order: seal the file if the drop is sealed, claim space by rewriting the doorbell object, upload
 * each piece, write the padded record, and ring. A failing step ends Send with a short reason.
 */
#include "support/DropPageStandIn.h"

#include "common/Base64.h"
#include "common/FileDigest.h"
#include "common/HttpTransport.h"
#include "pages/ChunkStream.h"
#include "share/DropObjects.h"

#include <openssl/rand.h>
#include <rapidjson/document.h>

namespace kestrow::test {

namespace {

// Decodes %XX escapes, e.g. "a%26b" becomes "a&b". A '%' with fewer than two characters after it
// is copied as it is.
std::string PercentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Only PUT carries a body and a content type. Returns the HTTP status, or 0 with answer left
// untouched when no response came.
long Perform(const std::string& method, const std::string& url, const std::string& body, std::string& answer) {
    THttpRequest request;
    request.Method = method;
    request.Url = url;
    if (method == "PUT") {
        request.Headers = {"Content-Type: application/octet-stream"};
        request.BodyText = body;
    }
    THttpResponse response;
    std::string error;
    if (!HttpPerform(request, response, error)) {
        return 0;
    }
    answer = response.Body;
    return response.Status;
}

// Appends spaces up to length; resize cuts longer text down to length.
std::string Padded(std::string text, size_t length) {
    text.resize(length, ' ');
    return text;
}

std::string Random(size_t size) {
    std::string bytes(size, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size));
    return bytes;
}

// Turns each pair of hex digits into one byte, e.g. "ab01" into 0xAB 0x01; a trailing odd digit is
// dropped.
std::string BytesOfHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

} // namespace

TDropPageStandIn::TDropPageStandIn(const std::string& link) {
    const size_t hash = link.find('#');
    const size_t query = link.find('?');
    // The link needs both a query and a fragment; without them only FError is set and the object
    // sends nothing.
    if (hash == std::string::npos || query == std::string::npos) {
        FError = "no fragment";
        return;
    }
    const std::string page = link.substr(0, query);
    FBase = page.substr(0, page.rfind('/') + 1);
    std::string ticketQuery;
    // Walks the fragment's '&'-separated pairs and ignores unknown ones. The t value is
    // percent-decoded before it becomes ticket.json's query, since raw '&'s in it would split the
    // fragment's pairs.
    for (size_t at = hash + 1; at < link.size();) {
        const size_t end = std::min(link.find('&', at), link.size());
        const std::string pair = link.substr(at, end - at);
        if (pair.rfind("t=", 0) == 0) {
            ticketQuery = PercentDecoded(pair.substr(2));
        } else if (pair.rfind("k=", 0) == 0) {
            FKeyText = pair.substr(2);
        }
        at = end + 1;
    }
    // A failed fetch records the status (0 when no answer came) and leaves FGet, FPut and FSealed
    // at their defaults.
    const long status = Perform("GET", FBase + "ticket.json?" + ticketQuery, "", FTicketJson);
    if (status != 200) {
        FError = "HTTP " + std::to_string(status);
        return;
    }
    rapidjson::Document ticket;
    ticket.Parse(FTicketJson.c_str());
    FGet = ticket["get"].GetString();
    FPut = ticket["put"].GetString();
    FSealed = ticket["sealed"].GetBool();
}

// Parses the stored ticket again on each call. "bell-get" and "bell" map to the doorbell's read
// and write signatures. A leaf starting with 'b' or 'f' maps to that array's entry at the number
// between the first character and the first '-' (or the end), e.g. "b3" to sig.b[3]. Any other
// leaf maps to sig.t[N][M], e.g. "t2-5" to sig.t[2][5].
std::string TDropPageStandIn::Signature(const std::string& leaf) const {
    rapidjson::Document ticket;
    ticket.Parse(FTicketJson.c_str());
    const rapidjson::Value& sig = ticket["sig"];
    if (leaf == "bell-get") {
        return sig["bellGet"].GetString();
    }
    if (leaf == "bell") {
        return sig["bellPut"].GetString();
    }
    const std::string number = leaf.substr(1, leaf.find('-') - 1);
    const unsigned index = static_cast<unsigned>(std::stoul(number));
    if (leaf[0] == 'b') {
        return sig["b"][index].GetString();
    }
    if (leaf[0] == 'f') {
        return sig["f"][index].GetString();
    }
    return sig["t"][index][static_cast<unsigned>(std::stoul(leaf.substr(leaf.find('-') + 1)))].GetString();
}

std::string TDropPageStandIn::Link(const std::string& leaf, bool put) const {
    // A read appends "-get", so the bell's read signature is chosen. The query part is the
    // ticket's get or put string.
    const std::string signature = Signature(put ? leaf : leaf + "-get");
    return FBase + leaf + "?" + (put ? FPut : FGet) + "&X-Amz-Signature=" + signature;
}

long TDropPageStandIn::PutThroughLink(const std::string& leaf, const std::string& bytes) {
    std::string answer;
    return Perform("PUT", Link(leaf, true), bytes, answer);
}

std::string TDropPageStandIn::Send(const std::string& name, const std::string& bytes, const TSendOptions& options) {
    // The stream: the file, or its sealed form under a key of its own.
    std::string stream;
    std::string salt;
    // Each file in a sealed drop gets a new 16-byte salt. The file key is derived from the drop
    // key in k, that salt and DropFileKeyLabel, and the sealer appends its output to stream, which
    // is what the pieces carry.
    if (FSealed) {
        salt = Random(16);
        const std::optional<TSecret> dropKey = ParsePageKeyText(FKeyText);
        if (!dropKey) {
            return "no key";
        }
        TStreamSealer sealer(DerivePageKey(*dropKey, salt, DropFileKeyLabel), name,
                             [&](std::string_view chunk) { stream.append(chunk); });
        sealer.Add(bytes);
        sealer.Finish();
    } else {
        stream = bytes;
    }
    // The claim: read, write, read back.
    std::string bellText;
    const long read = Perform("GET", Link("bell", false), "", bellText);
    // A missing doorbell means the drop no longer takes files.
    if (read == 404) {
        return "stopped";
    }
    if (read != 200) {
        return "HTTP " + std::to_string(read);
    }
    TDropBell bell;
    if (!ParseDropBell(bellText, bell)) {
        return "damaged bell";
    }
    // The claim adds the blocks the stream needs, one file and the plain byte count to what the
    // bell held, and marks itself with the new file count.
    const uint64_t blocks = DropBlocksFor(stream.size());
    TDropBell claimed = bell;
    claimed.Blocks += blocks;
    claimed.Files += 1;
    claimed.Bytes += bytes.size();
    claimed.Word = "claim" + std::to_string(claimed.Files);
    if (long status = PutThroughLink("bell", DropBellText(claimed)); status != 200) {
        return "HTTP " + std::to_string(status);
    }
    // The slot is the file count read before the claim, and the pieces start at the bell's old
    // block count.
    FLastSlot = static_cast<int>(bell.Files);
    std::string digests;
    uint64_t at = 0;
    for (const TDropPiece& piece : DropFilePieces(bell.Blocks, FLastSlot, stream.size())) {
        // Pieces past the stream's end are sent as zeros, and the last partial piece is
        // zero-padded to its full length.
        std::string body = at < stream.size() ? stream.substr(at, piece.Length) : std::string();
        body.resize(piece.Length, '\0');
        at += piece.Length;
        // Collects the raw SHA-256 of each piece. The plain record's sha256 is the digest of this
        // concatenation, not of the file.
        digests += BytesOfHex(Sha256Hex(body));
        if (long status = PutThroughLink(piece.Leaf, body); status != 200) {
            return "HTTP " + std::to_string(status);
        }
    }
    if (!options.WriteRecord) {
        return std::string();
    }
    std::string record = options.RecordText;
    if (record.empty() && FSealed) {
        // A sealed record holds only the first block, the sealed length and the salt; the file's
        // name went to the sealer instead.
        record = "{\"v\":1,\"first\":" + std::to_string(bell.Blocks) + ",\"sealed\":" + std::to_string(stream.size()) +
                 ",\"salt\":\"" + EncodeBase64(salt) + "\"}";
    } else if (record.empty()) {
        // Escapes only '"' and '\' so the name fits in the JSON string.
        std::string escaped;
        for (char c : name) {
            escaped += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
        }
        record = "{\"v\":1,\"first\":" + std::to_string(bell.Blocks) + ",\"name\":\"" + escaped +
                 "\",\"size\":" + std::to_string(bytes.size()) + ",\"sha256\":\"" + Sha256Hex(digests) + "\"}";
    }
    // The record goes to the slot's own object, padded with spaces to DropRecordBytes.
    if (long status = PutThroughLink(DropRecordLeaf(FLastSlot), Padded(record, DropRecordBytes)); status != 200) {
        return "HTTP " + std::to_string(status);
    }
    // Ringing rewrites the bell with the same counts and changes only the word, to rang<N>.
    if (options.Ring) {
        claimed.Word = "rang" + std::to_string(claimed.Files);
        if (long status = PutThroughLink("bell", DropBellText(claimed)); status != 200) {
            return "HTTP " + std::to_string(status);
        }
    }
    return std::string();
}

} // namespace kestrow::test
