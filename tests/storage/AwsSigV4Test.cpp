#include "storage/AwsSigV4.h"

#include <gtest/gtest.h>

using namespace kestrow;
using namespace std::chrono;

namespace {

// The worked examples published for S3 with these credentials and this time.
const TSigV4Credentials kExampleCredentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                            "us-east-1", "s3"};
const char* const kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TUtcTime ExampleTime() {
    return TUtcTime(sys_days(year(2013) / May / 24));
}

} // namespace

TEST(AwsSigV4, ReproducesThePublishedGetObjectExample) {
    TSigV4Request r;
    r.Method = "GET";
    r.CanonicalUri = "/test.txt";
    r.PayloadHash = kEmptyHash;
    r.Headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                 {"Range", "bytes=0-9"},
                 {"x-amz-content-sha256", kEmptyHash},
                 {"x-amz-date", "20130524T000000Z"}};
    const TSigV4Signature s = SignV4(r, kExampleCredentials, ExampleTime());
    EXPECT_EQ(s.CanonicalRequest, std::string("GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
                                              "x-amz-content-sha256:") +
                                      kEmptyHash +
                                      "\nx-amz-date:20130524T000000Z\n\n"
                                      "host;range;x-amz-content-sha256;x-amz-date\n" +
                                      kEmptyHash);
    EXPECT_EQ(s.Signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    EXPECT_EQ(s.Authorization, "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                               "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
                               "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(AwsSigV4, ReproducesThePublishedPutObjectExample) {
    const std::string payloadHash = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
    TSigV4Request r;
    r.Method = "PUT";
    r.CanonicalUri = "/test%24file.text";
    r.PayloadHash = payloadHash;
    r.Headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                 {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                 {"x-amz-date", "20130524T000000Z"},
                 {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                 {"x-amz-content-sha256", payloadHash}};
    const TSigV4Signature s = SignV4(r, kExampleCredentials, ExampleTime());
    EXPECT_EQ(s.SignedHeaders, "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class");
    EXPECT_EQ(s.Signature, "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(AwsSigV4, ReproducesThePublishedListObjectsAndLifecycleExamples) {
    TSigV4Request r;
    r.Method = "GET";
    r.CanonicalUri = "/";
    r.PayloadHash = kEmptyHash;
    r.Headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                 {"x-amz-date", "20130524T000000Z"},
                 {"x-amz-content-sha256", kEmptyHash}};
    r.Query = {{"prefix", "J"}, {"max-keys", "2"}};
    EXPECT_EQ(SignV4(r, kExampleCredentials, ExampleTime()).Signature,
              "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
    r.Query = {{"lifecycle", ""}};
    EXPECT_EQ(SignV4(r, kExampleCredentials, ExampleTime()).Signature,
              "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");
}

TEST(AwsSigV4, CanonicalQueryEncodesAndSorts) {
    EXPECT_EQ(CanonicalQuery({{"prefix", "a b/c"}, {"max-keys", "1"}, {"acl", ""}}),
              "acl=&max-keys=1&prefix=a%20b%2Fc");
}

TEST(AwsSigV4, SigningRegionComesFromTheHost) {
    const std::pair<const char*, const char*> cases[] = {
        {"bucket.s3.eu-west-3.amazonaws.com", "eu-west-3"},
        {"bucket.s3-eu-west-1.amazonaws.com", "eu-west-1"},
        {"bucket.s3-website-us-west-2.amazonaws.com", "us-west-2"},
        {"bucket.s3.dualstack.ap-south-1.amazonaws.com", "ap-south-1"},
        {"bucket.s3.amazonaws.com", "us-east-1"},
        {"bucket.s3-external-1.amazonaws.com", "us-east-1"},
        {"bucket.s3.us-west-004.backblazeb2.com", "us-west-004"},
        {"bucket.s3.eu-central-2.wasabisys.com", "eu-central-2"},
        {"bucket.s3.wasabisys.com", "us-east-1"},
        {"bucket.0123abcd.r2.cloudflarestorage.com", "us-east-1"},
        {"bucket.s3.pub1.infomaniak.cloud", "us-east-1"},
        {"bucket.minio.local:9000", "us-east-1"},
        {"kestrow-test.s3.localhost:4568", "us-east-1"},
        {"bucket.", "us-east-1"},
    };
    for (const auto& [host, region] : cases) {
        EXPECT_EQ(SigningRegionForHost(host), region) << host;
    }
}

TEST(AwsSigV4, PresignReproducesThePublishedExampleAndClampsItsLifetime) {
    TSigV4Request r;
    r.Method = "GET";
    r.CanonicalUri = "/test.txt";
    r.Headers = {{"Host", "examplebucket.s3.amazonaws.com"}};
    const std::string published = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2F"
                                  "us-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&"
                                  "X-Amz-SignedHeaders=host&X-Amz-Signature="
                                  "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404";
    EXPECT_EQ(PresignV4(r, kExampleCredentials, ExampleTime(), hours(24)), published);
    EXPECT_EQ(published.find("wJalrXUtnFEMI"), std::string::npos) << "the link carries a signature, not the secret";

    const struct {
        seconds Asked;
        const char* Sent;
    } lifetimes[] = {{hours(24 * 30), "X-Amz-Expires=604800&"}, {seconds(0), "X-Amz-Expires=1&"}};
    for (const auto& lifetime : lifetimes) {
        EXPECT_NE(PresignV4(r, kExampleCredentials, ExampleTime(), lifetime.Asked).find(lifetime.Sent),
                  std::string::npos)
            << lifetime.Asked.count();
    }
    // The request's own parameters are signed with it: another value, another signature.
    r.Query = {{"response-content-disposition", "attachment; filename=\"a.txt\""}};
    const std::string withName = PresignV4(r, kExampleCredentials, ExampleTime(), hours(24));
    EXPECT_NE(withName.find("response-content-disposition=attachment%3B%20filename%3D%22a.txt%22&"), std::string::npos)
        << withName;
    EXPECT_NE(withName.substr(withName.size() - 64), published.substr(published.size() - 64));
}
