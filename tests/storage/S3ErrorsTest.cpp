/*
 * Checks the words a user reads for each storage failure, in English and in French, and how a
 * server's error document or a refusing proxy becomes that text. S3ErrorWords empties the bucket,
 * clears injected server faults and sets English before each test. It clears faults and sets
 * English again after each test, so nothing one test sets reaches the next on the same server. The
 * table test runs each case's Provoke once per language, clearing faults between runs. The
 * S3ErrorText tests build an answer by hand or meet a local proxy that always answers 502.
 */
#include "storage/S3Errors.h"
#include "common/FileDigest.h"
#include "i18n/Translations.h"
#include "storage/Addressing.h"
#include "storage/AwsSigV4.h"
#include "storage/MultipartUpload.h"
#include "storage/StorageClient.h"
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kestrow;
using namespace std::chrono;

namespace {

// Each test runs against s3rver and against the RADOS Gateway.
class S3ErrorWords : public test::TOnEachServer, public ::testing::Test {
protected:
    // Faults are cleared before the test as well as after it, so the test starts with no injected
    // faults whatever ran earlier on this server.
    void SetUp() override {
        test::EmptyTestBucket();
        test::ClearServerFaults();
        SetCurrentLanguage(TLanguage::lgEnglish);
    }
    // English is set back because the table test ends its last case with French as the current
    // language.
    void TearDown() override {
        test::ClearServerFaults();
        SetCurrentLanguage(TLanguage::lgEnglish);
    }

    // FSandbox gives local files a root of their own. FConfig holds the settings for the test
    // server's bucket; cases copy it before changing a field, so other cases keep the working
    // settings.
    test::TSandbox FSandbox;
    TStorageConfig FConfig = test::TestS3Config();
};

// One way to meet a failure, the servers that give it, and what the user
// reads: the whole text, or its start when the transport's own message (its
// wording varies with the library's version) ends it in parentheses.
struct TErrorCase {
    const char* What;
    // OnS3rver and OnGateway say on which server the case runs; a case whose flag is false for the
    // current server is skipped.
    bool OnS3rver;
    bool OnGateway;
    // Provoke makes the failure happen and returns the error text. It is called once per language
    // after faults were cleared, so it must set up everything it needs each time.
    std::function<std::string()> Provoke;
    std::string English;
    std::string French;
    // When false, the expected text is only a prefix, and the error must also end with ")."
    // closing the transport's message.
    bool WholeText = true;
};

// Tries to store a one-byte object and returns the error text. A put that succeeds is recorded as
// a test failure and gives an empty string.
std::string PutError(const TStorageConfig& config) {
    std::string error;
    EXPECT_FALSE(StoragePutText(config, "words.txt", "x", error));
    return error;
}

} // namespace

// Each test of S3ErrorWords runs once for each server in test::EachServer, named by
// test::ServerName.
INSTANTIATE_TEST_SUITE_P(Servers, S3ErrorWords, test::EachServer, test::ServerName);

TEST_P(S3ErrorWords, EachFailureAUserMeetsIsSaidInWordsInEnglishAndFrench) {
    // bucket and port enter the expected words of cases that name the virtual host or the
    // endpoint. closedPort is taken once, so both languages expect the same number.
    const std::string bucket = FConfig.S3Bucket;
    const std::string port = std::to_string(test::TestS3Port());
    const int closedPort = test::ClosedLoopbackPort();
    const std::vector<TErrorCase> cases{
        // s3rver takes any secret for its key.
        {"a wrong secret", false, true,
         [&] {
             TStorageConfig config = FConfig;
             config.S3SecretKey = "not-the-secret";
             return PutError(config);
         },
         "HTTP 403: Forbidden. The secret access key is wrong: type it again in the settings (SignatureDoesNotMatch).",
         "HTTP 403: Forbidden. La clé secrète est fausse : saisissez-la de nouveau dans les réglages "
         "(SignatureDoesNotMatch)."},
        {"an unknown key", true, true,
         [&] {
             TStorageConfig config = FConfig;
             config.S3AccessKey = "NOBODY";
             return PutError(config);
         },
         "HTTP 403: Forbidden. The access key ID NOBODY is unknown to this server: check it in the settings "
         "(InvalidAccessKeyId).",
         "HTTP 403: Forbidden. L'identifiant de clé NOBODY est inconnu de ce serveur : vérifiez-le dans les réglages "
         "(InvalidAccessKeyId)."},
        {"a missing bucket", true, true,
         [&] {
             std::string text;
             std::string error;
             // StorageReadText tells a missing object (trMissing) apart from a failure. A missing
             // bucket must come back as trFailed, with words naming the bucket rather than
             // reporting an absent object.
             EXPECT_EQ(StorageReadText(test::TestS3Config("no-such-bucket-here"), "devices.json", text, error),
                       TTextReadOutcome::trFailed);
             return error;
         },
         "HTTP 404: Not Found. The bucket no-such-bucket-here does not exist at this endpoint: check its name, or the "
         "addressing in the settings (NoSuchBucket).",
         "HTTP 404: Not Found. Le bucket no-such-bucket-here n'existe pas sur cet endpoint : vérifiez son nom, ou "
         "l'adressage dans les réglages (NoSuchBucket)."},
        {"a key without rights in the bucket", false, true,
         [&] {
             TStorageConfig config = FConfig;
             // The case uses the keys from test::RgwOutsiderKeys, which the expected AccessDenied
             // shows hold no rights in the test bucket. The case runs only on the gateway.
             std::tie(config.S3AccessKey, config.S3SecretKey) = test::RgwOutsiderKeys();
             return PutError(config);
         },
         "HTTP 403: Forbidden. This key may not read, write or delete in the bucket " + bucket +
             ": give it these rights at your provider (AccessDenied).",
         "HTTP 403: Forbidden. Cette clé n'a pas le droit de lire, d'écrire ou de supprimer dans le bucket " + bucket +
             " : donnez-lui ces droits chez votre fournisseur (AccessDenied)."},
        {"a clock two hours behind", true, true,
         [&] {
             // Signed as the client signs, at a time two hours before the server's.
             const TS3Address address = S3AddressIn(FConfig, false);
             // The request is built and signed by hand because the signing time must lie in the
             // past, which the client's own requests never do.
             TSigV4Request toSign;
             toSign.Method = "GET";
             toSign.CanonicalUri = "/";
             toSign.Query = {{"max-keys", "1"}};
             toSign.PayloadHash = Sha256Hex("");
             // Flooring to whole seconds makes the x-amz-date header and the signature use the
             // same instant. Taking two hours off makes the server see a skew of 120 minutes, the
             // number the words must show.
             const TUtcTime signedAt = floor<seconds>(UtcNow()) - hours(2);
             toSign.Headers = {{"host", address.Host},
                               {"x-amz-content-sha256", toSign.PayloadHash},
                               {"x-amz-date", AmzDate(signedAt)}};
             TSigV4Credentials credentials;
             credentials.AccessKey = FConfig.S3AccessKey;
             credentials.SecretKey = FConfig.S3SecretKey;
             // A region the server accepts, so the time is the only thing wrong with the request.
             credentials.Region = "us-east-1";
             THttpRequest http;
             // The host here must be the host header that was signed, or the signature would not
             // match.
             http.Url = "http://" + address.Host + "/?max-keys=1";
             http.Headers = {"x-amz-content-sha256: " + toSign.PayloadHash, "x-amz-date: " + AmzDate(signedAt),
                             "Authorization: " + SignV4(toSign, credentials, signedAt).Authorization};
             THttpResponse response;
             std::string error;
             // The exchange itself succeeds, since a 403 is an answer; S3AnswerError is given that
             // answer and turns its status and error document into words.
             EXPECT_TRUE(HttpPerform(http, response, error)) << error;
             return S3AnswerError(FConfig, http, response);
         },
         "HTTP 403: Forbidden. This computer's clock is off by 120 minutes: set it right, or turn on automatic time "
         "(RequestTimeTooSkewed).",
         "HTTP 403: Forbidden. L'horloge de cet ordinateur est décalée de 120 minutes : remettez-la à l'heure, ou "
         "activez l'heure automatique (RequestTimeTooSkewed)."},
        // No server here has a region of its own: the launcher answers as one
        // (MinIO with MINIO_REGION) does, refusing the region it names too.
        {"a region named and refused again", true, true,
         [&] {
             // times -1 keeps the fault for every PUT. The request signed again for eu-central-1,
             // which the words name, is therefore refused as well.
             test::AddServerFault(R"({"method":"PUT","action":"status","status":400,)"
                                  R"("code":"AuthorizationHeaderMalformed","region":"eu-central-1","times":-1})");
             return PutError(FConfig);
         },
         "HTTP 400: Bad Request. The server asks for the region eu-central-1, and refused the request signed for it "
         "too (AuthorizationHeaderMalformed).",
         "HTTP 400: Bad Request. Le serveur demande la région eu-central-1, et a refusé aussi la requête signée pour "
         "elle (AuthorizationHeaderMalformed)."},
        {"a region refused without a name", true, true,
         [&] {
             // The answer names no region, so the words must say the server named none of its own.
             test::AddServerFault(R"({"method":"PUT","action":"status","status":400,)"
                                  R"("code":"AuthorizationHeaderMalformed","times":-1})");
             return PutError(FConfig);
         },
         "HTTP 400: Bad Request. The server refused the region the request was signed for, without naming its own "
         "(AuthorizationHeaderMalformed).",
         "HTTP 400: Bad Request. Le serveur a refusé la région pour laquelle la requête était signée, sans nommer la "
         "sienne (AuthorizationHeaderMalformed)."},
        {"https to a plain HTTP server", true, true,
         [&] {
             TStorageConfig config = FConfig;
             // The client speaks HTTPS to the plain HTTP port of the test server. Checking for
             // "wrong version number" ties the case to a failed TLS handshake rather than to some
             // other transport failure.
             config.S3Endpoint = "https://127.0.0.1:" + port;
             const std::string error = PutError(config);
             EXPECT_NE(error.find("wrong version number"), std::string::npos) << error;
             return error;
         },
         "The server at 127.0.0.1:" + port + " speaks plain HTTP, not HTTPS: type http:// before the endpoint (",
         "Le serveur 127.0.0.1:" + port + " parle HTTP simple, pas HTTPS : tapez http:// devant l'endpoint (", false},
        {"a server that is not there", true, true,
         [&] {
             TStorageConfig config = FConfig;
             // Nothing listens on closedPort, so the connection itself fails.
             config.S3Endpoint = "http://127.0.0.1:" + std::to_string(closedPort);
             return PutError(config);
         },
         "The endpoint cannot be reached: nothing answers at 127.0.0.1:" + std::to_string(closedPort) +
             ". Check the endpoint, and that the server runs (",
         "L'endpoint est injoignable : rien ne répond à 127.0.0.1:" + std::to_string(closedPort) +
             ". Vérifiez l'endpoint, et que le serveur fonctionne (",
         false},
        {"a name that does not resolve", true, true,
         [&] {
             TStorageConfig config = FConfig;
             // .invalid is a top-level name reserved never to resolve. The expected words show the
             // bucket placed in front of the host name.
             config.S3Endpoint = "http://no-such-host.invalid";
             return PutError(config);
         },
         "The endpoint cannot be reached: the name " + bucket +
             ".no-such-host.invalid is not found. Check the endpoint and the network (",
         "L'endpoint est injoignable : le nom " + bucket +
             ".no-such-host.invalid est introuvable. Vérifiez l'endpoint et le réseau (",
         false},
        {"a server that does not answer in time", true, true,
         [&] {
             // The fault holds GETs of the empty key, the bucket itself, for 10 seconds. With a
             // 1-second limit, ProbeAddressing gives up and reports the virtual-hosted address it
             // was probing.
             test::AddServerFault(R"({"method":"GET","key":"","action":"hold","ms":10000,"times":-1})");
             TProbeLimits limits;
             limits.TimeLimit = seconds(1);
             const TAddressProbe probe = ProbeAddressing(FConfig, limits);
             EXPECT_FALSE(probe.Found);
             return probe.Error;
         },
         "The endpoint cannot be reached: " + bucket + ".s3.localhost:" + port +
             " did not answer in time. Check the endpoint and the network (",
         "L'endpoint est injoignable : " + bucket + ".s3.localhost:" + port +
             " n'a pas répondu à temps. Vérifiez l'endpoint et le réseau (",
         false},
        {"a connection cut off at every try", true, true,
         [&] {
             // afterBytes 1 with times -1 resets every PUT after its first byte, so every try is
             // cut, as the case's name says.
             test::AddServerFault(R"({"method":"PUT","action":"reset-request","afterBytes":1,"times":-1})");
             return PutError(FConfig);
         },
         "The connection to " + bucket + ".s3.localhost:" + port +
             " was cut off in the middle of the exchange: check the network (",
         "La connexion à " + bucket + ".s3.localhost:" + port +
             " a été coupée en cours d'échange : vérifiez le réseau (",
         false},
        {"no settings yet", true, true,
         [&] {
             TStorageConfig config = FConfig;
             // An empty bucket stands for settings never filled in. "HTTP 0" marks that no status
             // came back.
             config.S3Bucket.clear();
             return PutError(config);
         },
         "HTTP 0: Kestrow is not set up yet: open the settings and fill in the endpoint, the keys and the bucket.",
         "HTTP 0: Kestrow n'est pas encore configuré : ouvrez les réglages et remplissez l'endpoint, les clés et le "
         "bucket."},
        {"a missing object", true, true,
         [&] {
             std::string error;
             // BRAVO_upload.zip is never stored, and SetUp has emptied the bucket.
             EXPECT_FALSE(StorageGetFile(FConfig, "BRAVO_upload.zip", FSandbox.Root() / "in.zip", error));
             return error;
         },
         "HTTP 404: Not Found. The object BRAVO_upload.zip is not in the bucket (NoSuchKey).",
         "HTTP 404: Not Found. L'objet BRAVO_upload.zip n'est pas dans le bucket (NoSuchKey)."},
        {"a part sent to an upload that was aborted", true, true,
         [&] {
             std::string uploadId;
             std::string error;
             // Creating and then aborting gives an upload ID that once existed but is gone, so the
             // part must meet NoSuchUpload.
             EXPECT_TRUE(StorageCreateMultipartUpload(FConfig, "parts.zip", uploadId, error)) << error;
             EXPECT_TRUE(StorageAbortMultipartUpload(FConfig, "parts.zip", uploadId, error)) << error;
             const auto file = FSandbox.Root() / "part.bin";
             test::WriteFileBytes(file, "a part");
             const int fd = ::open(file.c_str(), O_RDONLY);
             TUploadedPart part;
             // Part 1 from offset 0 with length 6: the whole "a part" file.
             EXPECT_FALSE(StorageUploadPart(FConfig, "parts.zip", uploadId, 1, fd, 0, 6, nullptr, part, error));
             ::close(fd);
             return error;
         },
         "HTTP 404: Not Found. The upload in parts is no longer in the bucket: it was completed or cancelled "
         "(NoSuchUpload).",
         "HTTP 404: Not Found. L'envoi en plusieurs parties n'est plus dans le bucket : il a été terminé ou annulé "
         "(NoSuchUpload)."},
    };
    // The parameter says which server this run talks to.
    const bool onGateway = GetParam() == test::TBackend::rgw;
    for (const TErrorCase& c : cases) {
        if (!(onGateway ? c.OnGateway : c.OnS3rver)) {
            continue;
        }
        SCOPED_TRACE(c.What);
        for (const TLanguage language : {TLanguage::lgEnglish, TLanguage::lgFrench}) {
            SetCurrentLanguage(language);
            const std::string& expected = language == TLanguage::lgEnglish ? c.English : c.French;
            // Provoke runs again for each language because the words are made when the error
            // happens, in the language current at that moment.
            const std::string error = c.Provoke();
            if (c.WholeText) {
                EXPECT_EQ(error, expected);
            } else {
                // rfind(expected, 0) == 0 is a starts-with check.
                EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
                // min keeps substr in range when the error has fewer than two characters. For
                // example, with size 1, the start is 0 instead of a wrapped-around size - 2 that
                // would throw.
                EXPECT_EQ(error.substr(error.size() - std::min<size_t>(error.size(), 2)), ").") << error;
            }
            // Clearing after each run stops a fault with times -1 from staying for the next
            // language; Provoke adds it again.
            test::ClearServerFaults();
        }
    }
}

// What a server explains in its own terms, with a code this program has no
// words for, is passed on; what it names is shown safely, on one line.
TEST(S3ErrorText, ACodeWithoutWordsKeepsTheServersMessageOnOneLine) {
    TStorageConfig config;
    config.S3Bucket = "b";
    THttpRequest http;
    http.Url = "https://b.s3.example.com/k";
    THttpResponse response;
    response.Status = 400;
    response.StatusText = "Bad Request";
    // The message holds a newline, a tab and &amp;. The expected text shows the whitespace run
    // folded into one space and the entity decoded.
    response.Body = "<?xml version=\"1.0\"?><Error><Code>EntityTooSmall</Code><Message>Your proposed upload is "
                    "smaller than\n\tthe minimum &amp; allowed</Message></Error>";
    // EntityTooSmall has no words of the program's own, so the server's message is passed on. The
    // text then ends at the code, with no period after it.
    EXPECT_EQ(S3AnswerError(config, http, response),
              "HTTP 400: Bad Request. Your proposed upload is smaller than the minimum & allowed (EntityTooSmall)");
    // An empty Message leaves only the status and the code in parentheses.
    response.Body = "<Error><Code>XAmzContentSHA256Mismatch</Code><Message></Message></Error>";
    EXPECT_EQ(S3AnswerError(config, http, response), "HTTP 400: Bad Request (XAmzContentSHA256Mismatch)");
    // A body that is not an S3 error document gives only the status line.
    response.Body = "not an S3 answer";
    EXPECT_EQ(S3AnswerError(config, http, response), "HTTP 400: Bad Request");
}

namespace {

// A proxy on loopback that answers every request, CONNECT included, with a
// 502, as a proxy does that cannot reach the host asked for.
class TRefusingProxy {
public:
    // The listener is opened before the thread starts, so Port is known at once. The thread serves
    // until the destructor shuts the listener down.
    TRefusingProxy() {
        FListener = test::ListenOnLoopback(FPort);
        FThread = std::thread([this] { Serve(); });
    }
    // shutdown makes the blocked accept in Serve fail, so Serve returns and join can finish. The
    // socket is closed only once the thread no longer uses it.
    ~TRefusingProxy() {
        ::shutdown(FListener, SHUT_RDWR);
        FThread.join();
        ::close(FListener);
    }
    int Port() const { return FPort; }
    int Connects() const { return FConnects; }

private:
    // Serves one client at a time. It reads up to the blank line that ends the headers, or until
    // the client stops sending, counts the request if it is a CONNECT, answers 502 and closes.
    void Serve() {
        for (;;) {
            const int client = ::accept(FListener, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                request.append(buffer, static_cast<size_t>(n));
            }
            // rfind("CONNECT ", 0) == 0 is a starts-with check on the request line.
            FConnects += request.rfind("CONNECT ", 0) == 0 ? 1 : 0;
            // Content-Length 0 and Connection: close let the client take the answer whole without
            // waiting for a body.
            const std::string answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }
    int FListener = -1;
    int FPort = 0;
    // Atomic because Serve increments it on its own thread while the test reads it.
    std::atomic<int> FConnects{0};
    std::thread FThread;
};

} // namespace

// Behind a proxy of the environment that refuses the way, the words name the
// proxy and its answer, not a network cut on the way to the endpoint.
TEST(S3ErrorText, AProxysRefusalIsToldAsTheProxys) {
    TRefusingProxy proxy;
    test::TSandbox sandbox;
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.Port());
    // Every other proxy variable, in both cases, is unset, so only https_proxy can route the
    // request.
    for (const char* name : {"no_proxy", "NO_PROXY", "http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
        sandbox.SetEnv(name, std::nullopt);
    }
    sandbox.SetEnv("https_proxy", "http://" + proxyAddress);
    TStorageConfig config = test::TestS3Config();
    // An https endpoint makes the client ask the proxy with CONNECT. The proxy refuses before
    // anything is tried at port 7499.
    config.S3Endpoint = "https://127.0.0.1:7499";
    for (const TLanguage language : {TLanguage::lgEnglish, TLanguage::lgFrench}) {
        SetCurrentLanguage(language);
        std::string error;
        std::string text;
        EXPECT_EQ(StorageReadText(config, "devices.json", text, error), TTextReadOutcome::trFailed);
        EXPECT_EQ(error, language == TLanguage::lgEnglish
                             ? "The proxy " + proxyAddress +
                                   " refused to open the way to 127.0.0.1:7499 (its answer to CONNECT: HTTP 502: Bad "
                                   "Gateway). Check the proxy that https_proxy, http_proxy or ALL_PROXY names, or "
                                   "list 127.0.0.1:7499 in no_proxy to reach it directly."
                             : "Le proxy " + proxyAddress +
                                   " a refusé d'ouvrir le chemin vers 127.0.0.1:7499 (sa réponse à CONNECT : HTTP "
                                   "502: Bad Gateway). Vérifiez le proxy que nomment https_proxy, http_proxy ou "
                                   "ALL_PROXY, ou indiquez 127.0.0.1:7499 dans no_proxy pour le joindre directement.");
    }
    // Set back by hand, since this test has no fixture to do it.
    SetCurrentLanguage(TLanguage::lgEnglish);
    // At least one CONNECT shows the request went through the proxy and not straight to the
    // endpoint.
    EXPECT_GE(proxy.Connects(), 1) << "the request went through the proxy";
}
