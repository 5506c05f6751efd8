#pragma once
// The authorization server of the OAuth mail tests: tests/peers/oauth/server.mjs
// (the npm package oidc-provider) over HTTPS on a free port of 127.0.0.1, with
// the certificate "localhost" of TTestCertificates, for the life of the object.
//
// It knows one person, Account() (default "backup@example.com"), who logs in by
// name on the server's own interaction pages, and these clients (confidential
// ones authenticate with client_secret_post: id and secret in the form body):
//   AppClientId()/AppClientSecret()       client_credentials, scope Scope()
//   DeviceClientId()                      public: device_code + refresh_token
//   NativeClientId()                      public: authorization_code with PKCE
//                                         (S256 required) + refresh_token;
//                                         redirect http://127.0.0.1:<any port>/
//   DesktopClientId()/DesktopClientSecret() confidential: device_code,
//                                         authorization_code (PKCE) and refresh_token,
//                                         same loopback redirect
// Every refresh grant rotates the refresh token; a refresh token used twice is
// refused (invalid_grant) and ends its whole grant. User tokens carry the scope
// Scope() (ask for "<Scope()> offline_access" to get a refresh token); the
// access tokens are opaque and checked with IntrospectURL().
//
// Every event is one line of Events(): "TOKEN <grant_type> client=<id>
// [sub=<account>] [refresh=issued|rotated]", "GRANT_ERROR <grant_type>
// client=<id> <error>: <description>", "INTROSPECT active=<true|false>
// [sub=<account>] [client=<id>]", "DEVICE <user_code> approved|denied",
// "AUTHORIZE client=<id> approved|denied", "REVOKED <what>", "EXPIRED <n>
// access tokens".
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/peers/TestCertificates.h"
#include "tests/support/ChildProcess.h"

struct TOAuthPeerOptions {
    int AccessTtl = 300;      // seconds an access token lives (also client credentials tokens)
    int RefreshTtl = 3600;    // seconds a refresh token lives
    int DeviceInterval = 1;   // the polling interval the device endpoint announces; polls
                              // faster than it are answered slow_down
    std::string Account = "backup@example.com"; // the one person; also the tokens' sub
    std::string Scope = "mail.send";
};

class TOAuthPeer {
public:
    // Starts the server (running tests/peers/oauth/setup first when its npm
    // packages are missing); raises std::runtime_error when it does not report
    // "LISTENING <port>" in time.
    explicit TOAuthPeer(const TOAuthPeerOptions& options = {});
    ~TOAuthPeer();
    TOAuthPeer(const TOAuthPeer&) = delete;
    TOAuthPeer& operator=(const TOAuthPeer&) = delete;

    int Port() const;
    std::string Issuer() const;        // https://localhost:<port>
    std::string TokenURL() const;      // the token endpoint (all grants)
    std::string DeviceURL() const;     // the device authorization endpoint (RFC 8628)
    std::string AuthorizeURL() const;  // the authorization endpoint (code + PKCE)
    std::string IntrospectURL() const; // token introspection (RFC 7662)
    std::string RevokeURL() const;     // token revocation (RFC 7009)
    std::string CAFile() const;        // the test CA that signed the server's certificate

    const std::string& Account() const;
    const std::string& Scope() const;
    static std::string AppClientId() { return "quorvel-app"; }
    static std::string AppClientSecret() { return "app-secret-for-tests"; }
    static std::string DeviceClientId() { return "quorvel-device"; }
    static std::string NativeClientId() { return "quorvel-native"; }
    static std::string DesktopClientId() { return "quorvel-desktop"; }
    static std::string DesktopClientSecret() { return "desktop-secret-for-tests"; }
    // The client the SMTP peer introspects with (TSmtpSpoolOptions::OAuth*).
    static std::string IntrospectClientId() { return "smtp-peer"; }
    static std::string IntrospectClientSecret() { return "smtp-peer-secret-for-tests"; }

    // Acts as the person at a browser for a device login: enters `userCode` on
    // the verification page, logs in as Account() and approves (or denies, so
    // the program's poll gets access_denied). Raises std::runtime_error when
    // the pages do not lead there (unknown or expired code, ...), with what the
    // server said.
    void ApproveDevice(const std::string& userCode, bool approve = true);

    // Acts as the browser for a loopback login: opens `authorizeUrl` (the
    // address the program printed), logs in as Account(), consents (or
    // denies), and follows the server's redirect to the loopback address, so
    // the program receives the code (or error=access_denied) and `state`.
    // Returns the redirect address it delivered. Raises std::runtime_error
    // when the server refuses the request (its error page's text) or the
    // loopback address does not answer.
    std::string CompleteAuthorization(const std::string& authorizeUrl, bool approve = true);
    // The same, but stops before the redirect: returns the address the server
    // sent the browser to, without opening it (a test can then deliver it
    // changed, e.g. with another state, using DeliverRedirect).
    std::string AuthorizationRedirect(const std::string& authorizeUrl, bool approve = true);
    // Opens `redirectUrl` (http://127.0.0.1:<port>/...) as the browser would;
    // returns the HTTP status the program answered with.
    int DeliverRedirect(const std::string& redirectUrl);

    // Ends every grant of Account(): its refresh tokens and access tokens are
    // refused from now on (the next refresh gets invalid_grant).
    void RevokeRefreshTokens();
    // Revokes one access or refresh token (a refresh token ends its grant).
    void Revoke(const std::string& token);
    // Makes every access token issued so far inactive, as if its lifetime had
    // passed; refresh tokens stay valid.
    void ExpireAccessTokens();

    // The event lines (see above) printed since the start, waiting up to
    // `limitMs` for one that starts with `prefix` when `prefix` is given.
    std::vector<std::string> Events(const std::string& prefix = {}, int limitMs = 0);
};
