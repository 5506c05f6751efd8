#pragma once
// The requests of an OAuth 2.0 client to an authorization server, over HTTPS
// with libcurl: client credentials, refresh token, the device authorization
// grant (RFC 8628) and the authorization code grant with PKCE (RFC 7636)
// whose redirect comes back to a listener on 127.0.0.1 (RFC 8252).
//
// Every call blocks its thread. The waits (device polling, the loopback
// listener) end early when their TOAuthCancel is cancelled.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/Exception.h"

struct TOAuthEndpoint {
    std::string TokenURL, DeviceURL, AuthorizeURL, Scope, ClientId, ClientSecret, CAFile;
    bool VerifyPeer = true;
};

struct TOAuthTokens {
    std::string AccessToken, RefreshToken /*empty when none*/;
    std::chrono::seconds ExpiresIn {0};
};

// A refusal by the authorization server, a reply that cannot be read, or a
// failed connection. The text names the provider's `error` and
// `error_description` ("invalid_grant: ...") and what to do.
class EOAuthError : public Exception {
public:
    // `error`: the provider's error code, or one of ours for failures on this
    // side: "transport" (connection, TLS), "bad_reply", "bad_settings",
    // "cancelled", "timeout", "state_mismatch".
    EOAuthError(std::string error, std::string description, long httpStatus = 0);

    std::string Error;
    std::string Description;
    long HttpStatus; // 0 when the failure was not a server's reply

    // A refresh token that is no longer good (expired, revoked, consent
    // withdrawn): only a person running the login again can mend it.
    bool NeedsLogin() const;
};

// Cuts a waiting login short from another thread (the dialog's cancel, the
// program's stop). Cancel() is sticky.
class TOAuthCancel {
public:
    void Cancel();
    bool Cancelled() const { return cancelled_.load(); }
    // Sleeps up to `duration`; false when cancelled (at once or during it).
    bool WaitFor(std::chrono::milliseconds duration);

private:
    std::atomic<bool> cancelled_ {false};
    std::mutex mutex_;
    std::condition_variable wake_;
};

TOAuthTokens RequestClientCredentials(const TOAuthEndpoint& endpoint);
TOAuthTokens RequestRefresh(const TOAuthEndpoint& endpoint, const std::string& refreshToken);

// ---------------------------------------------------------------- device grant

struct TDeviceAuthorization {
    std::string DeviceCode;              // secret: for the token requests only
    std::string UserCode;                // what the person types
    std::string VerificationUri;         // where the person types it
    std::string VerificationUriComplete; // the address with the code in it; empty when not given
    std::chrono::seconds Interval {5};   // between two polls
    std::chrono::seconds ExpiresIn {0};  // after this the codes are void
};

// `cancel`, when given, cuts the request short too (as for the calls below).
TDeviceAuthorization RequestDeviceAuthorization(const TOAuthEndpoint& endpoint, TOAuthCancel* cancel = nullptr);
// Polls the token endpoint until the person approved (the tokens), refused
// (access_denied), the codes expired (expired_token or ExpiresIn passed) or
// `cancel` was cancelled. authorization_pending waits the interval,
// slow_down adds 5 seconds to it for every later poll.
TOAuthTokens PollDeviceToken(const TOAuthEndpoint& endpoint, const TDeviceAuthorization& device, TOAuthCancel& cancel);

// ---------------------------------------------------------------- authorization code with PKCE

struct TPkce {
    std::string Verifier;  // 43 characters of [A-Za-z0-9-._~] from a strong random source
    std::string Challenge; // BASE64URL(SHA256(Verifier)), no padding
    std::string State;     // ties the redirect to this login
    static TPkce Make();
};

// Listens on 127.0.0.1 on a port the system picks, for the browser's redirect.
class TLoopbackListener {
public:
    TLoopbackListener();
    ~TLoopbackListener();
    TLoopbackListener(const TLoopbackListener&) = delete;
    TLoopbackListener& operator=(const TLoopbackListener&) = delete;

    int Port() const { return port_; }
    std::string RedirectUri() const; // http://127.0.0.1:PORT/

    // Waits for the request that carries `code` and `state`, answers the
    // browser with a short page and returns the code. Requests for other
    // paths (a browser's /favicon.ico) get a 404 and the wait goes on. A
    // redirect with another state, or with an `error`, ends the wait with an
    // EOAuthError; so do `timeout` and `cancel`.
    std::string WaitForCode(const std::string& state, std::chrono::seconds timeout, TOAuthCancel& cancel);

private:
    int fd_ = -1;
    int port_ = 0;
};

// The address the person opens in a browser.
std::string AuthorizationAddress(const TOAuthEndpoint& endpoint, const TPkce& pkce, const std::string& redirectUri);
TOAuthTokens RequestAuthorizationCode(const TOAuthEndpoint& endpoint, const std::string& code,
                                      const std::string& verifier, const std::string& redirectUri,
                                      TOAuthCancel* cancel = nullptr);

// ---------------------------------------------------------------- replies (pure, for tests and the fuzzer)

// A token endpoint's reply: the tokens on 2xx, else EOAuthError with the
// provider's error. Malformed JSON, a missing access_token or a token_type
// other than Bearer (when given) raise EOAuthError "bad_reply".
TOAuthTokens ParseTokenReply(long httpStatus, std::string_view body);
TDeviceAuthorization ParseDeviceReply(long httpStatus, std::string_view body);
