#pragma once
// OAuth 2.0 logins to the mail server, as section OAuth of config.ini holds
// them. An empty Provider keeps the password logins of section Option. Read at
// every send like section Option, so a change applies from the next mail on.
#include <memory>
#include <string>

#include "platform/AnsiString.h"
#include "platform/SettingsAccessor.h"
#include "settings/MailSettings.h" // ESettingsError

struct TOAuthEndpoint; // mail/OAuthClient.h
class TIdSMTP;
class TIdBearerSource;

enum class TOAuthProvider { None, Microsoft, Google, Custom };
enum class TOAuthFlow {
    ClientCredentials, // the application's own secret (Microsoft's app-only SMTP)
    RefreshToken,      // a user's consent, obtained once by quorvelctl config oauth-login
};

// "microsoft", "google", "custom"; "client_credentials", "refresh_token".
const char* OAuthProviderName(TOAuthProvider provider); // "" for None
const char* OAuthFlowName(TOAuthFlow flow);

// Section OAuth as text: as stored in the file, or as typed into the settings
// dialog. The client secret and the refresh token in plain text.
struct TOAuthValues {
    AnsiString Provider, Tenant, Flow, ClientId, ClientSecret, TokenURL, DeviceURL, AuthorizeURL, Scope, RefreshToken,
        CAFile, Verify;
    bool ClientSecretUnreadable = false; // the stored cipher text could not be deciphered
    bool RefreshTokenUnreadable = false;

    bool operator==(const TOAuthValues&) const = default;
};

// The section with its defaults filled in from Provider, every value checked.
struct TOAuthOptions {
    TOAuthProvider Provider = TOAuthProvider::None;
    TOAuthFlow Flow = TOAuthFlow::RefreshToken;
    std::string Tenant; // microsoft only; "organizations" when not set
    std::string ClientId;
    std::string ClientSecret; // may be empty for a public client with Flow=refresh_token
    std::string TokenURL;
    std::string DeviceURL;    // empty: the provider has no device grant for mail (google)
    std::string AuthorizeURL; // for the loopback login with PKCE
    std::string Scope;
    std::string RefreshToken; // empty until quorvelctl config oauth-login stored one
    std::string CAFile;       // file system path of extra trusted CAs; empty: none
    bool Verify = true;       // certificate checks of the token endpoints

    bool Enabled() const { return Provider != TOAuthProvider::None; }
};

// What to tell a person whose stored login no longer works.
inline constexpr const char* OAuthLoginAgainHint = "run quorvelctl config oauth-login again";

class TOAuthSettings {
public:
    static constexpr const char* Section = "OAuth";
    static constexpr const char* DefaultTenant = "organizations";

    // The accessor must outlive this object.
    explicit TOAuthSettings(const TSettingsAccessor& accessor) : accessor_(&accessor) {}

    // The whole section with its defaults. Without a Provider nothing else is
    // read and the options are not Enabled. Otherwise every value is checked
    // and the first one that cannot be used raises ESettingsError naming the
    // key and what it takes. A missing RefreshToken is no error here (the
    // login stores it); the token source says what to do when it needs one.
    TOAuthOptions Load() const;
    // The section's keys as stored (absent keys empty), the secrets deciphered
    // where they can be; never raises for a value.
    TOAuthValues ReadValues() const;
    // Writes every key of `values` (the two secrets enciphered afresh).
    void Save(const TOAuthValues& values) const;
    // What Load makes of `values`.
    static TOAuthOptions Check(const TOAuthValues& values);

    // Store one secret enciphered afresh (the SmtpPass cipher and key). Each
    // write replaces config.ini at once and atomically, its mode 0600; a failure
    // raises EIniFileException "Unable to write to <path>".
    void SetClientSecret(const std::string& plain) const;
    void SetRefreshToken(const std::string& plain) const;

    // Where and how to ask for tokens: URLs, scope, client, CAs, checks.
    static TOAuthEndpoint Endpoint(const TOAuthOptions& options);

private:
    const TSettingsAccessor* accessor_;
};

// The token source for `options` (Enabled), saving a rotated refresh token
// into the settings file `settings` names.
std::shared_ptr<TIdBearerSource> MakeBearerSource(const TOAuthOptions& options, const TSettingsAccessor& settings);

// Section OAuth of `settings` applied to the client: with a Provider its login
// is OAuth, without one the password login stays. ESettingsError for values
// that cannot be used.
void ApplyOAuthSettings(TIdSMTP& smtp, const TSettingsAccessor& settings);
