// The XML replies of the S3 API: what the client takes from them, and the
// replies it refuses with a reason instead of acting on them.
#include <gtest/gtest.h>

#include "storage/S3Xml.h"

namespace {

constexpr const char* Ns = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";

TEST(S3XmlList, ObjectsAndContinuation) {
    const std::string xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult") + Ns +
                            "><Name>b</Name><Prefix>quorvel/</Prefix><KeyCount>2</KeyCount><MaxKeys>2</MaxKeys>"
                            "<IsTruncated>true</IsTruncated><NextContinuationToken>tok+/=</NextContinuationToken>"
                            "<Contents><Key>quorvel/每日 备份/a&amp;b.zip</Key><LastModified>2026-12-13T01:02:03.000Z"
                            "</LastModified><ETag>&quot;abc&quot;</ETag><Size>18446744073709551615</Size>"
                            "<StorageClass>STANDARD</StorageClass></Contents>"
                            "<Contents><Key>quorvel/x</Key><Size>0</Size><Owner><ID>o</ID></Owner></Contents>"
                            "</ListBucketResult>";
    const TS3ListPage page = ParseListObjectsReply(xml);
    ASSERT_EQ(page.Objects.size(), 2u);
    EXPECT_EQ(page.Objects[0].Key, "quorvel/每日 备份/a&b.zip");
    EXPECT_EQ(page.Objects[0].Size, 18446744073709551615ull);
    EXPECT_EQ(page.Objects[0].ETag, "abc");
    EXPECT_EQ(page.Objects[0].LastModified, "2026-12-13T01:02:03.000Z");
    EXPECT_EQ(page.Objects[1].Key, "quorvel/x");
    EXPECT_EQ(page.Objects[1].Size, 0u);
    EXPECT_TRUE(page.IsTruncated);
    EXPECT_EQ(page.NextContinuationToken, "tok+/=");
}

TEST(S3XmlList, LastPageHasNoToken) {
    const TS3ListPage page =
        ParseListObjectsReply("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
    EXPECT_TRUE(page.Objects.empty());
    EXPECT_FALSE(page.IsTruncated);
}

TEST(S3XmlError, CodeMessageAndRequestId) {
    const auto error = ParseErrorReply("<?xml version=\"1.0\"?><Error><Code>NoSuchBucket</Code><Message>The specified "
                                       "bucket does not exist</Message><BucketName>x</BucketName><RequestId>r1"
                                       "</RequestId></Error>");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Code, "NoSuchBucket");
    EXPECT_EQ(error->Message, "The specified bucket does not exist");
    EXPECT_EQ(error->RequestId, "r1");
    // A message meant for a log line keeps to one line.
    EXPECT_EQ(ParseErrorReply("<Error><Code>A</Code><Message>x\ny</Message></Error>")->Message, "x y");
}

TEST(S3XmlError, AnythingElseIsNoError) {
    for (const char* body : {"", "<html><body>Bad Gateway</body></html>", "<Error><Message>m</Message></Error>",
                             "<Error><Code>X</Code>", "not xml"})
        EXPECT_FALSE(ParseErrorReply(body)) << body;
}

TEST(S3XmlMultipart, InitiateGivesUploadId) {
    EXPECT_EQ(ParseInitiateMultipartReply(std::string("<InitiateMultipartUploadResult") + Ns +
                                          "><Bucket>b</Bucket><Key>k</Key><UploadId>2~abc</UploadId>"
                                          "</InitiateMultipartUploadResult>"),
              "2~abc");
}

TEST(S3XmlMultipart, CompleteGivesETag) {
    EXPECT_EQ(ParseCompleteMultipartReply("<CompleteMultipartUploadResult><Location>l</Location><Bucket>b</Bucket>"
                                          "<Key>k</Key><ETag>\"d41-3\"</ETag></CompleteMultipartUploadResult>"),
              "d41-3");
}

// A completion can fail after the server already sent 200: the body is an Error.
TEST(S3XmlMultipart, CompleteWithErrorBodyRaisesItsCode) {
    try {
        ParseCompleteMultipartReply("<Error><Code>InternalError</Code><Message>We encountered an internal error."
                                    "</Message></Error>");
        FAIL() << "no error raised";
    } catch (const ES3Error& error) {
        EXPECT_EQ(error.Code, "InternalError");
        EXPECT_EQ(error.Message, "InternalError: We encountered an internal error.");
    }
}

struct TBadReply {
    const char* Name;
    std::string (*Parse)(const std::string&);
    std::string Xml;
    const char* Reason; // a part of the error's text
};
void PrintTo(const TBadReply& value, std::ostream* out) { *out << value.Name; }


std::string List(const std::string& xml) { return std::to_string(ParseListObjectsReply(xml).Objects.size()); }
std::string Initiate(const std::string& xml) { return ParseInitiateMultipartReply(xml); }
std::string Complete(const std::string& xml) { return ParseCompleteMultipartReply(xml); }

class S3XmlRefused : public testing::TestWithParam<TBadReply> {};

TEST_P(S3XmlRefused, WithReason) {
    try {
        const std::string result = GetParam().Parse(GetParam().Xml);
        FAIL() << "accepted: " << result;
    } catch (const ES3Error& error) {
        EXPECT_NE(error.Message.find(GetParam().Reason), std::string::npos) << error.Message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, S3XmlRefused,
    testing::Values(
        TBadReply {"Truncated", List, "<ListBucketResult><Contents><Key>k</Key><Size>1", "well-formed"},
        TBadReply {"TruncatedWithoutToken", List, "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",
                   "no continuation token"},
        TBadReply {"NegativeSize", List, "<ListBucketResult><Contents><Key>k</Key><Size>-1</Size></Contents></ListBucketResult>",
                   "no number"},
        TBadReply {"SizeTooLarge", List,
                   "<ListBucketResult><Contents><Key>k</Key><Size>18446744073709551616</Size></Contents></ListBucketResult>",
                   "no number"},
        TBadReply {"EntryWithoutKey", List, "<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>",
                   "without a key"},
        TBadReply {"OtherDocument", List, "<ListAllMyBucketsResult/>", "not <ListBucketResult>"},
        TBadReply {"ErrorInsteadOfListing", List, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>",
                   "AccessDenied: no"},
        // Entities are how a small reply grows into a large one: no DTD at all.
        TBadReply {"Doctype", List,
                   "<!DOCTYPE l [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><ListBucketResult><Contents>"
                   "<Key>&b;</Key><Size>1</Size></Contents></ListBucketResult>",
                   "document type"},
        TBadReply {"Oversized", List, "<ListBucketResult>" + std::string(MaxS3ReplySize, ' ') + "</ListBucketResult>",
                   "larger than"},
        TBadReply {"DeepNesting", List, [] {
                       std::string deep;
                       for (int i = 0; i < 40; ++i) deep += "<a>";
                       return deep;
                   }(),
                   "nested too deep"},
        TBadReply {"InitiateWithoutId", Initiate, "<InitiateMultipartUploadResult><UploadId></UploadId></InitiateMultipartUploadResult>",
                   "no UploadId"},
        TBadReply {"CompleteEmpty", Complete, "", "well-formed"}),
    [](const auto& test) { return std::string(test.param.Name); });

TEST(S3XmlEscape, ForElementContent) { EXPECT_EQ(XmlEscape("\"a<b>&c\""), "\"a&lt;b&gt;&amp;c\""); }

} // namespace
