#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrow {

// Watches the bytes of one request as they flow, on the thread that performs
// it: a download is hashed while it lands, progress is counted, and the
// request is abandoned within a second once Cancelled() says so.
class THttpObserver {
public:
    virtual ~THttpObserver() = default;
    // Bytes of the request body, as they are handed to the connection.
    virtual void OnSent(const char* data, size_t size);
    // How much of the request body the server has taken so far: sent, and
    // acknowledged by the other end of the connection (bytes still in this
    // computer's send queue do not count). Told from time to time while the
    // body goes, counted afresh by each attempt.
    virtual void OnAcknowledged(int64_t bytes);
    // The length of a successful response body, when the answer declares it.
    virtual void OnResponseLength(int64_t length);
    // Where in the whole object the next body bytes belong: 0 for a full
    // answer, the start of the range for a partial one. Told by the layer
    // that stores the body, before each attempt's first byte.
    virtual void OnBodyOffset(int64_t offset);
    // Bytes of a successful (2xx) response body, as they arrive.
    virtual void OnReceived(const char* data, size_t size);
    // Polled about once a second and after every piece of body.
    virtual bool Cancelled();
};

// A handle kept from one request to the next on one thread (the parts that
// one worker of an upload sends). The connections themselves live in the
// process's pool, which every request draws from: a request never opens a
// TCP connection, and a TLS one with its handshake, while one to the same
// host waits there. Used by one thread at a time.
class THttpSession {
public:
    THttpSession();
    ~THttpSession();
    THttpSession(const THttpSession&) = delete;
    THttpSession& operator=(const THttpSession&) = delete;

    struct TState;
    TState& State() { return *FState; }

private:
    std::unique_ptr<TState> FState;
};

// One HTTP request over libcurl: the single transport of the program (S3,
// update, news and usage event).
struct THttpRequest {
    std::string Method = "GET"; // GET, PUT, POST, DELETE, HEAD
    std::string Url;
    std::vector<std::string> Headers; // "Name: value"

    // Request body: either in memory or pulled from a reader (a file, say).
    std::string BodyText;
    std::function<size_t(char* buffer, size_t size)> BodyReader; // returns 0 at the end
    int64_t BodySize = -1;                                       // with BodyReader: bytes it gives

    // Response body: to the writer when set (return false to abort), else to
    // THttpResponse::Body. The body of an answer outside 2xx always goes to
    // THttpResponse::Body (its first 64 KiB), never to the writer or observer.
    std::function<bool(const char* data, size_t size)> BodyWriter;
    // A response body larger than this is refused, from its Content-Length
    // before any byte is read, and again as bytes arrive. -1: no limit.
    int64_t MaxResponseBytes = -1;
    THttpObserver* Observer = nullptr;

    // The request body's buffer: large for one body going fast, small where
    // several go at once (the parts of one upload).
    long UploadBufferBytes = 2 << 20;
    long ConnectTimeoutMs = 10000;
    long TotalTimeoutMs = 0;      // 0: no overall limit
    bool AbortWhenStalled = true; // below 1 KB/s for 30 s
    bool FollowRedirects = false;
    bool HttpsOnly = false; // refuse http:// and redirects to anything but https
    std::string CaFile;     // a trusted certificate authority file instead of the system's (tests)
    // A handle to keep for the next request of the same thread, or none.
    THttpSession* Session = nullptr;
    // Bytes per second the body may go up or come down at, 0 for no limit:
    // a transfer's share of the user's limit, when it has several requests
    // going at once.
    int64_t MaxSendBytesPerSecond = 0;
    int64_t MaxReceiveBytesPerSecond = 0;
};

// Why a request got no answer, for the user's words: the transport's own
// message names the cause in the library's terms.
enum class THttpFailure {
    hfNone,
    hfResolve,   // the host name is not known
    hfConnect,   // nothing accepts the connection (refused, unreachable)
    hfTimeout,   // no answer, or too slow, within the limits
    hfPlainHttp, // an https request answered by a server that speaks plain HTTP
    hfTls,       // the secure connection failed (certificate, protocol)
    hfCutOff,    // the connection broke in the middle of the exchange
    hfProxy,     // the proxy of the environment did not open the way (its name unknown, or CONNECT refused)
    hfOther,
};

struct THttpResponse {
    long Status = 0;
    std::string StatusText; // the reason phrase, or the standard one when none came (HTTP/2)
    std::string Body;
    std::map<std::string, std::string> Headers;  // of the final answer; names in lower case
    bool TooLarge = false;                       // refused for MaxResponseBytes
    bool Cancelled = false;                      // abandoned because the observer said so
    bool Transient = false;                      // cut off or timed out: trying again may work
    THttpFailure Failure = THttpFailure::hfNone; // when no answer was had
    std::string Proxy;                           // hfProxy: the proxy, as its address or as curl names it
    long ProxyStatus = 0;                        // hfProxy: its answer to CONNECT, when it gave one

    // The header's value, or empty text.
    std::string Header(const std::string& lowerCaseName) const;
};

// Performs the request. Returns false with the transport's message when no
// answer was had (name resolution, connection, TLS, time-out, aborted body,
// a body over the limit, a cancel); otherwise true, whatever the status.
[[nodiscard]] bool HttpPerform(const THttpRequest& request, THttpResponse& response, std::string& error);

// How many connections this process has opened so far: what a kept
// connection spares shows here.
int64_t HttpConnectionsOpened();

// The shortest wait this process saw between a small request's last byte and
// its answer's first: a round trip to the server (and its time to answer),
// 0 before any.
std::chrono::microseconds HttpRoundTrip();

// The standard reason phrase of a status code, or empty text.
std::string StandardReasonPhrase(long status);

// Percent-encodes every byte except the unreserved ones (A-Z a-z 0-9 - _ . ~),
// and "/" too when keepSlash is true.
std::string PercentEncode(const std::string& text, bool keepSlash);

} // namespace kestrow
