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
// Scope() (ask for "<Scope()> offline_access" to get a refresh token, in the
// browser login too, without prompt=consent); the access tokens are opaque
// and checked with IntrospectURL().
//
// Every event is one line of Events(): "TOKEN <grant_type> client=<id>
// [sub=<account>] [refresh=issued|rotated]", "GRANT_ERROR <grant_type>
// client=<id> <error>: <description>", "INTROSPECT active=<true|false>
// [sub=<account>] [client=<id>]", "DEVICE <user_code> approved|denied",
// "AUTHORIZE client=<id> approved|denied", "DEVICE_CODE client=<id>" (a device
// login began), "PAGE_ERROR <error>: <description>" (an error page shown to
// the browser), "REVOKED <what>", "EXPIRED <n> access tokens".
// PKCE (S256) is required of every authorization code request. A token request
// without the scope parameter gets a token without scope, which the SMTP peer
// refuses like a real mail server would.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/peers/SmtpSpoolServer.h"
#include "tests/peers/TestCertificates.h"
#include "tests/support/ChildProcess.h"

struct TOAuthPeerOptions {
    int AccessTtl = 300;      // seconds an access token lives (also client credentials tokens)
    int RefreshTtl = 3600;    // seconds a refresh token lives
    int DeviceInterval = 1;   // the polling interval the device endpoint announces; a poll
                              // that comes sooner is answered slow_down and the interval
                              // of that code grows by 5 seconds
    std::string Account = "backup@example.com"; // the one person; also the tokens' sub
    std::string Scope = "mail.send";
};

class TOAuthPeer {
public:
    // Starts the server (running tests/peers/oauth/setup first when its npm
    // packages are missing); raises std::runtime_error when it does not report
    // "LISTENING <port>" in time.
    explicit TOAuthPeer(const TOAuthPeerOptions& options = {})
        : FOptions(options), FChild(ServerOptions(options)) {
        const std::string first = FChild.ReadLine(std::chrono::seconds(30));
        if (first.rfind("LISTENING ", 0) != 0) {
            FChild.Stop(std::chrono::seconds(2));
            throw std::runtime_error("the OAuth server did not start: '" + first + "' " + FChild.Err);
        }
        FPort = std::stoi(first.substr(10));
    }
    ~TOAuthPeer() { FChild.Stop(std::chrono::seconds(2)); }
    TOAuthPeer(const TOAuthPeer&) = delete;
    TOAuthPeer& operator=(const TOAuthPeer&) = delete;

    int Port() const { return FPort; }
    std::string Issuer() const { return "https://localhost:" + std::to_string(FPort); }
    std::string TokenURL() const { return Issuer() + "/token"; }                  // all grants
    std::string DeviceURL() const { return Issuer() + "/device/auth"; }           // device authorization (RFC 8628)
    std::string VerificationURL() const { return Issuer() + "/device"; }          // where the person enters the code
    std::string AuthorizeURL() const { return Issuer() + "/auth"; }               // authorization (code + PKCE)
    std::string IntrospectURL() const { return Issuer() + "/token/introspection"; } // RFC 7662
    std::string RevokeURL() const { return Issuer() + "/token/revocation"; }      // RFC 7009
    // The test CA that signed the server's certificate (for localhost and 127.0.0.1).
    std::string CAFile() const { return TTestCertificates::Get().CA(); }

    const std::string& Account() const { return FOptions.Account; }
    const std::string& Scope() const { return FOptions.Scope; }
    static std::string AppClientId() { return "quorvel-app"; }
    static std::string AppClientSecret() { return "app-secret-for-tests"; }
    static std::string DeviceClientId() { return "quorvel-device"; }
    static std::string NativeClientId() { return "quorvel-native"; }
    static std::string DesktopClientId() { return "quorvel-desktop"; }
    static std::string DesktopClientSecret() { return "desktop-secret-for-tests"; }
    // The client the SMTP peer introspects with (TSmtpSpoolOptions::OAuth*).
    static std::string IntrospectClientId() { return "smtp-peer"; }
    static std::string IntrospectClientSecret() { return "smtp-peer-secret-for-tests"; }

    // Makes the SMTP peer check bearer tokens here: introspection with the
    // SMTP peer's client, this CA, the scope Scope(), and Account() as the
    // mailbox an application's own (client credentials) token may send as.
    void UseForTokenChecks(TSmtpSpoolOptions& smtp) const {
        smtp.OAuthIntrospectURL = IntrospectURL();
        smtp.OAuthCAFile = CAFile();
        smtp.OAuthClientId = IntrospectClientId();
        smtp.OAuthClientSecret = IntrospectClientSecret();
        smtp.OAuthScope = Scope();
        smtp.OAuthMailboxes = {Account()};
    }

    // Acts as the person at a browser for a device login: enters `userCode`
    // (as the program printed it) on VerificationURL(), logs in as Account()
    // and approves (or denies, so the program's next poll gets access_denied).
    // Raises std::runtime_error with what the page said when the pages do not
    // lead there (unknown, used or expired code, ...).
    void ApproveDevice(const std::string& userCode, bool approve = true) {
        std::vector<std::string> args{"device", VerificationURL(), userCode};
        if (!approve) args.push_back("--deny");
        Browse(args);
    }

    // Acts as the browser for a loopback login: opens `authorizeUrl` (the
    // address the program printed), logs in as Account(), consents (or
    // denies), and follows the server's redirect to the loopback address, so
    // the program receives the code (or error=access_denied) with its state.
    // Returns the redirect address it opened. Raises std::runtime_error when
    // the server refuses the request (its error page's text) or the loopback
    // address does not answer.
    std::string CompleteAuthorization(const std::string& authorizeUrl, bool approve = true) {
        std::vector<std::string> args{"authorize", authorizeUrl};
        if (!approve) args.push_back("--deny");
        return Value(Browse(args), "REDIRECT ");
    }
    // The same, but stops before the redirect: returns the address the server
    // sent the browser to without opening it (a test can deliver it changed,
    // e.g. with another state, with DeliverRedirect).
    std::string AuthorizationRedirect(const std::string& authorizeUrl, bool approve = true) {
        std::vector<std::string> args{"authorize", authorizeUrl, "--no-follow"};
        if (!approve) args.push_back("--deny");
        return Value(Browse(args), "REDIRECT ");
    }
    // Opens `redirectUrl` (http://127.0.0.1:<port>/...) once, as the browser
    // would; returns the HTTP status the program answered with. Raises
    // std::runtime_error when nothing answers there.
    int DeliverRedirect(const std::string& redirectUrl) {
        return std::stoi(Value(Browse({"deliver", redirectUrl}), "LOOPBACK "));
    }

    // Ends every grant of Account(): its refresh tokens and the access tokens
    // issued from them are refused from now on (a refresh gets invalid_grant).
    // Returns how many grants there were.
    int RevokeRefreshTokens() { return std::stoi(Value(Browse({"control", Issuer() + "/test/revoke-grants"}), "DONE ")); }
    // Revokes one access or refresh token (a refresh token ends its grant).
    // Raises std::runtime_error when the server does not know the token.
    void Revoke(const std::string& token) { Browse({"control", Issuer() + "/test/revoke", "--token-on-fd3"}, token); }
    // Makes every access token issued so far (client credentials ones too)
    // inactive, as if its lifetime had passed; refresh tokens stay valid.
    // Returns how many there were.
    int ExpireAccessTokens() { return std::stoi(Value(Browse({"control", Issuer() + "/test/expire-access"}), "DONE ")); }

    // For tests of the peers themselves: posts the URL-encoded `form` to `url`
    // (one of this server's) as a client would, and returns the reply's JSON
    // fields that are strings, numbers or booleans, as text, with the HTTP
    // status as "http_status".
    std::map<std::string, std::string> PostForm(const std::string& url, const std::string& form) const {
        std::map<std::string, std::string> fields;
        for (const std::string& line : Browse({"post", url}, form)) {
            if (line.rfind("STATUS ", 0) == 0) fields["http_status"] = line.substr(7);
            if (line.rfind("FIELD ", 0) != 0) continue;
            const std::size_t space = line.find(' ', 6);
            if (space != std::string::npos) fields[line.substr(6, space - 6)] = line.substr(space + 1);
        }
        return fields;
    }

    // The event lines printed since the start that begin with `prefix` (all
    // when empty), waiting up to `limitMs` until there is at least one.
    std::vector<std::string> Events(const std::string& prefix = {}, int limitMs = 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            for (std::string line; !(line = FChild.ReadLine(std::chrono::milliseconds(20))).empty();)
                FEvents.push_back(line);
            std::vector<std::string> found;
            for (const std::string& e : FEvents)
                if (e.rfind(prefix, 0) == 0) found.push_back(e);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (!found.empty() || left.count() <= 0) return found;
            if (const std::string line = FChild.ReadLine(left); !line.empty()) FEvents.push_back(line);
        }
    }

private:
    static std::string Folder() { return std::string(QUORVEL_PEERS_DIR) + "/oauth"; }

    static TChildOptions ServerOptions(const TOAuthPeerOptions& o) {
        if (!std::filesystem::exists(Folder() + "/node_modules/oidc-provider/package.json") &&
            std::system(("'" + Folder() + "/setup' >&2").c_str()) != 0)
            throw std::runtime_error("cannot install the OAuth server's npm packages (" + Folder() + "/setup)");
        const TTestCertificates& certs = TTestCertificates::Get();
        TChildOptions child;
        child.Argv = {"node", Folder() + "/server.mjs", "--port", "0",
                      "--cert", certs.Cert("localhost"), "--key", certs.Key("localhost"),
                      "--access-ttl", std::to_string(o.AccessTtl), "--refresh-ttl", std::to_string(o.RefreshTtl),
                      "--device-interval", std::to_string(o.DeviceInterval),
                      "--account", o.Account, "--scope", o.Scope};
        child.CaptureErr = true; // the library's notices; shown when the start fails
        child.NoInput = true;
        return child;
    }

    // Runs browser.py with `args` (and `fd3` on descriptor 3); its output
    // lines, or std::runtime_error with its FAILED line.
    std::vector<std::string> Browse(const std::vector<std::string>& args, std::optional<std::string> fd3 = {}) const {
        TChildOptions options;
        options.Argv = {QUORVEL_PYTHON, Folder() + "/browser.py"};
        options.Argv.insert(options.Argv.end(), args.begin(), args.end());
        options.Argv.insert(options.Argv.end(), {"--ca", CAFile(), "--account", FOptions.Account});
        options.Fd3 = std::move(fd3);
        options.CaptureErr = true;
        options.NoInput = true;
        TChildProcess browser(options);
        std::vector<std::string> lines;
        for (std::string line; !(line = browser.ReadLine(std::chrono::seconds(30))).empty();) lines.push_back(line);
        const int code = browser.Wait(std::chrono::seconds(5));
        if (code != 0) {
            std::string why = lines.empty() ? browser.Err : lines.back();
            throw std::runtime_error("browser " + args.front() + ": " + why);
        }
        return lines;
    }
    static std::string Value(const std::vector<std::string>& lines, const std::string& prefix) {
        for (const std::string& line : lines)
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        throw std::runtime_error("browser: no '" + prefix + "' line");
    }

    TOAuthPeerOptions FOptions;
    TChildProcess FChild;
    int FPort = 0;
    std::vector<std::string> FEvents;
};
