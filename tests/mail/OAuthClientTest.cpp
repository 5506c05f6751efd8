// The OAuth client against a real authorization server (oidc-provider over
// HTTPS with the test CA): every grant, the provider's refusals as the user
// reads them, certificate checks, and the loopback redirect's state check.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <regex>
#include <thread>

#include "mail/OAuthClient.h"
#include "mail/OAuthLogin.h"
#include "tests/peers/OAuthPeer.h"
#include "tests/support/ShellRun.h"

namespace {

using namespace std::chrono_literals;

// Fixture sharing one authorization server across the suite: SetUpTestSuite creates it before the
// first test and TearDownTestSuite destroys it after the last, so Peer() and every helper built on
// it may only be called while a test of this suite runs.
class OAuthClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = std::make_unique<TOAuthPeer>(); }
    static void TearDownTestSuite() { peer_.reset(); }
    static TOAuthPeer& Peer() { return *peer_; }

    // A client of the peer with the test CA.
    static TOAuthEndpoint Endpoint(const std::string& clientId, const std::string& secret = {}) {
        TOAuthEndpoint e;
        e.TokenURL = Peer().TokenURL();
        e.AuthorizeURL = Peer().AuthorizeURL();
        // offline_access is the OpenID Connect scope for asking for a refresh token; the grant
        // tests expect one, while the client-credentials tests put back the bare scope.
        e.Scope = Peer().Scope() + " offline_access";
        e.ClientId = clientId;
        e.ClientSecret = secret;
        // The test CA lets the client verify the peer's HTTPS certificate; the failure cases clear
        // CAFile to show what happens without it.
        e.CAFile = Peer().CAFile();
        return e;
    }
    // Only the device client id, with no secret, plus the device authorization address; in these
    // tests an endpoint with DeviceURL set gives a device prompt, and one without it a loopback
    // prompt.
    static TOAuthEndpoint DeviceEndpoint() {
        TOAuthEndpoint e = Endpoint(TOAuthPeer::DeviceClientId());
        e.DeviceURL = Peer().DeviceURL();
        return e;
    }

    // The whole device login as a person would do it: the code approved at
    // the server's pages while the client polls.
    static TOAuthTokens DeviceLogin() {
        // Nothing cancels this login; the token is passed only because RunOAuthLogin takes one.
        TOAuthCancel cancel;
        std::future<void> person;
        // The approval runs on its own thread so the callback returns at once and the client can
        // keep polling; the future is held outside the lambda because a std::async future's
        // destructor waits for its task, which would block inside the callback.
        TOAuthTokens tokens = RunOAuthLogin(DeviceEndpoint(), [&](const TOAuthLoginPrompt& prompt) {
            person = std::async(std::launch::async, [code = prompt.UserCode] { Peer().ApproveDevice(code); });
        }, cancel);
        // Joins the approving thread after the login returns, and rethrows anything it threw.
        person.get();
        return tokens;
    }

    // An inline static member needs no separate definition outside the class.
    static inline std::unique_ptr<TOAuthPeer> peer_;
};


TEST_F(OAuthClientTest, ClientCredentialsGiveAnAccessTokenWithItsLifetime) {
    TOAuthEndpoint app = Endpoint(TOAuthPeer::AppClientId(), TOAuthPeer::AppClientSecret());
    // Asking for the bare scope, without offline_access, is why this grant's reply carries no
    // refresh token.
    app.Scope = Peer().Scope();
    const TOAuthTokens tokens = RequestClientCredentials(app);
    EXPECT_FALSE(tokens.AccessToken.empty());
    EXPECT_TRUE(tokens.RefreshToken.empty());
    EXPECT_EQ(tokens.ExpiresIn, 300s); // the peer's access token lifetime
    // The peer's event log must record a client_credentials grant for the app client.
    EXPECT_FALSE(Peer().Events("TOKEN client_credentials client=quorvel-app", 5000).empty());
}

// The device grant: the code is shown, the client polls while the person has
// not approved yet (authorization_pending), then gets a refresh token that
// works, once: the server rotates it.
TEST_F(OAuthClientTest, DeviceLoginThenRefreshRotatesTheToken) {
    TOAuthCancel cancel;
    std::future<void> person;
    TOAuthLoginPrompt shown;
    const TOAuthTokens tokens = RunOAuthLogin(DeviceEndpoint(), [&](const TOAuthLoginPrompt& prompt) {
        // The prompt is copied out so that what was shown can be checked after the login returns.
        shown = prompt;
        // The person is slow: the client's first polls find the login pending.
        person = std::async(std::launch::async, [code = prompt.UserCode] {
            // The delay lets the client poll at least once before approval, which the
            // authorization_pending event check below depends on.
            std::this_thread::sleep_for(2500ms);
            Peer().ApproveDevice(code);
        });
    }, cancel);
    person.get();
    EXPECT_TRUE(shown.Device);
    // rfind(x, 0) == 0 is a starts-with check: the shown address must begin with the peer's
    // issuer.
    EXPECT_EQ(shown.Address.rfind(Peer().Issuer(), 0), 0u) << shown.Address;
    EXPECT_FALSE(shown.UserCode.empty());
    EXPECT_GT(shown.ExpiresIn.count(), 0);
    EXPECT_FALSE(tokens.AccessToken.empty());
    ASSERT_FALSE(tokens.RefreshToken.empty());
    EXPECT_FALSE(Peer().Events("GRANT_ERROR urn:ietf:params:oauth:grant-type:device_code client=quorvel-device authorization_pending", 5000).empty());

    const TOAuthTokens renewed = RequestRefresh(DeviceEndpoint(), tokens.RefreshToken);
    EXPECT_FALSE(renewed.AccessToken.empty());
    EXPECT_FALSE(renewed.RefreshToken.empty());
    // The server rotates refresh tokens, so the renewed one must differ from the first.
    EXPECT_NE(renewed.RefreshToken, tokens.RefreshToken);
    // The old one, used again, is refused, and the person is told what to do.
    try {
        (void)RequestRefresh(DeviceEndpoint(), tokens.RefreshToken);
        // Reached only if the reused token was accepted; FAIL() also returns from the test.
        FAIL() << "a used refresh token was accepted";
    } catch (const EOAuthError& e) {
        EXPECT_EQ(e.Error, "invalid_grant");
        // A refused refresh token is the case where NeedsLogin is true, and the message starts
        // with the provider's code and names oauth-login as the way out.
        EXPECT_TRUE(e.NeedsLogin());
        EXPECT_EQ(e.Message.rfind("invalid_grant: ", 0), 0u) << e.Message;
        EXPECT_NE(e.Message.find("oauth-login"), std::string::npos) << e.Message;
    }
}

// A poll that comes before the interval is answered slow_down; the client
// then waits 5 seconds longer, and its next poll is accepted. Here another
// poll of the same code, shortly before the client's first, makes that one
// too early.
TEST_F(OAuthClientTest, SlowDownLengthensThePollingInterval) {
    TOAuthPeerOptions options;
    // A separate peer with a 2 s poll interval, so the shared peer's state and log stay untouched
    // and the slow_down counts below see only this test's polls.
    options.DeviceInterval = 2;
    TOAuthPeer strict(options);
    TOAuthEndpoint endpoint = DeviceEndpoint();
    endpoint.TokenURL = strict.TokenURL();
    endpoint.DeviceURL = strict.DeviceURL();
    // The device authorization is requested directly instead of through RunOAuthLogin, so the test
    // holds the device code and can poll alongside the client.
    const TDeviceAuthorization device = RequestDeviceAuthorization(endpoint);
    ASSERT_EQ(device.Interval, 2s);
    TOAuthCancel cancel;
    const auto start = std::chrono::steady_clock::now();
    // The client polls on its own thread and blocks until approval; it captures endpoint, device
    // and cancel by reference, so they must outlive client.get().
    auto client = std::async(std::launch::async, [&] { return PollDeviceToken(endpoint, device, cancel); });
    std::this_thread::sleep_for(1200ms);
    // Trace: the client's first poll is due at 2 s; this poll at about 1.2 s with the same device
    // code is answered authorization_pending and becomes the code's latest poll, so the client's
    // poll at 2 s comes 0.8 s after it, under the interval, and is answered slow_down.
    const TShellRun other = RunShell("curl -sS --cacert '" + strict.CAFile() + "' -d grant_type=urn:ietf:params:oauth:grant-type:device_code -d device_code=" +
                                     device.DeviceCode + " -d client_id=" + TOAuthPeer::DeviceClientId() + " '" + strict.TokenURL() + "'");
    EXPECT_NE(other.Out.find("authorization_pending"), std::string::npos) << other.Out;
    const std::string slowDown = "GRANT_ERROR urn:ietf:params:oauth:grant-type:device_code client=quorvel-device slow_down";
    // Exactly one slow_down must be logged before approving; if none came, ASSERT ends the test
    // here.
    ASSERT_EQ(strict.Events(slowDown, 5000).size(), 1u);
    // Approved only after the refusal was seen, so the client's next poll, 2 + 5 s after the
    // refused one, succeeds.
    strict.ApproveDevice(device.UserCode);
    const TOAuthTokens tokens = client.get();
    EXPECT_FALSE(tokens.RefreshToken.empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s + 7s); // the first poll after 2 s, the next 2 + 5 s later
    // Still one: the lengthened wait kept the client's later poll from being refused again.
    EXPECT_EQ(strict.Events(slowDown).size(), 1u);
}

// The loopback login: the browser is sent back to 127.0.0.1 with the code,
// which the client exchanges with its PKCE verifier.
TEST_F(OAuthClientTest, LoopbackLoginWithPkce) {
    // A public client without a secret and a confidential one with its secret must both complete
    // the same PKCE login and refresh.
    const struct {
        const char* name;
        std::string clientId, secret;
    } clients[] = {
        {"public client", TOAuthPeer::NativeClientId(), ""},
        {"confidential client", TOAuthPeer::DesktopClientId(), TOAuthPeer::DesktopClientSecret()},
    };
    for (const auto& c : clients) {
        // SCOPED_TRACE labels each failure with the client it came from.
        SCOPED_TRACE(c.name);
        TOAuthCancel cancel;
        std::future<std::string> browser;
        TOAuthLoginPrompt shown;
        const TOAuthTokens tokens = RunOAuthLogin(Endpoint(c.clientId, c.secret), [&](const TOAuthLoginPrompt& prompt) {
            shown = prompt;
            // The simulated browser opens the shown address on another thread and returns the
            // redirect it was sent to, while RunOAuthLogin waits for that redirect on the
            // loopback.
            browser = std::async(std::launch::async, [address = prompt.Address] { return Peer().CompleteAuthorization(address); });
        }, cancel);
        const std::string redirect = browser.get();
        EXPECT_FALSE(shown.Device);
        EXPECT_NE(shown.Address.find("code_challenge_method=S256"), std::string::npos) << shown.Address;
        EXPECT_TRUE(std::regex_search(redirect, std::regex("^http://127\\.0\\.0\\.1:[0-9]+/\\?code="))) << redirect;
        EXPECT_FALSE(tokens.AccessToken.empty());
        EXPECT_FALSE(tokens.RefreshToken.empty());
        // The refresh token must work with the same settings, secret included for the confidential
        // client.
        EXPECT_FALSE(RequestRefresh(Endpoint(c.clientId, c.secret), tokens.RefreshToken).AccessToken.empty());
    }
}

// A redirect that does not carry this login's state is refused, the browser
// gets an error page and nothing is exchanged.
TEST_F(OAuthClientTest, LoopbackRefusesAnotherState) {
    // Listener, PKCE values and address are built by hand instead of through RunOAuthLogin, so the
    // test knows this login's state and can forge the redirect.
    TLoopbackListener listener;
    const TPkce pkce = TPkce::Make();
    const std::string address = AuthorizationAddress(Endpoint(TOAuthPeer::NativeClientId()), pkce, listener.RedirectUri());
    auto browser = std::async(std::launch::async, [&] {
        std::string redirect = Peer().AuthorizationRedirect(address);
        const auto at = redirect.find("state=" + pkce.State);
        if (at == std::string::npos) throw std::runtime_error("no state in " + redirect);
        // Replaces "state=" and the real value, 6 + State.size() characters, with state=forged;
        // throwing when no state is found makes browser.get() rethrow instead of delivering an
        // unforged redirect.
        redirect.replace(at, 6 + pkce.State.size(), "state=forged");
        return Peer().DeliverRedirect(redirect);
    });
    TOAuthCancel cancel;
    try {
        (void)listener.WaitForCode(pkce.State, 30s, cancel);
        FAIL() << "a forged state was accepted";
    } catch (const EOAuthError& e) {
        EXPECT_EQ(e.Error, "state_mismatch");
    }
    // The simulated browser must have been answered with status 400, the error page.
    EXPECT_EQ(browser.get(), 400);
}

// The person says no: the provider's error reaches the user with advice.
TEST_F(OAuthClientTest, RefusedConsentIsAccessDenied) {
    // Consent is refused once on the device path and once on the loopback path.
    const struct {
        const char* name;
        bool device;
    } cases[] = {{"device", true}, {"loopback", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TOAuthCancel cancel;
        std::future<void> person;
        try {
            (void)RunOAuthLogin(c.device ? DeviceEndpoint() : Endpoint(TOAuthPeer::NativeClientId()),
                                [&](const TOAuthLoginPrompt& prompt) {
                                    // The prompt is copied into the thread because the callback's
                                    // reference ends when it returns, while the thread runs on.
                                    person = std::async(std::launch::async, [prompt] {
                                        // false makes the simulated person refuse instead of
                                        // approve.
                                        if (prompt.Device) Peer().ApproveDevice(prompt.UserCode, false);
                                        else (void)Peer().CompleteAuthorization(prompt.Address, false);
                                    });
                                },
                                cancel);
            // ADD_FAILURE instead of FAIL, so the loop goes on and person.get() below still joins
            // the thread.
            ADD_FAILURE() << "a refused login succeeded";
        } catch (const EOAuthError& e) {
            EXPECT_EQ(e.Error, "access_denied");
            EXPECT_EQ(e.Message.rfind("access_denied", 0), 0u) << e.Message;
        }
        // Joined after the try on both outcomes, so the refusing thread has ended and its
        // exceptions surface.
        person.get();
    }
}

// Refusals and failures as the user reads them: the provider's error and
// description, or ours, always with the code first.
TEST_F(OAuthClientTest, FailuresNameTheErrorAndWhatToDo) {
    // The working app endpoint with the bare scope; each case below changes one field of a copy.
    TOAuthEndpoint app = Endpoint(TOAuthPeer::AppClientId(), TOAuthPeer::AppClientSecret());
    app.Scope = Peer().Scope();
    // error is the expected code and inMessage a part the message must hold: a wrong secret gives
    // invalid_client naming ClientSecret, http instead of https or an empty ClientId or unreadable
    // CAFile give bad_settings, no CAFile leaves the test CA unknown and gives transport naming
    // the certificate, and port 1 with nothing listening gives transport naming the host.
    const struct {
        const char* name;
        TOAuthEndpoint endpoint;
        std::string error, inMessage;
    } cases[] = {
        {"wrong client secret", [&] { auto e = app; e.ClientSecret = "wrong"; return e; }(), "invalid_client", "ClientSecret"},
        {"unknown client", [&] { auto e = app; e.ClientId = "nobody"; return e; }(), "invalid_client", "invalid_client: "},
        {"plain http", [&] { auto e = app; e.TokenURL = "http://127.0.0.1:" + std::to_string(Peer().Port()) + "/token"; return e; }(),
         "bad_settings", "not an https address"},
        {"no client id", [&] { auto e = app; e.ClientId.clear(); return e; }(), "bad_settings", "ClientId"},
        {"unreadable CA file", [&] { auto e = app; e.CAFile = "/nonexistent/ca.pem"; return e; }(), "bad_settings", "CAFile"},
        {"certificate of an unknown CA", [&] { auto e = app; e.CAFile.clear(); return e; }(), "transport", "certificate"},
        {"nothing listening", [&] { auto e = app; e.TokenURL = "https://127.0.0.1:1/token"; return e; }(), "transport", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)RequestClientCredentials(c.endpoint);
            ADD_FAILURE() << "succeeded";
        } catch (const EOAuthError& e) {
            EXPECT_EQ(e.Error, c.error) << e.Message;
            // The code must come first in the message.
            EXPECT_EQ(e.Message.rfind(c.error, 0), 0u) << e.Message;
            EXPECT_NE(e.Message.find(c.inMessage), std::string::npos) << e.Message;
            // None of these failures asks for a new login, unlike the reused refresh token.
            EXPECT_FALSE(e.NeedsLogin());
        }
    }
    // Certificate checks turned off by the user: the same server is accepted.
    TOAuthEndpoint unchecked = app;
    unchecked.CAFile.clear();
    // With VerifyPeer off and no CA file the certificate is not checked, so the request that
    // failed as an unknown CA now succeeds.
    unchecked.VerifyPeer = false;
    EXPECT_FALSE(RequestClientCredentials(unchecked).AccessToken.empty());
}

// The loopback wait ends: after its time, and at once when cancelled.
TEST_F(OAuthClientTest, LoopbackWaitEnds) {
    TLoopbackListener listener;
    TOAuthCancel idle;
    auto start = std::chrono::steady_clock::now();
    try {
        (void)listener.WaitForCode("s", 1s, idle);
        FAIL();
    } catch (const EOAuthError& e) {
        EXPECT_EQ(e.Error, "timeout");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    TOAuthCancel cancel;
    // Another thread cancels after 300 ms; the 60 s wait must end as cancelled within 2 s, so the
    // wait watches the cancel token and not only its limit.
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        cancel.Cancel();
    });
    start = std::chrono::steady_clock::now();
    try {
        (void)listener.WaitForCode("s", 60s, cancel);
        ADD_FAILURE();
    } catch (const EOAuthError& e) {
        EXPECT_EQ(e.Error, "cancelled");
    }
    // Joined before the time check so the stopper never outlives cancel.
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Replies as providers write them, and the ones a client must not believe.
TEST(OAuthRepliesTest, TokenReplies) {
    // An empty error means the reply must be accepted with the given tokens and lifetime in
    // seconds; otherwise it must throw that code.
    const struct {
        const char* name;
        long status;
        std::string body;
        std::string error; // empty: accepted
        std::string access, refresh;
        long expires;
    } cases[] = {
        {"Microsoft", 200, R"({"token_type":"Bearer","scope":"https://outlook.office.com/SMTP.Send","expires_in":3599,"ext_expires_in":3599,"access_token":"eyJ0","refresh_token":"0.AQ"})", "", "eyJ0", "0.AQ", 3599},
        {"Google", 200, "{\n \"access_token\": \"ya29\",\n \"expires_in\": 3599,\n \"scope\": \"https://mail.google.com/\",\n \"token_type\": \"Bearer\"\n}", "", "ya29", "", 3599},
        {"expires_in as a string", 200, R"({"access_token":"a","token_type":"bearer","expires_in":"3600"})", "", "a", "", 3600},
        {"no expires_in", 200, R"({"access_token":"a"})", "", "a", "", 0},
        {"provider error with a multi-line description", 400, R"({"error":"invalid_grant","error_description":"AADSTS70008: expired.\r\nTrace ID: 1"})", "invalid_grant", "", "", 0},
        {"error sent with 200", 200, R"({"error":"invalid_request"})", "invalid_request", "", "", 0},
        {"HTML error page", 502, "<html>Bad Gateway</html>", "bad_reply", "", "", 0},
        {"no access_token", 200, R"({"token_type":"Bearer"})", "bad_reply", "", "", 0},
        {"another token type", 200, R"({"access_token":"a","token_type":"mac"})", "bad_reply", "", "", 0},
        {"negative lifetime", 200, R"({"access_token":"a","expires_in":-5})", "bad_reply", "", "", 0},
        {"control character in a token", 200, "{\"access_token\":\"a\\r\\nQUIT\"}", "bad_reply", "", "", 0},
        {"empty error code", 400, R"({"error":""})", "bad_reply", "", "", 0},
        {"success without a body", 200, "", "bad_reply", "", "", 0},
        {"not an object", 200, "[]", "bad_reply", "", "", 0},
    };
    // Trace: expires_in "3600" as a string is read as 3600 and a missing one as 0; an error body
    // with status 200 is still an error; an HTML 502 page, no access_token, a token type other
    // than bearer in either case, a negative lifetime, a control character in a token, an empty
    // error code, an empty body or a JSON array all give bad_reply.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // ParseTokenReply judges the status and body alone, without any network.
            const TOAuthTokens tokens = ParseTokenReply(c.status, c.body);
            // Reaching here when an error was expected fails with "accepted".
            EXPECT_EQ(c.error, "") << "accepted";
            EXPECT_EQ(tokens.AccessToken, c.access);
            EXPECT_EQ(tokens.RefreshToken, c.refresh);
            EXPECT_EQ(tokens.ExpiresIn.count(), c.expires);
        } catch (const EOAuthError& e) {
            EXPECT_EQ(e.Error, c.error) << e.Message;
            // No message may contain a newline, even when the provider's description spans lines.
            EXPECT_EQ(e.Message.find('\n'), std::string::npos) << e.Message;
        }
    }
    try {
        (void)ParseTokenReply(400, R"({"error":"invalid_grant","error_description":"AADSTS70008: expired.\r\nTrace ID: 1"})");
    } catch (const EOAuthError& e) {
        // The CR LF pair in the description becomes one space: "expired.\r\nTrace ID: 1" becomes
        // "expired. Trace ID: 1".
        EXPECT_EQ(e.Description, "AADSTS70008: expired. Trace ID: 1");
    }
}

TEST(OAuthRepliesTest, DeviceReplies) {
    // A reply with verification_uri and a numeric interval and lifetime.
    const TDeviceAuthorization microsoft = ParseDeviceReply(
        200, R"({"user_code":"GQVQ-JKEC","device_code":"Gm","verification_uri":"https://microsoft.com/devicelogin","expires_in":900,"interval":5,"message":"To sign in..."})");
    EXPECT_EQ(microsoft.UserCode, "GQVQ-JKEC");
    EXPECT_EQ(microsoft.VerificationUri, "https://microsoft.com/devicelogin");
    EXPECT_EQ(microsoft.ExpiresIn, 900s);
    EXPECT_EQ(microsoft.Interval, 5s);
    const TDeviceAuthorization google = ParseDeviceReply(
        200, R"({"device_code":"AH","user_code":"WDJB-MJHT","verification_url":"https://www.google.com/device","expires_in":"1800"})");
    // The other spelling, verification_url, fills the same VerificationUri field, and its string
    // expires_in is accepted.
    EXPECT_EQ(google.VerificationUri, "https://www.google.com/device");
    EXPECT_EQ(google.Interval, 5s); // RFC 8628's default when none is given
    // Each refused body lacks the user code, the verification address or the lifetime, or carries
    // a control character in the user code; every one must throw EOAuthError.
    const struct {
        const char* name;
        std::string body;
    } refused[] = {
        {"no user code", R"({"device_code":"d","verification_uri":"https://v","expires_in":9})"},
        {"no address", R"({"device_code":"d","user_code":"u","expires_in":9})"},
        {"no lifetime", R"({"device_code":"d","user_code":"u","verification_uri":"https://v"})"},
        {"escape sequence in the code", "{\"device_code\":\"d\",\"user_code\":\"\\u001b[2J\",\"verification_uri\":\"https://v\",\"expires_in\":9}"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW((void)ParseDeviceReply(200, c.body), EOAuthError);
    }
}

} // namespace
