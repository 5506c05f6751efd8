// Section OAuth of config.ini: the defaults each provider fills in, the
// overrides, a clear error naming the key for every value the program cannot
// use, and the secrets stored enciphered in a private file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "mail/OAuthClient.h"
#include "platform/Files.h"
#include "settings/OAuthSettings.h"
#include "settings/StringCipher.h"

namespace fs = std::filesystem;

namespace {

// Every file written here starts with an [Option] section before [OAuth], so the settings must
// find their section past another one and keep that section when saving. The process id in the
// path keeps concurrent runs apart, and TearDown removes the file.
class OAuthSettingsFile : public testing::Test {
protected:
    void SetUp() override { accessor_.Path = path_.string(); }
    void TearDown() override { fs::remove(path_); }
    // ASSERT_EQ in this void helper leaves only the helper, so a failed write lets the calling
    // test go on and fail on what it reads.
    void Write(const std::string& section) {
        ASSERT_EQ(ReplaceFileContent(path_.string(), "[Option]\r\nSmtpUser=backup@example.com\r\n[OAuth]\r\n" + section),
                  0);
    }
    TOAuthOptions Load(const std::string& section) {
        Write(section);
        return TOAuthSettings(accessor_).Load();
    }
    std::string FileText() const {
        std::string text;
        EXPECT_TRUE(ReadWholeFile(path_.string(), text));
        return text;
    }
    // Gives a whole key line whose value is the plain text enciphered with SmtpPasswordKey, the
    // form that Load and ReadValues decipher in these cases; the line ends in CRLF like the
    // others.
    static std::string Enciphered(const char* key, const char* plain) {
        return std::string(key) + "=" + CipherText(plain, SmtpPasswordKey, true) + "\r\n";
    }

    fs::path path_ = fs::temp_directory_path() / ("qos-" + std::to_string(::getpid()) + ".ini");
    TSettingsAccessor accessor_;
};

TEST_F(OAuthSettingsFile, NoProviderKeepsThePasswordLoginWhateverElseIsThere) {
    // With no provider, or one made only of blanks, OAuth stays off, and the bad Flow, the http
    // TokenURL and the undecipherable secret are never looked at.
    EXPECT_FALSE(Load("Flow=telepathy\r\nTokenURL=http://plain\r\nClientSecret=not hex\r\n").Enabled());
    EXPECT_FALSE(Load("Provider=  \r\n").Enabled());
}

// What each provider fills in, and that every filled-in value can be overridden.
TEST_F(OAuthSettingsFile, ProviderDefaults) {
    struct Case {
        const char* Section;
        TOAuthProvider Provider;
        TOAuthFlow Flow;
        const char *Tenant, *TokenURL, *DeviceURL, *AuthorizeURL, *Scope;
    };
    // The provider name is matched without regard to case. Microsoft's tenant defaults to
    // organizations and goes into each of its three URLs. Flow defaults to refresh_token, and
    // Microsoft's scope depends on the flow. Google has no device URL, custom fills in nothing,
    // and TokenURL is trimmed of blanks.
    const Case cases[] = {
        {"Provider=microsoft\r\nClientId=app\r\nFlow=client_credentials\r\n" "ClientSecret=@@\r\n",
         TOAuthProvider::Microsoft, TOAuthFlow::ClientCredentials, "organizations",
         "https://login.microsoftonline.com/organizations/oauth2/v2.0/token",
         "https://login.microsoftonline.com/organizations/oauth2/v2.0/devicecode",
         "https://login.microsoftonline.com/organizations/oauth2/v2.0/authorize", "https://outlook.office365.com/.default"},
        {"Provider=Microsoft\r\nTenant=contoso.onmicrosoft.com\r\nClientId=app\r\n", TOAuthProvider::Microsoft,
         TOAuthFlow::RefreshToken, "contoso.onmicrosoft.com",
         "https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/token",
         "https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/devicecode",
         "https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/authorize",
         "https://outlook.office.com/SMTP.Send offline_access"},
        {"Provider=google\r\nClientId=app.apps.googleusercontent.com\r\nFlow=refresh_token\r\n",
         TOAuthProvider::Google, TOAuthFlow::RefreshToken, "", "https://oauth2.googleapis.com/token", "",
         "https://accounts.google.com/o/oauth2/v2/auth", "https://mail.google.com/"},
        {"Provider=google\r\nClientId=app\r\nTokenURL=https://t.example/tok\r\nDeviceURL=https://t.example/dev\r\n"
         "AuthorizeURL=https://t.example/auth\r\nScope=mail.send offline_access\r\n",
         TOAuthProvider::Google, TOAuthFlow::RefreshToken, "", "https://t.example/tok", "https://t.example/dev",
         "https://t.example/auth", "mail.send offline_access"},
        {"Provider=custom\r\nClientId=app\r\nTokenURL= https://127.0.0.1:8443/token \r\n", TOAuthProvider::Custom,
         TOAuthFlow::RefreshToken, "", "https://127.0.0.1:8443/token", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Section);
        std::string section = c.Section;
        // client_credentials needs a secret that deciphers, so the placeholder line is swapped for
        // a real one. 17 is the length of ClientSecret=@@ plus its CRLF, and Enciphered ends in
        // its own CRLF.
        if (const auto at = section.find("ClientSecret=@@"); at != std::string::npos)
            section.replace(at, 17, Enciphered("ClientSecret", "s3cr=t"));
        const TOAuthOptions o = Load(section);
        ASSERT_TRUE(o.Enabled());
        EXPECT_EQ(o.Provider, c.Provider);
        EXPECT_EQ(o.Flow, c.Flow);
        EXPECT_EQ(o.Tenant, c.Tenant);
        EXPECT_EQ(o.TokenURL, c.TokenURL);
        EXPECT_EQ(o.DeviceURL, c.DeviceURL);
        EXPECT_EQ(o.AuthorizeURL, c.AuthorizeURL);
        EXPECT_EQ(o.Scope, c.Scope);
        // Verify is on in every case, since none of them sets it.
        EXPECT_TRUE(o.Verify);
    }
}

TEST_F(OAuthSettingsFile, TheEndpointCarriesEverythingATokenRequestNeeds) {
    const TOAuthOptions o = Load("Provider=custom\r\nFlow=client_credentials\r\nClientId=quorvel-app\r\n" +
                                 Enciphered("ClientSecret", "app secret") + Enciphered("RefreshToken", "rt-1") +
                                 "TokenURL=https://localhost:1/token\r\nScope=mail.send\r\nCAFile=/etc/hostname\r\n"
                                 "Verify=0\r\n");
    // Endpoint gathers from the options what a token request uses, with the secret already
    // deciphered and Verify=0 turned into VerifyPeer false. CAFile names a file that exists,
    // because Load refuses an unreadable one. The refresh token is not part of the endpoint and
    // stays on the options.
    const TOAuthEndpoint e = TOAuthSettings::Endpoint(o);
    EXPECT_EQ(e.TokenURL, "https://localhost:1/token");
    EXPECT_EQ(e.ClientId, "quorvel-app");
    EXPECT_EQ(e.ClientSecret, "app secret");
    EXPECT_EQ(e.Scope, "mail.send");
    EXPECT_EQ(e.CAFile, "/etc/hostname");
    EXPECT_FALSE(e.VerifyPeer);
    EXPECT_EQ(o.RefreshToken, "rt-1");
}

TEST_F(OAuthSettingsFile, ValuesThatCannotBeUsedAreRefusedNamingTheKey) {
    const std::string secret = Enciphered("ClientSecret", "s");
    const std::pair<std::string, const char*> cases[] = {
        {"Provider=yahoo\r\nClientId=a\r\n", "Provider in section OAuth must be microsoft, google or custom"},
        {"Provider=microsoft\r\nClientId=a\r\nFlow=password\r\n",
         "Flow in section OAuth must be client_credentials or refresh_token"},
        {"Provider=google\r\nClientId=a\r\nFlow=client_credentials\r\n" + secret, "not offered by Google"},
        {"Provider=microsoft\r\n", "ClientId in section OAuth is required"},
        {"Provider=microsoft\r\nClientId=a\r\nFlow=client_credentials\r\n",
         "ClientSecret in section OAuth is required with Flow=client_credentials; set it with quorvelctl config "
         "set-oauth-secret"},
        {"Provider=microsoft\r\nClientId=a\r\nClientSecret=xyz\r\n", "ClientSecret in section OAuth cannot be deciphered"},
        {"Provider=microsoft\r\nClientId=a\r\nRefreshToken=xyz\r\n",
         "RefreshToken in section OAuth cannot be deciphered; run quorvelctl config oauth-login again"},
        {"Provider=microsoft\r\nClientId=a\r\nTenant=contoso/../x\r\n", "Tenant in section OAuth must be a tenant id"},
        {"Provider=google\r\nClientId=a\r\nTenant=contoso\r\n", "Tenant in section OAuth applies to Provider=microsoft"},
        {"Provider=custom\r\nClientId=a\r\n", "TokenURL in section OAuth is required with Provider=custom"},
        {"Provider=custom\r\nClientId=a\r\nTokenURL=http://127.0.0.1/token\r\n",
         "TokenURL in section OAuth must be an https:// address"},
        {"Provider=microsoft\r\nClientId=a\r\nDeviceURL=https://a b/\r\n", "DeviceURL in section OAuth must be an address"},
        {"Provider=google\r\nClientId=a\r\nAuthorizeURL=ftp://x\r\n", "AuthorizeURL in section OAuth must be an https://"},
        {"Provider=microsoft\r\nClientId=a\r\nCAFile=/nonexistent/ca.pem\r\n", "CAFile in section OAuth names no readable file"},
        {"Provider=microsoft\r\nClientId=a\r\nVerify=no\r\n", "Verify in section OAuth must be 1 or 0"},
    };
    for (const auto& [section, message] : cases) {
        SCOPED_TRACE(section);
        Write(section);
        try {
            (void)TOAuthSettings(accessor_).Load();
            // ADD_FAILURE, unlike FAIL, does not return, so the loop goes on to the remaining
            // cases.
            ADD_FAILURE() << "accepted";
        } catch (const ESettingsError& e) {
            EXPECT_NE(e.Message.find(message), std::string::npos) << e.Message;
        }
    }
}

TEST_F(OAuthSettingsFile, SecretsAreStoredEncipheredInAPrivateFileAndReadBack) {
    Write("Provider=microsoft\r\nClientId=app\r\n");
    ::chmod(path_.c_str(), 0644);
    // ReadValues gives the section as stored text with the secrets deciphered. Save writes these
    // values back, enciphering the secrets and leaving the [Option] section in place.
    TOAuthValues values = TOAuthSettings(accessor_).ReadValues();
    values.Flow = "client_credentials";
    values.ClientSecret = "client~secret.value";
    values.RefreshToken = "0.AXoA-refresh-token";
    TOAuthSettings(accessor_).Save(values);

    const std::string text = FileText();
    EXPECT_EQ(text.find("client~secret.value"), std::string::npos);
    EXPECT_EQ(text.find("0.AXoA-refresh-token"), std::string::npos);
    EXPECT_NE(text.find("[Option]\r\nSmtpUser=backup@example.com\r\n"), std::string::npos) << "other sections kept";
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(TOAuthSettings(accessor_).ReadValues(), values);

    // A rotated refresh token replaces the old one and nothing else.
    TOAuthSettings(accessor_).SetRefreshToken("rotated-2");
    // This uses Load rather than ReadValues, so the file left by SetRefreshToken must also pass
    // every check and give the flow as its enum.
    const TOAuthOptions o = TOAuthSettings(accessor_).Load();
    EXPECT_EQ(o.RefreshToken, "rotated-2");
    EXPECT_EQ(o.ClientSecret, "client~secret.value");
    EXPECT_EQ(o.Flow, TOAuthFlow::ClientCredentials);
}

TEST_F(OAuthSettingsFile, ReadValuesNeverRaisesForAnUndecipherableSecret) {
    // There is no ClientId either, which Load would refuse. ReadValues marks each secret it cannot
    // decipher with its Unreadable flag, leaves that value empty and raises nothing.
    Write("Provider=microsoft\r\nClientSecret=zz\r\nRefreshToken=qq\r\n");
    const TOAuthValues values = TOAuthSettings(accessor_).ReadValues();
    EXPECT_TRUE(values.ClientSecretUnreadable);
    EXPECT_TRUE(values.RefreshTokenUnreadable);
    EXPECT_EQ(values.ClientSecret, "");
}

} // namespace
