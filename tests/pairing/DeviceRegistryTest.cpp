/*
 * Runs the device registry against a local S3 server, giving each test a fresh bucket. A test
 * plays a computer by setting COMPUTERNAME and USERNAME, then calls RegisterThisComputer,
 * ReadRegisteredDevices or PeerComputerKeyName and checks devices.json byte for byte through plain
 * anonymous HTTP. The cases cover first and repeated registration, letter case, a chooser that
 * removes an entry when a computer joins, a full registry, registries written from outside,
 * damaged or oversized text, and failing reads. A small loopback server that refuses every GET and
 * accepts everything else shows that a failed read writes nothing. SetUp and TearDown create and
 * delete the bucket and reset the language.
 */
#include "pairing/DevicePairing.h"
#include "pairing/KnownComputers.h"

#include "common/HttpTransport.h"
#include "i18n/Translations.h"
#include "storage/S3Request.h"
#include "support/TestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <ostream>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kestrow {
namespace {

using test::TestS3Config;
using test::TestS3Port;
using test::TSandbox;

// Turns ISO 8601 UTC text into the time that is passed to RegisterThisComputer and compared with
// what is read back.
const auto At = test::UtcAt;

// Every test gets a bucket of its own: the registry's key is fixed, and tests
// running side by side (or emptying the shared test bucket) must not see each
// other's devices.json. The bucket is read and written here without the
// storage client (s3rver takes anonymous requests), so the checks do not
// depend on the code under test.
std::string BucketUrl(const std::string& bucket) {
    return "http://" + bucket + ".s3.localhost:" + std::to_string(TestS3Port()) + "/";
}

// Throws with HttpPerform's error text when the request itself fails. Otherwise any status, 404
// and 503 included, is returned for the caller to judge.
THttpResponse Anonymous(const std::string& method, const std::string& url, const std::string& body = "") {
    THttpRequest request;
    request.Method = method;
    request.Url = url;
    request.BodyText = body;
    THttpResponse response;
    std::string error;
    if (!HttpPerform(request, response, error)) {
        throw std::runtime_error(method + " " + url + ": " + error);
    }
    return response;
}

class DeviceRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id plus a counter shared by all tests in the process make each bucket name
        // unique, even when several test processes run at once against one server.
        static int count = 0;
        FBucket = "kestrow-registry-" + std::to_string(getpid()) + "-" + std::to_string(++count);
        const THttpResponse created = Anonymous("PUT", BucketUrl(FBucket));
        // A fatal failure in SetUp skips the test body when the bucket cannot be made.
        ASSERT_EQ(created.Status, 200) << created.Body;
        FConfig = TestS3Config(FBucket);
    }
    // The object is deleted before the bucket, since S3 deletes only empty buckets. Both answers
    // are ignored, so a test that never wrote devices.json still ends without error.
    void TearDown() override {
        // The language is set back first, so a test that switched to French does not leave it
        // switched for the tests after it.
        SetCurrentLanguage(TLanguage::lgEnglish);
        (void)Anonymous("DELETE", BucketUrl(FBucket) + "devices.json");
        (void)Anonymous("DELETE", BucketUrl(FBucket));
    }

    // A 404 gives nothing, which keeps an absent registry apart from an empty one; any status
    // other than 200 throws.
    std::optional<std::string> RawRegistry() {
        const THttpResponse response = Anonymous("GET", BucketUrl(FBucket) + "devices.json");
        if (response.Status == 404) {
            return std::nullopt;
        }
        if (response.Status != 200) {
            throw std::runtime_error("HTTP " + std::to_string(response.Status));
        }
        return response.Body;
    }

    // Writes the object directly, outside the code under test, so a test can start from any bytes,
    // broken ones included.
    void PutRawRegistry(const std::string& bytes) {
        const THttpResponse response = Anonymous("PUT", BucketUrl(FBucket) + "devices.json", bytes);
        if (response.Status != 200) {
            throw std::runtime_error("Cannot put devices.json: HTTP " + std::to_string(response.Status));
        }
    }

    // The pairing code reads these two variables before any other source, so setting them is
    // enough to act as another computer or user.
    void BeComputer(const std::string& computer, const std::string& user) {
        FSandbox.SetEnv("COMPUTERNAME", computer);
        FSandbox.SetEnv("USERNAME", user);
    }

    // Registers as the given computer and user; the chooser must not be asked.
    void Register(const std::string& computer, const std::string& user, const std::string& iso) {
        BeComputer(computer, user);
        // Preset so that the check below proves a successful call clears the message.
        std::string message = "stale";
        // Passing the time explicitly makes the stored RegisteredAt known in advance.
        ASSERT_TRUE(RegisterThisComputer(FConfig, message, FailIfAsked, At(iso))) << message;
        EXPECT_EQ(message, "");
    }

    // Fails the test, then returns -1, which the tests below show means no entry is removed.
    static int FailIfAsked(const TDeviceList&) {
        ADD_FAILURE() << "the device chooser was asked";
        return -1;
    }

    TSandbox FSandbox;
    std::string FBucket;
    TStorageConfig FConfig;
};

// Two entries with their times, used as the starting registry by several tests.
constexpr const char* TwoComputers =
    R"([{"ComputerName":"PC-A","UserName":"anna","RegisteredAt":"2026-03-01T08:00:00.000Z"},)"
    R"({"ComputerName":"PC-B","UserName":"bob","RegisteredAt":"2026-03-01T09:00:00.000Z"}])";

TEST_F(DeviceRegistryTest, FirstRegistration_CreatesRegistryWithThisComputer) {
    BeComputer("PC-ANNA", "anna");
    const TUtcTime before = UtcNow();
    std::string message;
    // Without a time argument the current time is taken, so the stored time must lie between the
    // two readings taken around the call.
    ASSERT_TRUE(RegisterThisComputer(FConfig, message, FailIfAsked)) << message;
    const TUtcTime after = UtcNow();
    EXPECT_EQ(message, "");

    const std::optional<std::string> raw = RawRegistry();
    ASSERT_TRUE(raw.has_value());
    const std::string prefix = R"([{"ComputerName":"PC-ANNA","UserName":"anna","RegisteredAt":")";
    ASSERT_EQ(raw->substr(0, prefix.size()), prefix) << *raw;
    // The time text is 24 characters, as in 2026-03-01T17:05:09.042Z. Three more characters close
    // the string, the object and the array.
    ASSERT_EQ(raw->size(), prefix.size() + 24 + 3) << *raw;
    EXPECT_EQ(raw->substr(raw->size() - 4), "Z\"}]");
    TUtcTime stored;
    ASSERT_TRUE(ParseIso8601Utc(raw->substr(prefix.size(), 24), stored));
    EXPECT_GE(stored, before);
    EXPECT_LE(stored, after);
}

// Each read of the registry keeps the other computers for the shells'
// completions: a name a shell would split or expand goes as its key name.
TEST_F(DeviceRegistryTest, EachReadKeepsTheOtherComputersForTheCompletions) {
    // Three computers, the last of them being this one. The second name holds an apostrophe, a
    // space, a dollar sign and parentheses.
    PutRawRegistry(
        R"([{"ComputerName":"PC-A","UserName":"anna","RegisteredAt":"2026-03-01T08:00:00.000Z"},)"
        R"json({"ComputerName":"Bob's $(laptop)","UserName":"bob","RegisteredAt":"2026-03-01T09:00:00.000Z"},)json"
        R"({"ComputerName":"HERE","UserName":"ann","RegisteredAt":"2026-03-01T09:00:00.000Z"}])");
    BeComputer("HERE", "ann");
    TDeviceList devices;
    std::string error;
    ASSERT_TRUE(ReadRegisteredDevices(FConfig, devices, error)) << error;
    const std::filesystem::path kept = FSandbox.Root() / "home" / KnownComputersInHome;
    EXPECT_EQ(KnownComputersFile(), kept);
    // This computer is left out, and each other computer is listed by key name on its own line.
    // Each of the five unsafe characters in the second name becomes '_'.
    EXPECT_EQ(test::ReadFileBytes(kept), "PC-A\nBob_s___laptop_\n");

    // A computer that leaves leaves the file at the next read.
    PutRawRegistry(TwoComputers);
    // The file is rewritten from the list just read rather than added to, so only PC-A and PC-B
    // remain.
    ASSERT_TRUE(ReadRegisteredDevices(FConfig, devices, error)) << error;
    EXPECT_EQ(test::ReadFileBytes(kept), "PC-A\nPC-B\n");
}

// The registry is written only when something in it changes: a computer
// listed under the same names keeps its entry and its time.
TEST_F(DeviceRegistryTest, SecondRegistration_WritesNothing) {
    Register("PC-ANNA", "anna", "2026-03-01T17:05:09.042Z");
    EXPECT_EQ(RawRegistry(),
              R"([{"ComputerName":"PC-ANNA","UserName":"anna","RegisteredAt":"2026-03-01T17:05:09.042Z"}])");
    // Cleared here so that only the requests of the second registration are checked.
    test::ClearServerRequestLog();
    // Only the time differs, so no PUT may be sent and the first time stays.
    Register("PC-ANNA", "anna", "2026-03-02T06:00:00.001Z");
    for (const test::TServerRequest& request : test::ServerRequestLog()) {
        EXPECT_NE(request.Method, "PUT") << request.Key;
    }
    EXPECT_EQ(RawRegistry(),
              R"([{"ComputerName":"PC-ANNA","UserName":"anna","RegisteredAt":"2026-03-01T17:05:09.042Z"}])");
}

TEST_F(DeviceRegistryTest, OtherLetterCase_IsTheSameComputerAndTakesTheNewCase) {
    Register("pc-anna", "anna", "2026-03-01T08:00:00.000Z");
    Register("PC-B", "bob", "2026-03-01T09:00:00.000Z");
    // This call matches the first entry despite other case in both names. That entry keeps place 0
    // but takes the new names and the new time, while PC-B is untouched.
    Register("PC-ANNA", "ANNA", "2026-03-01T10:00:00.000Z");
    EXPECT_EQ(RawRegistry(),
              R"([{"ComputerName":"PC-ANNA","UserName":"ANNA","RegisteredAt":"2026-03-01T10:00:00.000Z"},)"
              R"({"ComputerName":"PC-B","UserName":"bob","RegisteredAt":"2026-03-01T09:00:00.000Z"}])");
}

TEST_F(DeviceRegistryTest, TwoUsersOnOneComputer_TakeTwoEntriesAndAreNotEachOthersPeer) {
    Register("PC-A", "anna", "2026-03-01T08:00:00.000Z");
    // The same computer in other case but with another user makes a second entry, not a
    // replacement.
    Register("pc-a", "bob", "2026-03-01T09:00:00.000Z");
    EXPECT_EQ(RawRegistry(), R"([{"ComputerName":"PC-A","UserName":"anna","RegisteredAt":"2026-03-01T08:00:00.000Z"},)"
                             R"({"ComputerName":"pc-a","UserName":"bob","RegisteredAt":"2026-03-01T09:00:00.000Z"}])");
    for (const char* user : {"anna", "bob"}) {
        BeComputer("PC-A", user);
        // The only other entry has the same computer name apart from case, so neither user has a
        // peer.
        EXPECT_EQ(PeerComputerKeyName(FConfig), "") << user;
    }
    // Another computer, even unregistered, finds the first listed one.
    BeComputer("PC-C", "carl");
    EXPECT_EQ(PeerComputerKeyName(FConfig), "PC-A");
}

TEST_F(DeviceRegistryTest, PeerComputerKeyName_IsTheSafeNameOfTheFirstOtherComputer) {
    // Entries without RegisteredAt are accepted. The peer is the first entry whose computer name
    // differs from this one ignoring ASCII case, given in key-name form.
    PutRawRegistry(R"([{"ComputerName":"Mon PC","UserName":"u"},{"ComputerName":"B\u00FCro.1","UserName":"v"}])");
    // "mon pc" matches "Mon PC", so the peer is the second entry, with the two-byte character and
    // the dot each turned into '_'.
    BeComputer("mon pc", "x");
    EXPECT_EQ(PeerComputerKeyName(FConfig), "B_ro_1");
    BeComputer("B\xC3\xBCro.1", "x");
    EXPECT_EQ(PeerComputerKeyName(FConfig), "Mon_PC");
    BeComputer("Other", "x");
    EXPECT_EQ(PeerComputerKeyName(FConfig), "Mon_PC");

    PutRawRegistry(R"([{"UserName":"nameless"}])");
    // An entry with no computer name gives the key name of the empty name, "unknown".
    EXPECT_EQ(PeerComputerKeyName(FConfig), "unknown");
}

// With no devices.json at all, and then with a top-level object that reads as an empty list, there
// is no peer.
TEST_F(DeviceRegistryTest, PeerComputerKeyName_IsEmptyWithoutARegistry) {
    BeComputer("PC-A", "anna");
    EXPECT_EQ(PeerComputerKeyName(FConfig), "");
    PutRawRegistry(R"({"ComputerName":"PC-B"})");
    EXPECT_EQ(PeerComputerKeyName(FConfig), "");
}

struct TThirdComputerCase {
    int Choice;
    const char* Expected;
};

void PrintTo(const TThirdComputerCase& c, std::ostream* os) {
    *os << "choice " << c.Choice;
}

class ThirdComputer : public DeviceRegistryTest, public ::testing::WithParamInterface<TThirdComputerCase> {};

// The chooser sees the list exactly as read and is asked once. The entry at the index it returns
// is removed before this computer is appended last.
TEST_P(ThirdComputer, TheChosenEntryLeavesAndTheNewComputerIsAppended) {
    PutRawRegistry(TwoComputers);
    BeComputer("PC-C", "carl");
    int calls = 0;
    auto chooser = [&](const TDeviceList& devices) {
        ++calls;
        EXPECT_EQ(devices, DevicesFromJson(TwoComputers));
        return GetParam().Choice;
    };
    std::string message;
    ASSERT_TRUE(RegisterThisComputer(FConfig, message, chooser, At("2026-03-01T10:00:00.000Z"))) << message;
    EXPECT_EQ(message, "");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(RawRegistry(), GetParam().Expected);
}

// Choice 1 drops PC-B and keeps PC-A first; choice 0 drops PC-A, so PC-B moves to the front.
INSTANTIATE_TEST_SUITE_P(
    Registry, ThirdComputer,
    ::testing::Values(
        TThirdComputerCase{1,
                           R"([{"ComputerName":"PC-A","UserName":"anna","RegisteredAt":"2026-03-01T08:00:00.000Z"},)"
                           R"({"ComputerName":"PC-C","UserName":"carl","RegisteredAt":"2026-03-01T10:00:00.000Z"}])"},
        TThirdComputerCase{0,
                           R"([{"ComputerName":"PC-B","UserName":"bob","RegisteredAt":"2026-03-01T09:00:00.000Z"},)"
                           R"({"ComputerName":"PC-C","UserName":"carl","RegisteredAt":"2026-03-01T10:00:00.000Z"}])"}));

// Removing a computer is offered, never forced: one that removes none, or
// that has no chooser, is appended after the others.
TEST_F(DeviceRegistryTest, ThirdComputer_RemovingNoneAppendsItAfterTheOthers) {
    // Three choosers: one returning -1, an empty one, and one returning 7, which is past both
    // entries. Each leaves both entries in place and appends PC-C.
    for (const TChooseDeviceToRemove& chooser :
         {TChooseDeviceToRemove([](const TDeviceList&) { return -1; }), TChooseDeviceToRemove(),
          TChooseDeviceToRemove([](const TDeviceList&) { return 7; })}) {
        // The registry is reset each round, because the previous round added PC-C.
        PutRawRegistry(TwoComputers);
        BeComputer("PC-C", "carl");
        std::string message;
        EXPECT_TRUE(RegisterThisComputer(FConfig, message, chooser, At("2026-03-01T10:00:00.000Z"))) << message;
        EXPECT_EQ(message, "");
        const std::string two = TwoComputers;
        EXPECT_EQ(RawRegistry(),
                  two.substr(0, two.size() - 1) +
                      R"(,{"ComputerName":"PC-C","UserName":"carl","RegisteredAt":"2026-03-01T10:00:00.000Z"}])");
        // Listed third, it has no peer among the first two.
        EXPECT_EQ(PeerComputerKeyName(FConfig), "");
    }
}

// At the registry's limit a computer gets in only by taking a place: one
// that removes none is told, in both languages, and nothing is written.
TEST_F(DeviceRegistryTest, AFullRegistryTakesAComputerOnlyInThePlaceOfOne) {
    TDeviceList full;
    // Fills the registry to exactly MaxRegisteredDevices entries, from PC-0 onward.
    for (size_t i = 0; i < MaxRegisteredDevices; ++i) {
        full.push_back({"PC-" + std::to_string(i), "user", At("2026-03-01T08:00:00.000Z")});
    }
    PutRawRegistry(DevicesToJson(full));
    BeComputer("PC-NEW", "carl");
    std::string message;
    // Removing none here makes the call fail with a message and write nothing.
    EXPECT_FALSE(RegisterThisComputer(FConfig, message, [](const TDeviceList&) { return -1; }));
    EXPECT_EQ(message, "Device registration was cancelled: no device was removed, this PC is not registered.");
    SetCurrentLanguage(TLanguage::lgFrench);
    // With no chooser at all the call fails as well, and the message now comes from the French
    // text.
    EXPECT_FALSE(RegisterThisComputer(FConfig, message, nullptr));
    EXPECT_NE(message.find("Enregistrement annul"), std::string::npos);
    EXPECT_EQ(RawRegistry(), DevicesToJson(full));
    // Choosing one frees its place; the others keep their order.
    ASSERT_TRUE(RegisterThisComputer(FConfig, message, [](const TDeviceList&) { return 3; })) << message;
    TDeviceList after;
    ASSERT_TRUE(ReadRegisteredDevices(FConfig, after, message));
    ASSERT_EQ(after.size(), MaxRegisteredDevices);
    // Removing PC-3 moves PC-4 to index 3. The count stays at the limit, with PC-NEW last.
    EXPECT_EQ(after[3].ComputerName, "PC-4");
    EXPECT_EQ(after.back().ComputerName, "PC-NEW");
}

TEST_F(DeviceRegistryTest, LongerRegistryFromOutside_KeepsItsLengthWhenAListedComputerRefreshes) {
    // Entries without times, one of them with an extra member, as if written from outside.
    PutRawRegistry(R"([{"ComputerName":"A","UserName":"a"},{"ComputerName":"B","UserName":"b"},)"
                   R"({"ComputerName":"C","UserName":"c","Extra":true}])");
    // "c" with user "C" matches "C" with user "c" by ASCII case, so the entry is refreshed in its
    // place and the chooser is not asked. The other entries are written back with the zero time,
    // and the Extra member is gone.
    Register("c", "C", "2026-03-01T10:00:00.000Z");
    EXPECT_EQ(RawRegistry(), R"([{"ComputerName":"A","UserName":"a","RegisteredAt":"1899-12-30T00:00:00.000Z"},)"
                             R"({"ComputerName":"B","UserName":"b","RegisteredAt":"1899-12-30T00:00:00.000Z"},)"
                             R"({"ComputerName":"c","UserName":"C","RegisteredAt":"2026-03-01T10:00:00.000Z"}])");
}

struct TDamagedRegistryCase {
    const char* Name;
    std::string Bytes;
};

void PrintTo(const TDamagedRegistryCase& c, std::ostream* os) {
    *os << c.Name;
}

class DamagedRegistry : public DeviceRegistryTest, public ::testing::WithParamInterface<TDamagedRegistryCase> {};

// Each of these texts counts as no registry, so this computer is written alone. Any entry the
// damaged text held, such as PC-B, is lost.
TEST_P(DamagedRegistry, IsReplacedByThisComputerAlone) {
    PutRawRegistry(GetParam().Bytes);
    Register("PC-A", "anna", "2026-03-01T10:00:00.000Z");
    EXPECT_EQ(RawRegistry(),
              R"([{"ComputerName":"PC-A","UserName":"anna","RegisteredAt":"2026-03-01T10:00:00.000Z"}])");
}

// A top-level object, empty or blank text, cut JSON, and a byte that is not UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Registry, DamagedRegistry,
    ::testing::Values(TDamagedRegistryCase{"Object", R"({"ComputerName":"PC-B","UserName":"bob"})"},
                      TDamagedRegistryCase{"Empty", ""}, TDamagedRegistryCase{"Blank", " \r\n"},
                      TDamagedRegistryCase{"NotJson", "[{\"ComputerName\":"},
                      TDamagedRegistryCase{"NotUtf8", "[{\"ComputerName\":\"PC-B\xFF\",\"UserName\":\"bob\"}]"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.Name); });

TEST_F(DeviceRegistryTest, ElementThatIsNotAnObject_ThrowsAndWritesNothing) {
    // Valid JSON, but the second element is a number.
    const std::string damaged = R"([{"ComputerName":"PC-B","UserName":"bob"},42])";
    PutRawRegistry(damaged);
    BeComputer("PC-A", "anna");
    std::string message;
    // Both calls throw instead of treating the text as damaged, and the object keeps its bytes.
    EXPECT_THROW((void)RegisterThisComputer(FConfig, message, FailIfAsked), std::runtime_error);
    EXPECT_THROW((void)PeerComputerKeyName(FConfig), std::runtime_error);
    EXPECT_EQ(RawRegistry(), damaged);
}

// A loopback server whose reads fail (503) while its writes would succeed
// (200): the case where taking a failed read for an empty registry would
// drop the other computer. Counts the requests that are not reads.
class TReadFailingServer {
public:
    // The listener is opened before the thread starts, so Serve polls an open descriptor from its
    // first pass.
    TReadFailingServer() {
        FListener = test::ListenOnLoopback(FPort);
        FThread = std::thread([this] { Serve(); });
    }
    // Serve notices FStop within one 50 ms poll, and the listener is closed only after the thread
    // has ended.
    ~TReadFailingServer() {
        FStop = true;
        FThread.join();
        ::close(FListener);
    }
    int Port() const { return FPort; }
    int Writes() const { return FWrites; }
    int Reads() const { return FReads; }

private:
    // Takes one connection at a time, answering and closing it before the next. A timeout or a
    // poll error just loops back to check FStop again.
    void Serve() {
        while (!FStop) {
            pollfd waiting{FListener, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) {
                continue;
            }
            const int client = ::accept(FListener, nullptr, nullptr);
            if (client >= 0) {
                Answer(client);
                ::close(client);
            }
        }
    }
    void Answer(int client) {
        std::string request;
        char buffer[4096];
        size_t headEnd;
        // Reads until the blank line that ends the headers and leaves any body unread, since the
        // answer never depends on it. A client that closes early is not counted.
        while ((headEnd = request.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            request.append(buffer, static_cast<size_t>(n));
        }
        // rfind with position 0 matches only at the start, which makes this a prefix test; every
        // method other than GET counts as a write.
        const bool isRead = request.rfind("GET ", 0) == 0;
        (isRead ? FReads : FWrites)++;
        const std::string answer = isRead ? "HTTP/1.1 503 Service Unavailable\r\n" : "HTTP/1.1 200 OK\r\n";
        // Content-Length 0 and Connection: close let the client finish without waiting for a body
        // or reusing the socket.
        const std::string reply = answer + "Content-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    int FListener = -1;
    int FPort = 0;
    // These are atomic because the server thread writes them while the test thread reads them.
    std::atomic<bool> FStop{false};
    std::atomic<int> FReads{0};
    std::atomic<int> FWrites{0};
    std::thread FThread;
};

TEST_F(DeviceRegistryTest, FailedRead_AbandonsWithoutWriting) {
    TReadFailingServer server;
    TStorageConfig config = FConfig;
    // Only the endpoint changes; the bucket and keys stay those of the fixture, which this server
    // ignores.
    config.S3Endpoint = "http://s3.localhost:" + std::to_string(server.Port());
    // The form of address is not what this is about: no listing to find it first.
    config.S3Addressing = TS3Addressing::saVirtualHosted;
    BeComputer("PC-A", "anna");
    std::string message;
    EXPECT_FALSE(RegisterThisComputer(config, message, FailIfAsked));
    EXPECT_EQ(message, "HTTP 503: Service Unavailable");
    // The reads equal the attempts of a default retry policy, and no PUT or other write follows
    // the failure.
    EXPECT_EQ(server.Reads(), TRetryPolicy().Attempts) << "a 503 is tried again, then given up";
    EXPECT_EQ(server.Writes(), 0);
    // The peer lookup meets the same failing read and gives no peer.
    EXPECT_EQ(PeerComputerKeyName(config), "");
}

TEST_F(DeviceRegistryTest, FailedRead_KeepsTheOtherComputer) {
    const std::string registry =
        R"([{"ComputerName":"PC-B","UserName":"bob","RegisteredAt":"2026-03-01T09:00:00.000Z"}])";
    PutRawRegistry(registry);
    BeComputer("PC-A", "anna");

    TStorageConfig wrongKey = FConfig;
    // An access key the server does not know makes the read fail with 403.
    wrongKey.S3AccessKey = "NOT-THE-KEY";
    std::string message;
    EXPECT_FALSE(RegisterThisComputer(wrongKey, message, FailIfAsked));
    EXPECT_EQ(message.rfind("HTTP 403", 0), 0u) << message;
    EXPECT_EQ(PeerComputerKeyName(wrongKey), "");

    TStorageConfig closedPort = FConfig;
    // A port with nothing listening fails before any HTTP status comes back.
    closedPort.S3Endpoint = "http://s3.localhost:" + std::to_string(test::ClosedLoopbackPort());
    EXPECT_FALSE(RegisterThisComputer(closedPort, message, FailIfAsked));
    EXPECT_NE(message, "");
    EXPECT_EQ(PeerComputerKeyName(closedPort), "");

    // Neither failure wrote anything, so PC-B's entry is still there byte for byte.
    EXPECT_EQ(RawRegistry(), registry);
    // With the right settings the same computer then joins beside it.
    EXPECT_TRUE(RegisterThisComputer(FConfig, message, FailIfAsked));
    // value() throws if devices.json is gone, which fails the test.
    ASSERT_EQ(DevicesFromJson(RawRegistry().value()).size(), 2u);
    EXPECT_EQ(PeerComputerKeyName(FConfig), "PC-B");
}

TEST_F(DeviceRegistryTest, OversizedRegistry_IsNeitherReadNorOverwritten) {
    // A valid registry padded far past what two computers take.
    const std::string padded =
        R"([{"ComputerName":"PC-B","UserName":"bob","RegisteredAt":"2026-03-01T09:00:00.000Z","Padding":")" +
        std::string(2 << 20, 'x') + R"("}])";
    PutRawRegistry(padded);
    BeComputer("PC-A", "anna");
    // A registry this large is not read: there is no peer, and registration fails with a message
    // naming the object and leaves the object as it was.
    EXPECT_EQ(PeerComputerKeyName(FConfig), "");
    std::string message;
    EXPECT_FALSE(RegisterThisComputer(FConfig, message, FailIfAsked));
    EXPECT_NE(message.find("devices.json"), std::string::npos) << message;
    EXPECT_EQ(RawRegistry(), padded);
}

TEST_F(DeviceRegistryTest, NamesOutsideAscii_AreStoredEscapedAndReadBackUnchanged) {
    const std::string computer = "B\xC3\xBCro.PC";
    // One user name holding a quote, a backslash, a slash, DEL, a control byte, a tab and a
    // four-byte character.
    const std::string user = std::string("Zo\xC3\xAB \"Q\" \\ /\x7f\x01\t") + "\xF0\x9F\x98\x80";
    Register(computer, user, "2026-03-01T17:05:09.042Z");
    const std::optional<std::string> raw = RawRegistry();
    // Stored with the escapes that DevicesToJson uses, and read back to the same bytes.
    EXPECT_EQ(raw, "[{\"ComputerName\":\"B\\u00FCro.PC\",\"UserName\":\"Zo\\u00EB \\\"Q\\\" \\\\ /\x7f\\u0001\\t"
                   "\\uD83D\\uDE00\",\"RegisteredAt\":\"2026-03-01T17:05:09.042Z\"}]");
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(DevicesFromJson(*raw), (TDeviceList{{computer, user, At("2026-03-01T17:05:09.042Z")}}));

    // Registering again under the same names finds the entry, and leaves it.
    Register(computer, user, "2026-03-02T00:00:00.000Z");
    // The second call finds the entry by these exact bytes and keeps the first time.
    EXPECT_EQ(DevicesFromJson(*RawRegistry()), (TDeviceList{{computer, user, At("2026-03-01T17:05:09.042Z")}}));
}

} // namespace
} // namespace kestrow
