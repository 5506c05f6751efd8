// The signer against AWS's published worked examples for S3, byte for byte,
// and the encoding rules that the examples do not reach.
#include <gtest/gtest.h>

#include "storage/SigV4.h"

namespace {

constexpr const char* AccessKey = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* SecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* Host = "examplebucket.s3.amazonaws.com";
constexpr const char* AmzDate = "20130524T000000Z";

TEST(SigV4Examples, GetObjectWithRange) {
    TSigV4Request request;
    request.Method = "GET";
    request.CanonicalUri = "/test.txt";
    request.PayloadHash = EmptyPayloadHash;
    request.Headers = {{"Host", Host},
                       {"Range", "bytes=0-9"},
                       {"x-amz-content-sha256", EmptyPayloadHash},
                       {"x-amz-date", AmzDate}};
    const TSigV4Signer signer(AccessKey, SecretKey, "us-east-1");
    EXPECT_EQ(CanonicalRequest(request),
              "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
              "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
              "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(signer.Authorization(request, AmzDate),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4Examples, PutObjectWithDollarInKey) {
    const std::string payload = "Welcome to Amazon S3.";
    ASSERT_EQ(Sha256Hex(payload), "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    TSigV4Request request;
    request.Method = "PUT";
    request.CanonicalUri = "/" + UriEncode("test$file.text", true);
    EXPECT_EQ(request.CanonicalUri, "/test%24file.text");
    request.PayloadHash = Sha256Hex(payload);
    // Out of order on purpose: the signer sorts them.
    request.Headers = {{"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                       {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                       {"Host", Host},
                       {"x-amz-date", AmzDate},
                       {"x-amz-content-sha256", request.PayloadHash}};
    EXPECT_EQ(SignedHeaderNames(request.Headers), "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class");
    EXPECT_EQ(TSigV4Signer(AccessKey, SecretKey, "us-east-1").Signature(request, AmzDate),
              "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(SigV4Examples, PresignedGet) {
    TSigV4Request request;
    request.Method = "GET";
    request.CanonicalUri = "/test.txt";
    request.Headers = {{"host", Host}};
    EXPECT_EQ(TSigV4Signer(AccessKey, SecretKey, "us-east-1").PresignedQuery(request, AmzDate, 86400),
              "X-Amz-Algorithm=AWS4-HMAC-SHA256"
              "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
              "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
              "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4Examples, DerivedKeyDependsOnEveryScopePart) {
    const std::string key = SigningKey(SecretKey, "20130524", "us-east-1", "s3");
    EXPECT_EQ(key.size(), 32u);
    EXPECT_NE(key, SigningKey(SecretKey, "20130525", "us-east-1", "s3"));
    EXPECT_NE(key, SigningKey(SecretKey, "20130524", "eu-west-1", "s3"));
    EXPECT_NE(key, SigningKey(SecretKey, "20130524", "us-east-1", "iam"));
    EXPECT_EQ(CredentialScope(AmzDate, "us-east-1", "s3"), "20130524/us-east-1/s3/aws4_request");
}

struct TEncodeCase {
    const char* Name;
    const char* Text;
    bool KeepSlash;
    const char* Expected;
};
void PrintTo(const TEncodeCase& value, std::ostream* out) { *out << value.Name; }


class SigV4Encoding : public testing::TestWithParam<TEncodeCase> {};

TEST_P(SigV4Encoding, PercentEncodesAllButUnreserved) {
    EXPECT_EQ(UriEncode(GetParam().Text, GetParam().KeepSlash), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SigV4Encoding,
    testing::Values(TEncodeCase {"Unreserved", "AZaz09-_.~", false, "AZaz09-_.~"},
                    TEncodeCase {"SlashInKey", "a/b c", true, "a/b%20c"},
                    TEncodeCase {"SlashInQuery", "a/b", false, "a%2Fb"},
                    TEncodeCase {"PlusAndEquals", "a+b=c&d", false, "a%2Bb%3Dc%26d"},
                    // UTF-8 bytes each encoded, upper-case hex.
                    TEncodeCase {"Chinese", "备份", true, "%E5%A4%87%E4%BB%BD"},
                    TEncodeCase {"Percent", "100%", true, "100%25"}),
    [](const auto& test) { return std::string(test.param.Name); });

TEST(SigV4Query, SortedByEncodedNameThenValue) {
    EXPECT_EQ(CanonicalQueryString({{"prefix", "a b/"}, {"list-type", "2"}, {"max-keys", "7"}, {"uploads", ""}}),
              "list-type=2&max-keys=7&prefix=a%20b%2F&uploads=");
    EXPECT_EQ(CanonicalQueryString({{"b", "2"}, {"b", "1"}, {"a", ""}}), "a=&b=1&b=2");
}

TEST(SigV4Headers, ValuesTrimmedAndInnerBlanksFolded) {
    TSigV4Request request;
    request.Method = "GET";
    request.CanonicalUri = "/";
    request.PayloadHash = UnsignedPayload;
    request.Headers = {{"X-Amz-Meta-Note", "  two   words  "}, {"Host", "h"}};
    EXPECT_EQ(CanonicalRequest(request), "GET\n/\n\nhost:h\nx-amz-meta-note:two words\n\nhost;x-amz-meta-note\nUNSIGNED-PAYLOAD");
}

} // namespace
