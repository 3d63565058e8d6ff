#include "storage/MultipartUpload.h"
#include "common/FileDigest.h"
#include "storage/StorageClient.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

using namespace kestrow;

namespace {

// Each test runs against s3rver and against the RADOS Gateway.
class MultipartUpload : public test::TOnEachServer, public ::testing::Test {
protected:
    void SetUp() override { test::EmptyTestBucket(); }
    void TearDown() override { test::ClearServerFaults(); }
    test::TSandbox FSandbox;
    TStorageConfig FConfig = test::TestS3Config();
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Servers, MultipartUpload, test::EachServer, test::ServerName);

// The parts that one worker of an upload sends one after another go on one
// kept connection, and so do requests without a session of their own (the
// process's pool keeps it); a connection that the server cuts in the middle of a part,
// or after it without an answer, is left for a new one, and the part is sent
// again whole.
TEST_P(MultipartUpload, APartsSessionKeepsOneConnectionAndLeavesACutOne) {
    struct TCase {
        const char* Name;
        bool Session;
        const char* SecondPartFault; // the rule's members, or none
        size_t Connections;          // that carried the parts
    };
    const TCase cases[] = {
        {"without a session, the process's kept connection", false, nullptr, 1},
        {"a session's parts on one connection", true, nullptr, 1},
        {"a connection reset in the middle of a part", true, R"("action":"reset-request","afterBytes":65536)", 2},
        {"a connection closed after a part, unanswered", true, R"("action":"lose-answer")", 2},
    };
    constexpr uint64_t PartSize = 5 << 20;
    const std::string bytes = test::RandomBytes(2 * PartSize + 1000, 7);
    const auto source = FSandbox.Root() / "archive.bin";
    test::WriteFileBytes(source, bytes);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::ClearServerRequestLog();
        const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string uploadId;
        std::string error;
        ASSERT_TRUE(StorageCreateMultipartUpload(FConfig, "parts.zip", uploadId, error)) << error;
        THttpSession session;
        std::vector<TUploadedPart> parts;
        for (int number = 1; static_cast<uint64_t>(number - 1) * PartSize < bytes.size(); ++number) {
            if (number == 2 && c.SecondPartFault) {
                test::AddServerFault(std::string(R"({"method":"PUT","key":"parts.zip","query":"partNumber",)") +
                                     R"("times":1,)" + c.SecondPartFault + "}");
            }
            const uint64_t offset = static_cast<uint64_t>(number - 1) * PartSize;
            TUploadedPart part;
            EXPECT_TRUE(StorageUploadPart(FConfig, "parts.zip", uploadId, number, fd, offset,
                                          std::min<uint64_t>(PartSize, bytes.size() - offset), nullptr, part, error,
                                          true, c.Session ? &session : nullptr))
                << error;
            parts.push_back(part);
        }
        ::close(fd);
        ASSERT_TRUE(StorageCompleteMultipartUpload(FConfig, "parts.zip", uploadId, parts,
                                                   TExpectedObject{bytes.size(), Md5Hex(bytes)}, error))
            << error;
        std::set<int> connections;
        for (const test::TServerRequest& request : test::ServerRequestLog()) {
            if (test::IsPartUpload(request)) {
                connections.insert(request.ClientPort);
            }
        }
        EXPECT_EQ(connections.size(), c.Connections);
        const auto back = FSandbox.Root() / "back.bin";
        ASSERT_TRUE(StorageGetFile(FConfig, "parts.zip", back, error)) << error;
        EXPECT_TRUE(test::ReadFileBytes(back) == bytes);
    }
}
