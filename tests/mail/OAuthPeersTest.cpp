// The OAuth test peers against each other, so that a fault in them shows here
// and not as a puzzling failure of the mail tests: the authorization server's
// grants as a client meets them (client credentials, device login, code with
// PKCE, rotation, revocation, expiry) and the SMTP peer's token logins judged
// by that server's introspection, spoken line by line over a plain socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mail/IdCoderMIME.h"
#include "tests/peers/OAuthPeer.h"
#include "tests/peers/SmtpSpoolServer.h"

namespace {

using TFields = std::map<std::string, std::string>;

// Percent-encodes every byte except ASCII letters, digits and "-_.~", writing the high and then
// the low nibble as an uppercase hex digit. For example, a space (0x20) becomes "%20" and "@"
// (0x40) becomes "%40". Multi-byte UTF-8 characters are encoded one byte at a time.
std::string FormValue(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Joins the pairs as name=value with "&" between them. Only the values are encoded, so names must
// already be form-safe. An empty list gives an empty string.
std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string form;
    for (const auto& [name, value] : fields) form += (form.empty() ? "" : "&") + name + "=" + FormValue(value);
    return form;
}

// Turns standard Base64 into its unpadded URL-safe form: trailing "=" are dropped, "+" becomes "-"
// and "/" becomes "_". A 32-byte SHA-256 digest encodes to 44 characters with one "=", so the S256
// challenge built from it has 43 characters.
std::string Base64Url(const std::string& bytes) {
    std::string text = EncodeBase64(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
}

// EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included, and counts the zero
// bytes the padding stands for. Those are removed by subtracting the number of "=": "AQ==" decodes
// to size 3, minus 2, leaving the single byte 0x01. On bad input it returns a readable marker
// instead of throwing, so a failing expectation shows the text received.
std::string DecodeBase64(const std::string& text) {
    std::string bytes(text.size() / 4 * 3, '\0');
    const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (size < 0) return "(not base64: " + text + ")";
    bytes.resize(static_cast<std::size_t>(size) - static_cast<std::size_t>(std::count(text.begin(), text.end(), '=')));
    return bytes;
}

// Returns the raw digest bytes, not hex. The length is the one EVP_Digest reports, 32 for SHA-256.
std::string Sha256(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), size);
}

// Asks the server whether a token is live, authenticating as the introspection client. The tests
// read "active", "client_id" and "sub" from the returned fields.
TFields Introspect(const TOAuthPeer& oauth, const std::string& token) {
    return oauth.PostForm(oauth.IntrospectURL(), Form({{"token", token},
                                                       {"client_id", TOAuthPeer::IntrospectClientId()},
                                                       {"client_secret", TOAuthPeer::IntrospectClientSecret()}}));
}

// A client-credentials grant for the application client. With an empty scope the parameter is left
// out entirely; the first test then expects a reply without a scope.
TFields AppToken(const TOAuthPeer& oauth, const std::string& scope) {
    std::vector<std::pair<std::string, std::string>> form{{"grant_type", "client_credentials"},
                                                          {"client_id", TOAuthPeer::AppClientId()},
                                                          {"client_secret", TOAuthPeer::AppClientSecret()}};
    if (!scope.empty()) form.emplace_back("scope", scope);
    return oauth.PostForm(oauth.TokenURL(), Form(form));
}

// One single poll with the device code, with no waiting. The reply carries either the tokens or an
// error such as "authorization_pending" or "slow_down".
TFields PollDevice(const TOAuthPeer& oauth, const std::string& deviceCode) {
    return oauth.PostForm(oauth.TokenURL(), Form({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                                  {"client_id", TOAuthPeer::DeviceClientId()},
                                                  {"device_code", deviceCode}}));
}

// Exchanges a refresh token as the device client, which sends no secret. The server answers with a
// new refresh token, and reusing an old one fails.
TFields Refresh(const TOAuthPeer& oauth, const std::string& refreshToken) {
    return oauth.PostForm(oauth.TokenURL(), Form({{"grant_type", "refresh_token"},
                                                  {"client_id", TOAuthPeer::DeviceClientId()},
                                                  {"refresh_token", refreshToken}}));
}

// A device login approved by the person: the token reply.
TFields DeviceLogin(TOAuthPeer& oauth) {
    // Approves in the same thread before the first poll, so the one poll that follows is the first
    // one for this code.
    const TFields device = oauth.PostForm(oauth.DeviceURL(), Form({{"client_id", TOAuthPeer::DeviceClientId()},
                                                                   {"scope", oauth.Scope() + " offline_access"}}));
    oauth.ApproveDevice(device.at("user_code"));
    return PollDevice(oauth, device.at("device_code"));
}

// One SMTP connection spoken line by line.
class TSmtpLines {
public:
    // The socket is created in the initialiser list. A failed socket() or connect() both end in
    // the same exception.
    explicit TSmtpLines(int port) : FFd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (FFd < 0 || ::connect(FFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to the SMTP peer");
    }
    // Copying is deleted below so that each descriptor is closed by exactly one object.
    ~TSmtpLines() { ::close(FFd); }
    TSmtpLines(const TSmtpLines&) = delete;
    TSmtpLines& operator=(const TSmtpLines&) = delete;

    // The reply's lines joined by LF, up to the last one ("250 ...").
    std::string Reply() {
        // Collects a multi-line SMTP reply: a line with "-" in position 3, such as "250-AUTH
        // XOAUTH2", continues it, and a line with a space there, such as "250 OK", ends it. A line
        // shorter than four characters also ends the reply, so a malformed line cannot make it
        // loop forever.
        std::string reply;
        for (;;) {
            const std::string line = Line();
            reply += (reply.empty() ? "" : "\n") + line;
            if (line.size() < 4 || line[3] != '-') return reply;
        }
    }
    // MSG_NOSIGNAL turns a peer that has closed into an error return instead of SIGPIPE, and a
    // short send counts as closed. An empty line sends a bare CRLF, which is the empty answer some
    // cases give to a 334 challenge.
    std::string Say(const std::string& line) {
        const std::string bytes = line + "\r\n";
        if (::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("the SMTP peer closed the connection");
        return Reply();
    }

private:
    // Returns the text before the next CRLF and keeps any bytes after it in FBuffer for the next
    // call. A line can therefore arrive split across chunks, or several lines in one chunk.
    std::string Line() {
        for (;;) {
            if (const std::size_t lf = FBuffer.find("\r\n"); lf != std::string::npos) {
                std::string line = FBuffer.substr(0, lf);
                FBuffer.erase(0, lf + 2);
                return line;
            }
            // Waits at most 15 s for data. A timeout, a recv error or end of stream (got == 0) all
            // throw, and the message includes what was buffered, which helps when a reply stops
            // halfway.
            pollfd p{FFd, POLLIN, 0};
            char chunk[4096];
            const ssize_t got = ::poll(&p, 1, 15000) == 1 ? ::recv(FFd, chunk, sizeof chunk, 0) : -1;
            if (got <= 0) throw std::runtime_error("no reply from the SMTP peer; so far: " + FBuffer);
            FBuffer.append(chunk, static_cast<std::size_t>(got));
        }
    }
    // The connected socket, owned by this object.
    int FFd;
    // Bytes received but not yet returned as lines.
    std::string FBuffer;
};

// The comma-separated mechanisms go to the SMTP peer unchanged. UseForTokenChecks then points that
// peer at this authorization server for its token checks.
TSmtpSpoolOptions TokenCheckingPeer(const TOAuthPeer& oauth, const std::string& mechanisms) {
    TSmtpSpoolOptions options;
    options.Mechanism = mechanisms;
    oauth.UseForTokenChecks(options);
    return options;
}

// The XOAUTH2 initial response: "user=", then "auth=Bearer <token>", each ended by 0x01, then one
// more 0x01, all Base64-encoded on the AUTH line.
std::string XOAuth2(const std::string& user, const std::string& token) {
    return "AUTH XOAUTH2 " + EncodeBase64("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01");
}
// The OAUTHBEARER form: a GS2 header "n,a=<user>," followed by host, port and auth key-values
// separated by 0x01. The user is not escaped, so this only suits names without "," or "=".
std::string OAuthBearer(const std::string& user, const std::string& token) {
    return "AUTH OAUTHBEARER " +
           EncodeBase64("n,a=" + user + ",\x01" + "host=localhost\x01port=25\x01" + "auth=Bearer " + token + "\x01\x01");
}

// rfind(prefix, 0) == 0 is a starts-with test, because the search may only begin at position 0.
std::vector<std::string> StartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

} // namespace

// Besides a successful grant, this checks that an application token carries no refresh token and
// no subject, that a wrong secret is refused, and that revoked and expired tokens stop being
// active.
TEST(OAuthPeers, ClientCredentialsTokensCarryTheScopeAskedForAndEndWhenExpired) {
    TOAuthPeer oauth;
    const TFields token = AppToken(oauth, oauth.Scope());
    ASSERT_EQ(token.at("http_status"), "200");
    EXPECT_EQ(token.at("scope"), oauth.Scope());
    EXPECT_EQ(token.at("expires_in"), "300");
    EXPECT_EQ(token.count("refresh_token"), 0U);

    TFields about = Introspect(oauth, token.at("access_token"));
    EXPECT_EQ(about.at("active"), "true");
    EXPECT_EQ(about.at("client_id"), TOAuthPeer::AppClientId());
    EXPECT_EQ(about.count("sub"), 0U) << "an application's token names no person";

    EXPECT_EQ(AppToken(oauth, "").count("scope"), 0U) << "no scope asked, none granted";
    const TFields wrongSecret = oauth.PostForm(oauth.TokenURL(), Form({{"grant_type", "client_credentials"},
                                                                       {"client_id", TOAuthPeer::AppClientId()},
                                                                       {"client_secret", "not-it"}}));
    EXPECT_EQ(wrongSecret.at("error"), "invalid_client");

    const std::string revoked = AppToken(oauth, oauth.Scope()).at("access_token");
    oauth.Revoke(revoked);
    EXPECT_EQ(Introspect(oauth, revoked).at("active"), "false");
    EXPECT_THROW(oauth.Revoke(revoked), std::runtime_error) << "gone";

    // Three access tokens were issued with the right secret, the first, the one without a scope
    // and the revoked one. The revoked one is already inactive, so two are left to expire.
    EXPECT_EQ(oauth.ExpireAccessTokens(), 2);
    EXPECT_EQ(Introspect(oauth, token.at("access_token")).at("active"), "false");
    EXPECT_EQ(oauth.Events("EXPIRED"), std::vector<std::string>{"EXPIRED 2 access tokens"});
}

// Follows one device grant from pending to approved to rotated to revoked. A second grant then
// shows that reuse detection ends the whole chain.
TEST(OAuthPeers, DeviceLoginPendsUntilApprovedAndRefreshTokensRotateUntilTheGrantIsRevoked) {
    TOAuthPeer oauth;
    const TFields device = oauth.PostForm(oauth.DeviceURL(), Form({{"client_id", TOAuthPeer::DeviceClientId()},
                                                                   {"scope", oauth.Scope() + " offline_access"}}));
    ASSERT_EQ(device.at("http_status"), "200");
    // The default poll interval is 1 s, so the poll after approval has to wait longer than that.
    EXPECT_EQ(device.at("interval"), "1");
    EXPECT_EQ(device.at("verification_uri"), oauth.VerificationURL());
    EXPECT_EQ(PollDevice(oauth, device.at("device_code")).at("error"), "authorization_pending");

    oauth.ApproveDevice(device.at("user_code"));
    EXPECT_EQ(oauth.Events("DEVICE ").at(0), "DEVICE " + device.at("user_code") + " approved");
    // Sleeping past the interval keeps the next poll from being answered slow_down instead of with
    // the tokens.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // the interval
    const TFields tokens = PollDevice(oauth, device.at("device_code"));
    ASSERT_EQ(tokens.at("http_status"), "200") << tokens.at("error");
    EXPECT_EQ(tokens.at("scope"), oauth.Scope());
    EXPECT_EQ(Introspect(oauth, tokens.at("access_token")).at("sub"), oauth.Account());
    // A user code that has been approved cannot be approved again.
    EXPECT_THROW(oauth.ApproveDevice(device.at("user_code")), std::runtime_error) << "a code serves once";

    const TFields rotated = Refresh(oauth, tokens.at("refresh_token"));
    ASSERT_EQ(rotated.at("http_status"), "200");
    EXPECT_NE(rotated.at("refresh_token"), tokens.at("refresh_token"));
    EXPECT_EQ(oauth.Events("TOKEN refresh_token").at(0),
              "TOKEN refresh_token client=" + TOAuthPeer::DeviceClientId() + " sub=" + oauth.Account() + " refresh=rotated");

    // Exactly one grant holds a refresh token at this point: the rotated one from this device
    // login.
    EXPECT_EQ(oauth.RevokeRefreshTokens(), 1);
    EXPECT_EQ(Refresh(oauth, rotated.at("refresh_token")).at("error"), "invalid_grant");
    // Revoking the grant also ends the access token it issued.
    EXPECT_EQ(Introspect(oauth, rotated.at("access_token")).at("active"), "false");

    // A rotated-away refresh token used again ends the grant it came from.
    const TFields second = DeviceLogin(oauth);
    ASSERT_EQ(second.at("http_status"), "200") << second.at("error");
    // The first rotation is used legitimately, which makes the original refresh token a
    // rotated-away one.
    const TFields next = Refresh(oauth, second.at("refresh_token"));
    EXPECT_EQ(Refresh(oauth, second.at("refresh_token")).at("error"), "invalid_grant");
    // Presenting the old token again must also kill "next", the newest token of the same grant.
    EXPECT_EQ(Refresh(oauth, next.at("refresh_token")).at("error"), "invalid_grant");
}

// A server with a 5 s interval: an immediate second poll is too early.
TEST(OAuthPeers, DevicePollsSoonerThanTheIntervalAreAnsweredSlowDownAndLengthenIt) {
    TOAuthPeerOptions options;
    options.DeviceInterval = 5;
    TOAuthPeer oauth(options);
    const TFields device = oauth.PostForm(oauth.DeviceURL(), Form({{"client_id", TOAuthPeer::DeviceClientId()},
                                                                   {"scope", oauth.Scope()}}));
    EXPECT_EQ(device.at("interval"), "5");
    EXPECT_EQ(PollDevice(oauth, device.at("device_code")).at("error"), "authorization_pending");
    const TFields again = PollDevice(oauth, device.at("device_code"));
    EXPECT_EQ(again.at("error"), "slow_down");
    // Each slow_down adds the interval again, 5 + 5 = 10, as the error description shows.
    EXPECT_EQ(again.at("error_description"), "poll at most every 10 seconds");
}

// Passing false to ApproveDevice plays the person denying the request.
TEST(OAuthPeers, DeviceLoginDeniedByThePersonEndsInAccessDenied) {
    TOAuthPeer oauth;
    const TFields device = oauth.PostForm(oauth.DeviceURL(), Form({{"client_id", TOAuthPeer::DeviceClientId()},
                                                                   {"scope", oauth.Scope() + " offline_access"}}));
    oauth.ApproveDevice(device.at("user_code"), false);
    EXPECT_EQ(PollDevice(oauth, device.at("device_code")).at("error"), "access_denied");
    // The code has the device-code shape but was never issued, so approving it throws.
    EXPECT_THROW(oauth.ApproveDevice("BCDF-GHJK"), std::runtime_error) << "no such code";
}

// The redirect port is arbitrary. The server is expected to accept any port on the loopback
// address for the native client.
TEST(OAuthPeers, CodeWithPkceReachesAnyLoopbackPortWithItsStateAndNeedsTheVerifier) {
    TOAuthPeer oauth;
    const std::string verifier = "a-verifier-of-the-test-that-is-long-enough-for-rfc-7636";
    const std::string redirect = "http://127.0.0.1:49321/";
    auto authorizeUrl = [&](const std::string& state) {
        return oauth.AuthorizeURL() + "?" +
               Form({{"client_id", TOAuthPeer::NativeClientId()}, {"response_type", "code"},
                     {"redirect_uri", redirect}, {"scope", oauth.Scope() + " offline_access"}, {"state", state},
                     {"code_challenge", Base64Url(Sha256(verifier))}, {"code_challenge_method", "S256"}});
    };
    auto code = [](const std::string& location) {
        const std::size_t at = location.find("code=");
        return at == std::string::npos ? std::string() : location.substr(at + 5, location.find('&', at) - at - 5);
    };
    auto exchange = [&](const std::string& theCode, const std::string& theVerifier) {
        return oauth.PostForm(oauth.TokenURL(), Form({{"grant_type", "authorization_code"},
                                                      {"client_id", TOAuthPeer::NativeClientId()},
                                                      {"code", theCode}, {"redirect_uri", redirect},
                                                      {"code_verifier", theVerifier}}));
    };

    const std::string location = oauth.AuthorizationRedirect(authorizeUrl("s-1"));
    EXPECT_EQ(location.rfind(redirect + "?code=", 0), 0U) << location;
    EXPECT_NE(location.find("state=s-1"), std::string::npos) << location;
    const TFields tokens = exchange(code(location), verifier);
    ASSERT_EQ(tokens.at("http_status"), "200") << tokens.at("error");
    EXPECT_EQ(tokens.count("refresh_token"), 1U);
    // The same code, exchanged a second time with the correct verifier, is refused.
    EXPECT_EQ(exchange(code(location), verifier).at("error"), "invalid_grant") << "a code serves once";

    const std::string another = oauth.AuthorizationRedirect(authorizeUrl("s-2"));
    // A fresh code with a verifier that does not hash to its challenge is refused.
    EXPECT_EQ(exchange(code(another), verifier + "x").at("error"), "invalid_grant");

    // The denial is returned to the client through the redirect, with the state kept.
    const std::string denied = oauth.AuthorizationRedirect(authorizeUrl("s-3"), false);
    EXPECT_NE(denied.find("error=access_denied"), std::string::npos) << denied;
    EXPECT_NE(denied.find("state=s-3"), std::string::npos) << denied;

    // The code_challenge and the scope are both missing. The error still arrives as a redirect
    // because the redirect address itself is valid.
    const std::string withoutPkce = oauth.AuthorizationRedirect(
        oauth.AuthorizeURL() + "?" +
        Form({{"client_id", TOAuthPeer::NativeClientId()}, {"response_type", "code"}, {"redirect_uri", redirect}}));
    EXPECT_NE(withoutPkce.find("error=invalid_request"), std::string::npos) << withoutPkce;

    // An address other than the loopback one stays with the server: its error page.
    EXPECT_THROW(oauth.AuthorizationRedirect(oauth.AuthorizeURL() + "?" +
                                             Form({{"client_id", TOAuthPeer::NativeClientId()},
                                                   {"response_type", "code"},
                                                   {"redirect_uri", "https://mail.example.org/"},
                                                   {"code_challenge", Base64Url(Sha256(verifier))},
                                                   {"code_challenge_method", "S256"}})),
                 std::runtime_error);
    // The server's rejected page is recorded as a PAGE_ERROR event naming invalid_redirect_uri.
    EXPECT_EQ(oauth.Events("PAGE_ERROR").at(0).rfind("PAGE_ERROR invalid_redirect_uri", 0), 0U);
}

// The expected AUTH line lists OAUTHBEARER before XOAUTH2 whatever order was asked for, so the
// peer's own order is what gets checked.
TEST(OAuthPeers, SmtpPeerOffersTheTokenLoginsAskedFor) {
    TOAuthPeer oauth;
    const struct {
        std::string Mechanisms;
        std::string AuthLine;
    } cases[] = {
        {"XOAUTH2", "250 AUTH XOAUTH2"},
        {"OAUTHBEARER", "250 AUTH OAUTHBEARER"},
        {"XOAUTH2,OAUTHBEARER", "250 AUTH OAUTHBEARER XOAUTH2"},
        {"LOGIN,PLAIN", "250 AUTH LOGIN PLAIN"},
        {"LOGIN", "250 AUTH LOGIN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mechanisms);
        TSmtpSpoolServer smtp(TokenCheckingPeer(oauth, c.Mechanisms));
        TSmtpLines session(smtp.Port());
        // Reads the greeting before EHLO, so that the next reply belongs to EHLO.
        session.Reply();
        const std::string ehlo = session.Say("EHLO client.test");
        // Turns "250 AUTH X" into "250-AUTH X\n". The AUTH line must therefore be a continuation
        // line and end exactly there, which keeps "250 AUTH LOGIN" from matching "250-AUTH LOGIN
        // PLAIN".
        EXPECT_NE(ehlo.find(c.AuthLine.substr(0, 3) + "-" + c.AuthLine.substr(4) + "\n"), std::string::npos) << ehlo;
        if (c.Mechanisms.find("XOAUTH2") == std::string::npos) {
            // When XOAUTH2 was not offered, the peer answers an attempt to use it with 504.
            EXPECT_EQ(session.Say("AUTH XOAUTH2").substr(0, 4), "504 ");
        }
    }
}

// All tokens are fetched before the SMTP peer starts. Each case then uses its own connection to
// the same peer.
TEST(OAuthPeers, SmtpPeerAcceptsOnlyTokensTheServerCallsActiveForThatMailbox) {
    TOAuthPeer oauth;
    const std::string app = AppToken(oauth, oauth.Scope()).at("access_token");
    const std::string noScope = AppToken(oauth, "").at("access_token");
    const std::string person = DeviceLogin(oauth).at("access_token");
    const std::string mailbox = oauth.Account();
    // The loop applies each change to the server once, when the stage changes and never back, so
    // the cases must be listed in this stage order.
    enum class TWhen { Now, AfterRevocation, AfterExpiry }; // in this order
    const struct {
        const char* Name;
        std::string Login;
        TWhen When;
        // The client's line after the 334 challenge. An empty string sends a bare CRLF, and "AQ=="
        // is Base64 for the single 0x01 byte that OAUTHBEARER sends.
        std::string Answer; // to the 334 error
        // expected
        std::string Peer; // the peer's AUTH line, up to its reason
        // Left empty, the case expects acceptance and no 334 challenge at all.
        std::string Error = {}; // the 334's JSON; empty: accepted
    } cases[] = {
        {"application token, XOAUTH2", XOAuth2(mailbox, app), TWhen::Now, "", "AUTH " + mailbox + " ok XOAUTH2"},
        {"application token, OAUTHBEARER", OAuthBearer(mailbox, app), TWhen::Now, "", "AUTH " + mailbox + " ok OAUTHBEARER"},
        {"person's token", XOAuth2(mailbox, person), TWhen::Now, "", "AUTH " + mailbox + " ok XOAUTH2"},
        {"application token, other mailbox", XOAuth2("ops@example.com", app), TWhen::Now, "",
         "AUTH ops@example.com refused XOAUTH2 application token may not send as ops@example.com",
         R"({"status":"401","schemes":"bearer","scope":"mail.send"})"},
        {"person's token, other mailbox", OAuthBearer("ops@example.com", person), TWhen::Now, "AQ==",
         "AUTH ops@example.com refused OAUTHBEARER token of " + mailbox + ", not ops@example.com",
         R"({"status":"invalid_token","scope":"mail.send","openid-configuration":")" + oauth.Issuer() +
             R"(/.well-known/openid-configuration"})"},
        {"token without the scope", XOAuth2(mailbox, noScope), TWhen::Now, "",
         "AUTH " + mailbox + " refused XOAUTH2 token without scope mail.send",
         R"({"status":"401","schemes":"bearer","scope":"mail.send"})"},
        {"made-up token", XOAuth2(mailbox, "not-a-token"), TWhen::Now, "", "AUTH " + mailbox + " refused XOAUTH2 inactive token",
         R"({"status":"401","schemes":"bearer","scope":"mail.send"})"},
        {"person's token after revocation", XOAuth2(mailbox, person), TWhen::AfterRevocation, "",
         "AUTH " + mailbox + " refused XOAUTH2 inactive token", R"({"status":"401","schemes":"bearer","scope":"mail.send"})"},
        {"application token after revocation", XOAuth2(mailbox, app), TWhen::AfterRevocation, "",
         "AUTH " + mailbox + " ok XOAUTH2"},
        {"expired token", XOAuth2(mailbox, app), TWhen::AfterExpiry, "", "AUTH " + mailbox + " refused XOAUTH2 inactive token",
         R"({"status":"401","schemes":"bearer","scope":"mail.send"})"},
    };
    TSmtpSpoolServer smtp(TokenCheckingPeer(oauth, "XOAUTH2,OAUTHBEARER"));
    TWhen now = TWhen::Now;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.When != now) {
            if (c.When == TWhen::AfterExpiry) oauth.ExpireAccessTokens();
            // RevokeRefreshTokens only ends grants that have refresh tokens. The application token
            // has none, which is why the case after revocation that uses it still succeeds.
            if (c.When == TWhen::AfterRevocation) oauth.RevokeRefreshTokens();
            now = c.When;
        }
        {
            TSmtpLines session(smtp.Port());
            session.Reply();
            session.Say("EHLO client.test");
            const std::string reply = session.Say(c.Login);
            if (c.Error.empty()) {
                EXPECT_EQ(reply, "235 2.7.0 Authentication successful");
                EXPECT_EQ(session.Say("MAIL FROM:<" + mailbox + ">").substr(0, 4), "250 ");
            } else {
                ASSERT_EQ(reply.substr(0, 4), "334 ") << reply;
                // The 334 payload is the peer's Base64-encoded JSON status, compared after
                // decoding.
                EXPECT_EQ(DecodeBase64(reply.substr(4)), c.Error);
                EXPECT_EQ(session.Say(c.Answer), "535 5.7.8 Authentication credentials invalid");
            }
            session.Say("QUIT");
        }
        // Lines are read once per case, so each case sees only its own connection's single AUTH
        // line.
        const std::vector<std::string> lines = smtp.LinesUntilClosed();
        const std::vector<std::string> auth = StartingWith(lines, "AUTH ");
        ASSERT_EQ(auth.size(), 1U);
        EXPECT_EQ(auth[0].substr(0, c.Peer.size()), c.Peer);
        if (!c.Error.empty()) {
            EXPECT_EQ(StartingWith(lines, "AUTH_ERROR_ANSWER "),
                      std::vector<std::string>{c.Answer.empty() ? "AUTH_ERROR_ANSWER empty" : "AUTH_ERROR_ANSWER x01"});
        }
        // EHLO, AUTH, (MAIL,) QUIT: the lines that carry the token are not printed
        const std::vector<std::string> commands = StartingWith(lines, "CMD ");
        // Accepted logins add a MAIL command, so four commands are expected instead of three.
        EXPECT_EQ(commands.size(), c.Error.empty() ? 4U : 3U);
        // The expected "CMD AUTH" line ends at the mechanism, cut from the login line between
        // "AUTH " and the next space. The Base64 token never appears in it.
        EXPECT_EQ(commands.at(1), "CMD AUTH tls=0 " + c.Login.substr(5, c.Login.find(' ', 5) - 5));
    }
}
