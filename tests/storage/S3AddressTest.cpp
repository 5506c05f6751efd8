// Where the client sends a configuration's requests, and the presigned links
// it makes from them: address styles, ports, the http:// rule.
#include <gtest/gtest.h>

#include "storage/S3Client.h"

namespace {

// Link holds the presigned link up to its query; an empty Link means the constructor must refuse
// the configuration.
struct TAddressCase {
    const char* Name;
    const char* Endpoint;
    const char* Bucket;
    TS3AddressStyle Style;
    bool AllowHttp;
    const char* Link; // the presigned link up to its "?"; empty: refused
};

void PrintTo(const TAddressCase& value, std::ostream* out) { *out << value.Name; }

class S3Address : public testing::TestWithParam<TAddressCase> {};

TEST_P(S3Address, LinkGoesWhereTheSettingsSay) {
    const TAddressCase& test = GetParam();
    TS3Config config;
    config.Endpoint = test.Endpoint;
    config.Bucket = test.Bucket;
    config.AccessKey = "AKIDEXAMPLE";
    config.SecretKey = "secret";
    config.AddressStyle = test.Style;
    config.AllowHttp = test.AllowHttp;
    // An empty Link marks a configuration that TS3Client's constructor must refuse with
    // ES3ConfigError, so no link is made.
    if (test.Link[0] == '\0') {
        EXPECT_THROW(TS3Client {config}, ES3ConfigError);
        return;
    }
    TS3Client client(config);
    // The key holds non-ASCII text, a space and a plus, and all of these must come out
    // percent-encoded in the link path. 24 hours gives X-Amz-Expires=86400, which is 24 times
    // 3600.
    const std::string link = client.PresignGet("quorvel/每日 备份/a+b.zip", std::chrono::hours(24));
    EXPECT_EQ(link.substr(0, link.find('?')), test.Link);
    EXPECT_NE(link.find("X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="), std::string::npos) << link;
    // The secret key signs the link but must never appear in it.
    EXPECT_EQ(link.find("secret"), std::string::npos);
    EXPECT_EQ(client.ObjectUri("k/a b"), std::string("s3://") + test.Bucket + "/k/a b");
}

// The key of the PresignGet call as it must appear in every accepted link: the plus becomes %2B
// and the space %20.
constexpr const char* Key = "/quorvel/%E6%AF%8F%E6%97%A5%20%E5%A4%87%E4%BB%BD/a%2Bb.zip";
const std::string Path = std::string("https://minio.example.com:9000/backups") + Key;
const std::string Virtual = std::string("https://backups.s3.eu-west-1.amazonaws.com") + Key;
const std::string Loopback = std::string("http://127.0.0.1:7480/backups") + Key;
const std::string Port443 = std::string("https://s3.example.com/backups") + Key;
const std::string Ipv6 = std::string("http://[::1]:9000/backups") + Key;

// Auto picks virtual-host style for an amazonaws.com endpoint and path style elsewhere. The scheme
// is matched without regard to case, and port 443 is dropped. Without AllowHttp, http is taken
// only for loopback addresses, IPv6 included, and not for a host name that merely starts like one.
// Also refused are a dotted bucket under Auto on Amazon, user info, a line break, port 0 or an
// empty port, and a one-letter bucket.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, S3Address,
    testing::Values(
        TAddressCase {"PathElsewhere", "https://minio.example.com:9000", "backups", TS3AddressStyle::Auto, false, Path.c_str()},
        TAddressCase {"VirtualForAmazon", "https://s3.eu-west-1.amazonaws.com/", "backups", TS3AddressStyle::Auto, false,
                      Virtual.c_str()},
        TAddressCase {"PathForced", "https://minio.example.com:9000", "backups", TS3AddressStyle::Path, false, Path.c_str()},
        TAddressCase {"DefaultPortDropped", "HTTPS://s3.example.com:443", "backups", TS3AddressStyle::Auto, false,
                      Port443.c_str()},
        TAddressCase {"LoopbackHttp", "http://127.0.0.1:7480", "backups", TS3AddressStyle::Auto, false, Loopback.c_str()},
        TAddressCase {"LoopbackIpv6", "http://[::1]:9000", "backups", TS3AddressStyle::Auto, false, Ipv6.c_str()},
        TAddressCase {"HttpElsewhere", "http://minio.lan:9000", "backups", TS3AddressStyle::Auto, false, ""},
        TAddressCase {"HttpLookalike", "http://127.0.0.1.example.com", "backups", TS3AddressStyle::Auto, false, ""},
        TAddressCase {"HttpAllowed", "http://minio.lan:9000", "backups", TS3AddressStyle::Auto, true,
                      "http://minio.lan:9000/backups/quorvel/%E6%AF%8F%E6%97%A5%20%E5%A4%87%E4%BB%BD/a%2Bb.zip"},
        TAddressCase {"VirtualBucketWithDot", "https://s3.amazonaws.com", "my.backups", TS3AddressStyle::Auto, false, ""},
        TAddressCase {"UserInfo", "https://user@s3.example.com", "backups", TS3AddressStyle::Auto, false, ""},
        TAddressCase {"LineBreak", "https://s3.example.com\r\nX: y", "backups", TS3AddressStyle::Auto, false, ""},
        TAddressCase {"PortZero", "https://s3.example.com:0", "backups", TS3AddressStyle::Auto, false, ""},
        TAddressCase {"EmptyPort", "https://s3.example.com:", "backups", TS3AddressStyle::Auto, false, ""},
        TAddressCase {"ShortBucket", "https://s3.example.com", "b", TS3AddressStyle::Auto, false, ""}),
    [](const auto& test) { return std::string(test.param.Name); });

// MultipartPartSize keeps the minimum part size until that would need more than MaxParts parts.
// 80000 MiB over 8 MiB is exactly 10 000 parts. One byte more would make 10 001, so the part grows
// to 9 MiB, still a whole number of MiB. 65 MiB simply takes nine 8 MiB parts.
TEST(S3PartSize, AtLeastTheMinimumAndNoMoreThanTenThousandParts) {
    constexpr std::uint64_t MiB = TS3Transfer::MiB;
    EXPECT_GE(TS3Transfer {}.MinPartSize, 8 * MiB); // the smallest part this client sends unless told
    EXPECT_EQ(MultipartPartSize(65 * MiB, 8 * MiB), 8 * MiB);
    EXPECT_EQ(MultipartPartSize(80000 * MiB, 8 * MiB), 8 * MiB);         // exactly 10 000 parts
    EXPECT_EQ(MultipartPartSize(80000 * MiB + 1, 8 * MiB), 9 * MiB);     // one more byte: larger parts
    const std::uint64_t huge = 5ull * 1024 * 1024 * MiB;                  // 5 TiB, the largest object
    const std::uint64_t part = MultipartPartSize(huge, 8 * MiB);
    EXPECT_LE((huge + part - 1) / part, TS3Transfer::MaxParts);
    EXPECT_EQ(part % MiB, 0u);
}

} // namespace
