/*
 * Turns section OAuth of the settings file into checked login options for the SMTP client, and
 * writes the section back. ReadValues reads every key as text and deciphers the two secrets. Check
 * validates that text and fills the gaps with DefaultsOf for the chosen provider. Load chains the
 * two only when a Provider is stored. Save and the two setters write the text back, enciphering
 * the secrets each time, and ApplyOAuthSettings runs Load at each send and installs a token source
 * whose rotated refresh tokens are written into the same file.
 */
#include "settings/OAuthSettings.h"

#include <unistd.h>

#include <cctype>

#include "mail/OAuthClient.h"
#include "mail/OAuthTokenSource.h"
#include "platform/Exception.h"
#include "settings/StringCipher.h"

namespace {

// Every refusal names the key, the section and the value, e.g. `Tenant in section OAuth applies to
// Provider=microsoft only: "x"`; being noreturn, it can end an if-else chain.
[[noreturn]] void Refuse(const char* key, const std::string& what, const AnsiString& value) {
    throw ESettingsError(std::string(key) + " in section OAuth " + what + ": \"" + value + "\"");
}

AnsiString Trimmed(const AnsiString& value) { return AnsiString(Trim(std::string_view(value))); }

// Token endpoints get the client secret and hand out tokens: never over plain text.
std::string HttpsUrl(const char* key, const AnsiString& value) {
    const AnsiString url = Trimmed(value);
    // An empty value returns empty, so the caller's pick falls back to the provider's default URL.
    if (url.empty()) return {};
    if (!AnsiLowerCase(url).starts_with("https://") || url.size() <= 8)
        Refuse(key, "must be an https:// address", url);
    // Any byte from 0 to 32, the blank included, or from 127 up refuses the address; the check
    // runs on the trimmed value, so surrounding blanks in the file are accepted.
    for (unsigned char c : url)
        if (c <= 32 || c >= 127) Refuse(key, "must be an address without blanks or control characters", url);
    return url;
}

// The stored text is trimmed before deciphering; cipher text that cannot be deciphered yields
// empty and sets the flag, so Check can tell an unreadable secret from a missing one.
AnsiString Decipher(const AnsiString& stored, bool& unreadable) {
    try {
        return CipherText(Trimmed(stored), SmtpPasswordKey, false);
    } catch (const EConvertError&) {
        unreadable = true;
        return {};
    }
}

// The defaults a provider fills in; each can be overridden in the file.
struct TProviderDefaults {
    std::string TokenURL, DeviceURL, AuthorizeURL, Scope;
};

// Custom and None leave every field empty, which is why Check insists on a stored TokenURL for
// them.
TProviderDefaults DefaultsOf(TOAuthProvider provider, const std::string& tenant, TOAuthFlow flow) {
    switch (provider) {
    case TOAuthProvider::Microsoft: {
        // The tenant becomes a path segment: the default tenant gives
        // .../organizations/oauth2/v2.0/token, .../devicecode and .../authorize.
        const std::string base = "https://login.microsoftonline.com/" + tenant + "/oauth2/v2.0/";
        // Client credentials ask for the app-only .default scope; the refresh-token flow asks for
        // the delegated send scope plus offline_access, so that a refresh token is issued.
        return {base + "token", base + "devicecode", base + "authorize",
                flow == TOAuthFlow::ClientCredentials ? "https://outlook.office365.com/.default"
                                                      : "https://outlook.office.com/SMTP.Send offline_access"};
    }
    case TOAuthProvider::Google:
        // Google's device grant does not carry the mail scope: the login goes
        // through the browser with PKCE.
        return {"https://oauth2.googleapis.com/token", "", "https://accounts.google.com/o/oauth2/v2/auth",
                "https://mail.google.com/"};
    case TOAuthProvider::Custom:
    case TOAuthProvider::None: break;
    }
    return {};
}

} // namespace

const char* OAuthProviderName(TOAuthProvider provider) {
    switch (provider) {
    case TOAuthProvider::Microsoft: return "microsoft";
    case TOAuthProvider::Google: return "google";
    case TOAuthProvider::Custom: return "custom";
    case TOAuthProvider::None: break;
    }
    return "";
}

const char* OAuthFlowName(TOAuthFlow flow) {
    // Any flow other than ClientCredentials is named refresh_token.
    return flow == TOAuthFlow::ClientCredentials ? "client_credentials" : "refresh_token";
}

TOAuthValues TOAuthSettings::ReadValues() const {
    // Absent keys come back as the empty default, so no read fails; only the two secrets are
    // transformed, and nothing is trimmed except by Decipher.
    const auto read = [this](const char* key) { return accessor_->ReadString(Section, key, AnsiString()); };
    TOAuthValues values;
    values.Provider = read("Provider");
    values.Tenant = read("Tenant");
    values.Flow = read("Flow");
    values.ClientId = read("ClientId");
    values.ClientSecret = Decipher(read("ClientSecret"), values.ClientSecretUnreadable);
    values.TokenURL = read("TokenURL");
    values.DeviceURL = read("DeviceURL");
    values.AuthorizeURL = read("AuthorizeURL");
    values.Scope = read("Scope");
    values.RefreshToken = Decipher(read("RefreshToken"), values.RefreshTokenUnreadable);
    values.CAFile = read("CAFile");
    values.Verify = read("Verify");
    return values;
}

TOAuthOptions TOAuthSettings::Load() const {
    // Without a provider the password login stays, and nothing else is read.
    if (Trimmed(accessor_->ReadString(Section, "Provider", AnsiString())).empty()) return {};
    return Check(ReadValues());
}

TOAuthOptions TOAuthSettings::Check(const TOAuthValues& values) {
    TOAuthOptions options;
    // Provider and Flow are trimmed and matched case-insensitively, so " Microsoft " selects
    // Microsoft.
    const AnsiString provider = AnsiLowerCase(Trimmed(values.Provider));
    // An empty provider returns default options, Provider None and so not Enabled, without looking
    // at any other value.
    if (provider.empty()) return options;
    if (provider == "microsoft") options.Provider = TOAuthProvider::Microsoft;
    else if (provider == "google") options.Provider = TOAuthProvider::Google;
    else if (provider == "custom") options.Provider = TOAuthProvider::Custom;
    else Refuse("Provider", "must be microsoft, google or custom (empty: password login)", Trimmed(values.Provider));

    const AnsiString flow = AnsiLowerCase(Trimmed(values.Flow));
    if (flow.empty() || flow == "refresh_token") options.Flow = TOAuthFlow::RefreshToken;
    else if (flow == "client_credentials") options.Flow = TOAuthFlow::ClientCredentials;
    else Refuse("Flow", "must be client_credentials or refresh_token", Trimmed(values.Flow));
    // Checked after both values are parsed, since only the combination is refused.
    if (options.Provider == TOAuthProvider::Google && options.Flow == TOAuthFlow::ClientCredentials)
        throw ESettingsError("Flow client_credentials in section OAuth is not offered by Google for mail; use "
                             "Flow=refresh_token and run quorvelctl config oauth-login");

    const AnsiString tenant = Trimmed(values.Tenant);
    if (options.Provider == TOAuthProvider::Microsoft) {
        // The tenant becomes part of the token endpoint's path.
        options.Tenant = tenant.empty() ? DefaultTenant : tenant;
        // Only letters, digits, "-", "." and "_" may go into the URL path, so "a/b" or "a?b" is
        // refused; an empty tenant becomes DefaultTenant, which passes.
        for (unsigned char c : options.Tenant)
            if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_'))
                Refuse("Tenant", "must be a tenant id or domain name (letters, digits, \"-\", \".\", \"_\")", tenant);
    } else if (!tenant.empty()) {
        // A tenant given with another provider is an error rather than silently ignored.
        Refuse("Tenant", "applies to Provider=microsoft only", tenant);
    }

    options.ClientId = Trimmed(values.ClientId);
    if (options.ClientId.empty()) throw ESettingsError("ClientId in section OAuth is required with a Provider");
    // Unreadable is checked before empty, so a stored secret that cannot be deciphered gets its
    // own message instead of "required".
    if (values.ClientSecretUnreadable)
        throw ESettingsError("ClientSecret in section OAuth cannot be deciphered; set it again with "
                             "quorvelctl config set-oauth-secret");
    options.ClientSecret = values.ClientSecret;
    // An empty secret is refused only for client credentials; a public client on the refresh-token
    // flow has none.
    if (options.Flow == TOAuthFlow::ClientCredentials && options.ClientSecret.empty())
        throw ESettingsError("ClientSecret in section OAuth is required with Flow=client_credentials; set it with "
                             "quorvelctl config set-oauth-secret");
    if (values.RefreshTokenUnreadable)
        throw ESettingsError(std::string("RefreshToken in section OAuth cannot be deciphered; ") + OAuthLoginAgainHint);
    // An empty refresh token passes here; the token source reports it when it needs one.
    options.RefreshToken = values.RefreshToken;

    // Called after Tenant is settled, so the default URLs carry the checked tenant.
    const TProviderDefaults defaults = DefaultsOf(options.Provider, options.Tenant, options.Flow);
    const auto pick = [](const std::string& stored, const std::string& fallback) {
        return stored.empty() ? fallback : stored;
    };
    // A stored URL goes through HttpsUrl even when a default exists, so a bad override raises
    // instead of falling back.
    options.TokenURL = pick(HttpsUrl("TokenURL", values.TokenURL), defaults.TokenURL);
    options.DeviceURL = pick(HttpsUrl("DeviceURL", values.DeviceURL), defaults.DeviceURL);
    options.AuthorizeURL = pick(HttpsUrl("AuthorizeURL", values.AuthorizeURL), defaults.AuthorizeURL);
    options.Scope = pick(Trimmed(values.Scope), defaults.Scope);
    // Only Custom can arrive here empty: the Microsoft and Google defaults always fill TokenURL.
    if (options.TokenURL.empty())
        throw ESettingsError("TokenURL in section OAuth is required with Provider=custom (https://...)");
    // Runs after the default is picked and, unlike the URL check, lets blanks through because they
    // separate scopes; the message quotes the stored text.
    for (unsigned char c : options.Scope)
        if (c < 32 || c >= 127) Refuse("Scope", "must be printable ASCII (scopes separated by blanks)", values.Scope);

    const AnsiString caFile = Trimmed(values.CAFile);
    if (!caFile.empty()) {
        // Converted to UTF-8 first, so access() tests the same path bytes that end up in the
        // options.
        options.CAFile = AnsiToUtf8(caFile);
        if (::access(options.CAFile.c_str(), R_OK) != 0) Refuse("CAFile", "names no readable file", caFile);
    }
    const AnsiString verify = Trimmed(values.Verify);
    // Empty and "1" keep the default true; only "0" turns the checks off.
    if (verify == "0") options.Verify = false;
    else if (!verify.empty() && verify != "1") Refuse("Verify", "must be 1 or 0", verify);
    return options;
}

void TOAuthSettings::Save(const TOAuthValues& values) const {
    const std::pair<const char*, const AnsiString*> keys[] = {
        {"Provider", &values.Provider},   {"Tenant", &values.Tenant},       {"Flow", &values.Flow},
        {"ClientId", &values.ClientId},   {"TokenURL", &values.TokenURL},   {"DeviceURL", &values.DeviceURL},
        {"AuthorizeURL", &values.AuthorizeURL}, {"Scope", &values.Scope}, {"CAFile", &values.CAFile},
        {"Verify", &values.Verify},
    };
    // Plain keys are written exactly as given, untrimmed; the secrets go through the setters so
    // they are enciphered.
    for (const auto& [key, value] : keys) accessor_->WriteString(Section, key, *value);
    SetClientSecret(values.ClientSecret);
    SetRefreshToken(values.RefreshToken);
}

void TOAuthSettings::SetClientSecret(const std::string& plain) const {
    // The flag true enciphers; Decipher calls the same CipherText with false to decipher.
    accessor_->WriteString(Section, "ClientSecret", CipherText(plain, SmtpPasswordKey, true));
}

void TOAuthSettings::SetRefreshToken(const std::string& plain) const {
    accessor_->WriteString(Section, "RefreshToken", CipherText(plain, SmtpPasswordKey, true));
}

TOAuthEndpoint TOAuthSettings::Endpoint(const TOAuthOptions& options) {
    TOAuthEndpoint endpoint;
    endpoint.TokenURL = options.TokenURL;
    endpoint.DeviceURL = options.DeviceURL;
    endpoint.AuthorizeURL = options.AuthorizeURL;
    endpoint.Scope = options.Scope;
    endpoint.ClientId = options.ClientId;
    endpoint.ClientSecret = options.ClientSecret;
    endpoint.CAFile = options.CAFile;
    // Verify becomes VerifyPeer; every other field is copied under its own name.
    endpoint.VerifyPeer = options.Verify;
    return endpoint;
}

std::shared_ptr<TIdBearerSource> MakeBearerSource(const TOAuthOptions& options, const TSettingsAccessor& settings) {
    // The accessor is copied and the lambda captures the copy, so a rotated token can still be
    // written after the caller's accessor is gone, which the lifetime rule of TOAuthSettings would
    // otherwise forbid.
    const TSettingsAccessor file = settings;
    return std::make_shared<TOAuthTokenSource>(
        TOAuthSettings::Endpoint(options),
        options.Flow == TOAuthFlow::ClientCredentials ? TOAuthGrant::ClientCredentials : TOAuthGrant::RefreshToken,
        options.RefreshToken, [file](const std::string& rotated) { TOAuthSettings(file).SetRefreshToken(rotated); });
}

void ApplyOAuthSettings(TIdSMTP& smtp, const TSettingsAccessor& settings) {
    // Cleared before Load, so when the provider is removed or Load throws, the client keeps the
    // password login instead of an old token source.
    smtp.OAuth.reset();
    const TOAuthOptions options = TOAuthSettings(settings).Load();
    if (options.Enabled()) smtp.OAuth = MakeBearerSource(options, settings);
}
