#include "common/HttpTransport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <linux/sockios.h>
#include <memory>
#include <mutex>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrow {

void THttpObserver::OnSent(const char*, size_t) {}
void THttpObserver::OnAcknowledged(int64_t) {}
void THttpObserver::OnResponseLength(int64_t) {}
void THttpObserver::OnBodyOffset(int64_t) {}
void THttpObserver::OnReceived(const char*, size_t) {}
bool THttpObserver::Cancelled() {
    return false;
}

std::string THttpResponse::Header(const std::string& lowerCaseName) const {
    const auto it = Headers.find(lowerCaseName);
    return it == Headers.end() ? std::string() : it->second;
}

namespace {

void GlobalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Every socket the transport opened and has not closed yet, whichever
// request opened it: a connection of the pool may be opened by one request
// and carry the next ones, so a request finds its own by its local address
// once connected, to read the socket's send queue while its body goes.
class TOpenSockets {
public:
    void Add(curl_socket_t fd) {
        std::lock_guard lock(FMutex);
        FSockets.push_back(fd);
        ++FOpened;
    }
    void Remove(curl_socket_t fd) {
        std::lock_guard lock(FMutex);
        FSockets.erase(std::remove(FSockets.begin(), FSockets.end(), fd), FSockets.end());
    }
    // The socket bound to this local address, or CURL_SOCKET_BAD.
    curl_socket_t Find(const char* localIp, int localPort) {
        std::lock_guard lock(FMutex);
        for (const curl_socket_t fd : FSockets) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                continue;
            }
            char ip[INET6_ADDRSTRLEN] = {};
            int port = 0;
            if (address.ss_family == AF_INET) {
                const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
                ::inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof ip);
                port = ntohs(v4->sin_port);
            } else if (address.ss_family == AF_INET6) {
                const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
                ::inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof ip);
                port = ntohs(v6->sin6_port);
            }
            if (port == localPort && localIp && std::strcmp(ip, localIp) == 0) {
                return fd;
            }
        }
        return CURL_SOCKET_BAD;
    }
    int64_t Opened() {
        std::lock_guard lock(FMutex);
        return FOpened;
    }

private:
    std::mutex FMutex;
    std::vector<curl_socket_t> FSockets;
    int64_t FOpened = 0;
};

// One object for each process: a process forked from this one (the tests'
// crash points run their steps so) starts afresh, and never touches what
// belongs to its parent: a connection of the parent's that carried a request
// of the child would mix the two's bytes on one socket, and a lock held by
// one of the parent's threads at the fork would never be released. What the
// parent's object holds is left as it is, never freed: it is the parent's.
template <typename T> T& OwnedByThisProcess() {
    struct TOwned {
        pid_t Pid;
        T Object;
    };
    static std::atomic<TOwned*> owned{nullptr};
    const pid_t self = ::getpid();
    TOwned* current = owned.load();
    while (!current || current->Pid != self) {
        auto* fresh = new TOwned{self, {}};
        if (owned.compare_exchange_strong(current, fresh)) {
            return fresh->Object;
        }
        delete fresh;
    }
    return current->Object;
}

TOpenSockets& OpenSockets() {
    return OwnedByThisProcess<TOpenSockets>(); // never freed: connections outlive every request
}

// The process's connections, DNS answers and TLS sessions, shared by every
// request: one pool for each trust (the requests of one certificate
// authority file), so that no connection checked against one authority
// carries a request that trusts another.
class TConnectionPool {
public:
    CURLSH* For(const std::string& trust) {
        std::lock_guard lock(FMutex);
        for (const auto& share : FShares) {
            if (share->Trust == trust) {
                return share->Handle;
            }
        }
        auto share = std::make_unique<TShare>();
        share->Trust = trust;
        share->Handle = curl_share_init();
        if (!share->Handle) {
            return nullptr;
        }
        curl_share_setopt(share->Handle, CURLSHOPT_LOCKFUNC, Lock);
        curl_share_setopt(share->Handle, CURLSHOPT_UNLOCKFUNC, Unlock);
        curl_share_setopt(share->Handle, CURLSHOPT_USERDATA, share.get());
        curl_share_setopt(share->Handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share->Handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share->Handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        FShares.push_back(std::move(share));
        return FShares.back()->Handle;
    }

private:
    struct TShare {
        std::string Trust;
        CURLSH* Handle = nullptr;
        std::array<std::mutex, CURL_LOCK_DATA_LAST> Locks;
    };
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<TShare*>(user)->Locks[static_cast<size_t>(data)].lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<TShare*>(user)->Locks[static_cast<size_t>(data)].unlock();
    }
    std::mutex FMutex;
    std::vector<std::unique_ptr<TShare>> FShares;
};

TConnectionPool& ConnectionPool() {
    return OwnedByThisProcess<TConnectionPool>(); // never freed: requests may run while the process ends
}

// What a request trusts: its authorities' file as it stands now, so that a
// file changed since is trusted afresh, on connections of its own.
std::string TrustOf(const std::string& caFile) {
    struct stat info {};
    if (caFile.empty() || ::stat(caFile.c_str(), &info) != 0) {
        return caFile;
    }
    return caFile + "\n" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
           std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec);
}

// Connections the pool keeps open while they wait: the parts of an upload
// going at once and the requests between them, with room to spare.
constexpr long KeptConnections = 16;

struct TTransfer {
    const THttpRequest* Request = nullptr;
    curl_socket_t Socket = CURL_SOCKET_BAD; // of the connection the request goes on, once connected
    THttpResponse* Response = nullptr;
    size_t BodyOffset = 0;
    int64_t Received = 0;
    bool WriterAborted = false;
};

// The most of an error answer's body that is kept: an S3 error document.
constexpr size_t ErrorBodyBytes = 64 << 10;

bool IsSuccess(long status) {
    return status >= 200 && status <= 299;
}

bool ObserverCancelled(const TTransfer* t) {
    return t->Request->Observer && t->Request->Observer->Cancelled();
}

std::string Trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) {
        ++start;
    }
    return text.substr(start);
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    const size_t n = size * count;
    const std::string line = Trimmed(std::string(data, n));
    // Every status line (after a redirect or a 100 Continue) starts afresh.
    if (line.rfind("HTTP/", 0) == 0) {
        size_t sp1 = line.find(' ');
        size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
        t->Response->StatusText = sp2 == std::string::npos ? std::string() : line.substr(sp2 + 1);
        // Known before the body, for writers that store it by status.
        t->Response->Status = sp1 == std::string::npos ? 0 : std::strtol(line.c_str() + sp1 + 1, nullptr, 10);
        t->Response->Headers.clear();
        return n;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
        return n;
    }
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string value = Trimmed(line.substr(colon + 1));
    t->Response->Headers[name] = value;
    if (name == "content-length" && t->Request->Method != "HEAD") {
        char* end = nullptr;
        const long long length = std::strtoll(value.c_str(), &end, 10);
        // A body known to be too large is refused before its first byte.
        if (end != value.c_str() && t->Request->MaxResponseBytes >= 0 && length > t->Request->MaxResponseBytes) {
            t->Response->TooLarge = true;
            return 0;
        }
        if (end != value.c_str() && t->Request->Observer && t->Request->Method == "GET" &&
            IsSuccess(t->Response->Status)) {
            t->Request->Observer->OnResponseLength(length);
        }
    }
    return n;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    const size_t n = size * count;
    t->Received += static_cast<int64_t>(n);
    if (t->Request->MaxResponseBytes >= 0 && t->Received > t->Request->MaxResponseBytes) {
        t->Response->TooLarge = true;
        return 0;
    }
    if (ObserverCancelled(t)) {
        t->Response->Cancelled = true;
        return 0;
    }
    // An error answer's body explains the error; it is never the resource's
    // bytes, so it reaches neither the writer nor the observer.
    if (!IsSuccess(t->Response->Status)) {
        const size_t room = ErrorBodyBytes - std::min(ErrorBodyBytes, t->Response->Body.size());
        t->Response->Body.append(data, std::min(room, n));
        return n;
    }
    // The writer first: it may tell the observer where these bytes belong.
    if (t->Request->BodyWriter) {
        if (!t->Request->BodyWriter(data, n)) {
            t->WriterAborted = true;
            return 0;
        }
    } else {
        t->Response->Body.append(data, n);
    }
    if (t->Request->Observer) {
        t->Request->Observer->OnReceived(data, n);
    }
    return n;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    if (ObserverCancelled(t)) {
        t->Response->Cancelled = true;
        return CURL_READFUNC_ABORT;
    }
    const size_t room = size * count;
    size_t n;
    if (t->Request->BodyReader) {
        n = t->Request->BodyReader(buffer, room);
    } else {
        const std::string& body = t->Request->BodyText;
        n = std::min(room, body.size() - t->BodyOffset);
        std::copy_n(body.data() + t->BodyOffset, n, buffer);
        t->BodyOffset += n;
    }
    if (t->Request->Observer && n > 0) {
        t->Request->Observer->OnSent(buffer, n);
    }
    return n;
}

// The sockets of every connection are opened and closed here, so that a
// request can read its connection's send queue while the body goes.
curl_socket_t OnOpenSocket(void*, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd >= 0) {
        OpenSockets().Add(fd);
    }
    return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

int OnCloseSocket(void*, curl_socket_t fd) {
    OpenSockets().Remove(fd);
    return ::close(fd);
}

// Told once the request's connection, new or kept, is ready.
int OnPrerequest(void* user, char*, char* localIp, int, int localPort) {
    static_cast<TTransfer*>(user)->Socket = OpenSockets().Find(localIp, localPort);
    return CURL_PREREQFUNC_OK;
}

// Bytes written to the request's connection that the other end has not
// acknowledged yet (Linux: what waits in the send queue).
curl_off_t UnacknowledgedBytes(const TTransfer* t) {
    int queued = 0;
    if (t->Socket != CURL_SOCKET_BAD && ::ioctl(t->Socket, SIOCOUTQ, &queued) == 0) {
        return queued;
    }
    return 0;
}

// Called by curl as the bytes move and about once a second even while
// nothing moves, so a cancel is seen within a second whatever the connection
// does.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* t = static_cast<TTransfer*>(user);
    if (ObserverCancelled(t)) {
        t->Response->Cancelled = true;
        return 1;
    }
    if (uploaded > 0) {
        t->Request->Observer->OnAcknowledged(std::max<curl_off_t>(0, uploaded - UnacknowledgedBytes(t)));
    }
    return 0;
}

THttpFailure FailureOf(CURLcode rc, const char* message) {
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return THttpFailure::hfResolve;
    case CURLE_COULDNT_CONNECT:
        return THttpFailure::hfConnect;
    case CURLE_OPERATION_TIMEDOUT:
        return THttpFailure::hfTimeout;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return THttpFailure::hfCutOff;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        // OpenSSL's words when the first bytes of the answer are no TLS
        // record: a plain HTTP server answered the TLS hello.
        return std::string(message).find("wrong version number") != std::string::npos ? THttpFailure::hfPlainHttp
                                                                                      : THttpFailure::hfTls;
    default:
        return THttpFailure::hfOther;
    }
}

// A failure of the proxy that the environment names (https_proxy and the
// like), told as the proxy's rather than the endpoint's: its name not found,
// or its answer to CONNECT other than a success.
void ClassifyProxyFailure(CURL* c, CURLcode rc, const std::string& message, THttpResponse& response) {
    long connectCode = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (rc == CURLE_COULDNT_RESOLVE_PROXY) {
        response.Failure = THttpFailure::hfProxy;
        const size_t named = message.rfind(": ");
        response.Proxy = named == std::string::npos ? message : message.substr(named + 2);
    } else if (connectCode >= 300) {
        response.Failure = THttpFailure::hfProxy;
        response.ProxyStatus = connectCode;
        char* ip = nullptr;
        long port = 0;
        curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip);
        curl_easy_getinfo(c, CURLINFO_PRIMARY_PORT, &port);
        if (ip && *ip) {
            const std::string address = std::strchr(ip, ':') ? "[" + std::string(ip) + "]" : std::string(ip);
            response.Proxy = address + ":" + std::to_string(port);
        }
    }
}

// The certificate authorities that HTTPS requests trust, read once and
// shared by every request's TLS context: OpenSSL 3 takes tens of
// milliseconds of CPU to read the system's bundle, which each request (each
// part of an upload) paid again. A bundle that changes is read again.
class TTrustStores {
public:
    // A store of the bundle and the authorities' folder, with a reference for
    // the caller, or null when the bundle cannot be read (curl then reads it
    // itself, and says what is wrong).
    X509_STORE* Get(const std::string& file, const std::string& folder) {
        struct stat info {};
        if (file.empty() || ::stat(file.c_str(), &info) != 0) {
            return nullptr;
        }
        std::lock_guard lock(FMutex);
        TStore* found = nullptr;
        for (TStore& store : FStores) {
            if (store.File == file && store.Folder == folder) {
                found = &store;
            }
        }
        const bool changed =
            found && (found->Device != info.st_dev || found->Inode != info.st_ino || found->Size != info.st_size ||
                      found->ModifiedSec != info.st_mtim.tv_sec || found->ModifiedNsec != info.st_mtim.tv_nsec);
        if (!found || changed) {
            X509_STORE* store = X509_STORE_new();
            if (!store || X509_STORE_load_file(store, file.c_str()) != 1 ||
                (!folder.empty() && X509_STORE_load_path(store, folder.c_str()) != 1)) {
                X509_STORE_free(store);
                return nullptr;
            }
            // As curl sets them on the store it makes.
            X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
            if (!found) {
                FStores.push_back(TStore{file, folder});
                found = &FStores.back();
            }
            X509_STORE_free(found->Store);
            found->Store = store;
            found->Device = info.st_dev;
            found->Inode = info.st_ino;
            found->Size = info.st_size;
            found->ModifiedSec = info.st_mtim.tv_sec;
            found->ModifiedNsec = info.st_mtim.tv_nsec;
        }
        X509_STORE_up_ref(found->Store);
        return found->Store;
    }

private:
    struct TStore {
        std::string File;
        std::string Folder;
        X509_STORE* Store = nullptr;
        dev_t Device = 0;
        ino_t Inode = 0;
        off_t Size = 0;
        time_t ModifiedSec = 0;
        long ModifiedNsec = 0;
    };
    std::mutex FMutex;
    std::vector<TStore> FStores;
};

TTrustStores& TrustStores() {
    static TTrustStores* stores = new TTrustStores(); // never freed: requests may run while the process ends
    return *stores;
}

// curl's TLS context, told to trust the shared store.
CURLcode OnSslContext(CURL*, void* context, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

struct TStoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

struct TCurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TSlistDeleter {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

} // namespace

// The session's handle, kept between the requests of one thread.
struct THttpSession::TState {
    std::unique_ptr<CURL, TCurlDeleter> Handle;
};

THttpSession::THttpSession() : FState(std::make_unique<TState>()) {}

THttpSession::~THttpSession() = default;

int64_t HttpConnectionsOpened() {
    return OpenSockets().Opened();
}

namespace {

// The shortest round trip seen, in microseconds; 0 before any.
std::atomic<int64_t>& ShortestRoundTrip() {
    static std::atomic<int64_t> shortest{0};
    return shortest;
}

// A request that sent little and got its answer: its wait for the first
// byte of the answer is a round trip, and the server's time.
void NoteRoundTrip(CURL* c, curl_off_t bodySize) {
    curl_off_t sent = 0;
    curl_off_t first = 0;
    if (bodySize > (64 << 10) || curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &sent) != CURLE_OK ||
        curl_easy_getinfo(c, CURLINFO_STARTTRANSFER_TIME_T, &first) != CURLE_OK || first <= sent) {
        return;
    }
    const int64_t wait = first - sent;
    int64_t shortest = ShortestRoundTrip().load();
    while ((shortest == 0 || wait < shortest) && !ShortestRoundTrip().compare_exchange_weak(shortest, wait)) {
    }
}

} // namespace

std::chrono::microseconds HttpRoundTrip() {
    return std::chrono::microseconds(ShortestRoundTrip().load());
}

bool HttpPerform(const THttpRequest& request, THttpResponse& response, std::string& error) {
    GlobalInitOnce();
    response = THttpResponse();
    error.clear();

    TTransfer transfer;
    transfer.Request = &request;
    transfer.Response = &response;
    std::unique_ptr<CURL, TCurlDeleter> ownHandle;
    THttpSession::TState* session = request.Session ? &request.Session->State() : nullptr;
    if (session && !session->Handle) {
        session->Handle.reset(curl_easy_init());
    } else if (session) {
        curl_easy_reset(session->Handle.get());
    } else {
        ownHandle.reset(curl_easy_init());
    }
    CURL* c = session ? session->Handle.get() : ownHandle.get();
    if (!c) {
        error = "Cannot start an HTTP request";
        return false;
    }

    std::unique_ptr<curl_slist, TSlistDeleter> headers;
    for (const std::string& h : request.Headers) {
        headers.reset(curl_slist_append(headers.release(), h.c_str()));
    }
    // No "Expect: 100-continue" round trip before a body.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));

    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_URL, request.Url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    // A limited download reads in small pieces: curl's limit paces the
    // reads, and a large buffer lets it take a second's worth at once.
    curl_easy_setopt(
        c, CURLOPT_BUFFERSIZE,
        request.MaxReceiveBytesPerSecond > 0
            ? static_cast<long>(std::clamp<int64_t>(request.MaxReceiveBytesPerSecond / 64, 16 << 10, 512 << 10))
            : 512L * 1024L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.ConnectTimeoutMs);
    if (request.TotalTimeoutMs > 0) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.TotalTimeoutMs);
    }
    if (request.AbortWhenStalled) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
    }
    if (request.Observer) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    }
    if (CURLSH* pool = ConnectionPool().For(TrustOf(request.CaFile))) {
        curl_easy_setopt(c, CURLOPT_SHARE, pool);
    }
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, KeptConnections);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, OnPrerequest);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &transfer);
    if (request.MaxSendBytesPerSecond > 0) {
        curl_easy_setopt(c, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(request.MaxSendBytesPerSecond));
    }
    if (request.MaxReceiveBytesPerSecond > 0) {
        curl_easy_setopt(c, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(request.MaxReceiveBytesPerSecond));
    }
    if (request.HttpsOnly) {
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    } else {
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    if (request.FollowRedirects) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    }
    if (!request.CaFile.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, request.CaFile.c_str());
    }
    // The authorities curl would read (its own bundle and folder, or the
    // request's file) come from the shared store instead.
    char* bundle = nullptr;
    char* folder = nullptr;
    (void)curl_easy_getinfo(c, CURLINFO_CAINFO, &bundle);
    (void)curl_easy_getinfo(c, CURLINFO_CAPATH, &folder);
    std::unique_ptr<X509_STORE, TStoreDeleter> store(
        request.Url.rfind("https://", 0) == 0
            ? TrustStores().Get(request.CaFile.empty() ? (bundle ? bundle : "") : request.CaFile, folder ? folder : "")
            : nullptr);
    if (store && curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, OnSslContext) == CURLE_OK) {
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, store.get());
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }

    const bool hasBody =
        request.BodyReader || !request.BodyText.empty() || request.Method == "PUT" || request.Method == "POST";
    const curl_off_t bodySize = request.BodyReader ? static_cast<curl_off_t>(request.BodySize)
                                                   : static_cast<curl_off_t>(request.BodyText.size());
    if (request.Method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.Method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.Method == "PUT") {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
        curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, bodySize);
        curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, request.UploadBufferBytes);
    } else if (request.Method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
        curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
        (void)hasBody;
    }

    const CURLcode rc = curl_easy_perform(c);
    if (session) {
        // The handle outlives this request: nothing of it may point here.
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, nullptr);
        curl_easy_setopt(c, CURLOPT_PREREQDATA, nullptr);
    }
    if (rc != CURLE_OK) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
        if (response.Cancelled) {
            error = "Cancelled";
        } else if (response.TooLarge) {
            error = "The answer is larger than " + std::to_string(request.MaxResponseBytes) + " bytes";
        } else if (transfer.WriterAborted) {
            error = "The answer could not be written";
        } else {
            error = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(rc));
            response.Failure = FailureOf(rc, error.c_str());
            ClassifyProxyFailure(c, rc, error, response);
            // CURLE_SEND_FAIL_REWIND: a kept connection that the server had
            // closed, found only once the body had started; a new attempt
            // sends the body from its start.
            response.Transient = rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR || rc == CURLE_GOT_NOTHING ||
                                 rc == CURLE_PARTIAL_FILE || rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_HTTP2 ||
                                 rc == CURLE_HTTP2_STREAM || rc == CURLE_SEND_FAIL_REWIND;
        }
        return false;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
    if (response.StatusText.empty()) {
        response.StatusText = StandardReasonPhrase(response.Status);
    }
    NoteRoundTrip(c, bodySize);
    return true;
}

std::string StandardReasonPhrase(long status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 425:
        return "Too Early";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 507:
        return "Insufficient Storage";
    case 511:
        return "Network Authentication Required";
    default:
        return std::string();
    }
}

std::string PercentEncode(const std::string& text, bool keepSlash) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace kestrow
