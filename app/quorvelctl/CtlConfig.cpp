// quorvelctl config: one value of an INI file, the SMTP and archive passwords
// and the object storage's secret key in cipher form, and the test mail with
// the file's mail server settings.
#include <iostream>

#include "app/quorvelctl/CtlCommand.h"
#include "app/quorvelctl/CtlOAuthLogin.h"
#include "app/quorvelctl/CtlSecret.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/SettingsAccessor.h"
#include "settings/MailSettings.h"
#include "settings/OAuthSettings.h"
#include "settings/SmtpSetup.h"
#include "settings/StorageSettings.h"
#include "settings/StringCipher.h"

namespace {

// Passed to SendTestMail as its wait in milliseconds: 60 * 1000 = 60000, one minute.
constexpr int TestMailTimeoutMs = 60 * 1000; // a working server answers in seconds

// The secret of set-password, set-archive-password, set-storage-secret and set-oauth-secret:
// "-" reads it from standard input, "--file PATH" from a file (the first line
// of either). A value on the command line is refused, as the process list
// shows it to every user.
std::string PasswordArgument(const std::vector<std::string>& args) {
    // Used only to name the sub-command in the usage errors below.
    const std::string& verb = args[0];
    // args are verb, FILE, then "-" or "--file PATH". So ["set-password", "q.ini", "-"] reads the
    // first line of standard input.
    if (args.size() == 3 && args[2] == "-") return ReadSecretLine("-");
    if (args.size() == 4 && args[2] == "--file") return ReadSecretLine(args[3]);
    // A third argument that is neither "-" nor "--file" can only be a secret typed inline, so it
    // gets its own refusal. A lone "--file" without PATH, and any count other than 3 or 4, falls
    // through to the count error.
    if (args.size() == 3 && args[2] != "--file")
        throw ECtlUsage("config " + verb + ": a password on the command line is refused, as the process list shows "
                        "it to every user; use - to read it from standard input, or --file PATH");
    throw ECtlUsage("config " + verb + ": wrong number of arguments");
}

int TestMail(const std::vector<std::string>& args) {
    // Only ["test-mail", FILE] or ["test-mail", FILE, "--to", ADDRESS] pass. Three arguments, or a
    // fourth after anything but --to, are refused.
    if (args.size() != 2 && !(args.size() == 4 && args[2] == "--to"))
        throw ECtlUsage("config test-mail: wrong arguments");
    const std::string& file = args[1];
    // A missing file would read as defaults and try port 25 of no server.
    if (!FileExists(file))
        throw Exception(Format("Cannot open file \"%s\". No such file or directory", Utf8ToAnsiLenient(file).c_str()));
    // The accessor needs its Path before TMailSettings and TOAuthSettings read through it.
    TSettingsAccessor settings;
    settings.Path = file;
    TMailServerSettings values;
    TMailSettings(settings).Load(values);
    // With section OAuth the test goes through the same token login as the night's mail.
    const TOAuthOptions oauth = TOAuthSettings(settings).Load();
    // Without --to this is an empty AnsiString, which the usage text below describes as mailing
    // the sender. The address SendTestMail returns is what gets printed.
    const AnsiString to = args.size() == 4 ? Utf8ToAnsi(args[3]) : AnsiString();
    // The lambda prints PlainTextWarning to standard error when called. A null bearer source is
    // passed when OAuth is not enabled, so only the file's ordinary login settings apply.
    const AnsiString sentTo = SendTestMail(
        values, to, TestMailTimeoutMs, [] { std::cerr << "quorvelctl: " << PlainTextWarning << "\n"; },
        oauth.Enabled() ? MakeBearerSource(oauth, settings) : nullptr);
    std::cout << "测试邮件已发送到 " << AnsiToUtf8Lenient(sentTo) << "\n";
    return 0;
}

int RunConfig(const std::vector<std::string>& args) {
    if (args.empty()) throw ECtlUsage("config: missing sub-command");
    const std::string& verb = args[0];
    // Checks an inclusive range of argument counts, verb included. For get, need(4, 5) accepts
    // verb FILE SECTION KEY with an optional DEFAULT.
    auto need = [&](std::size_t lo, std::size_t hi) {
        if (args.size() < lo || args.size() > hi) throw ECtlUsage("config " + verb + ": wrong number of arguments");
    };
    // These two are dispatched before any accessor is made, because they build their own and check
    // their own argument counts.
    if (verb == "test-mail") return TestMail(args);
    if (verb == "oauth-login") return RunOAuthLoginCommand(args);
    TSettingsAccessor settings;
    if (verb == "get") {
        need(4, 5);
        settings.Path = args[1];
        // Without a DEFAULT argument, a missing key prints an empty line.
        AnsiString def = args.size() == 5 ? Utf8ToAnsi(args[4]) : AnsiString();
        std::cout << AnsiToUtf8Lenient(settings.ReadString(Utf8ToAnsi(args[2]), Utf8ToAnsi(args[3]), def)) << "\n";
        return 0;
    }
    if (verb == "set") {
        need(5, 5);
        settings.Path = args[1];
        settings.WriteString(Utf8ToAnsi(args[2]), Utf8ToAnsi(args[3]), Utf8ToAnsi(args[4]));
        return 0;
    }
    if (verb == "set-password") {
        // The secret is read and the arguments checked before Path is set. args[1] exists here
        // because PasswordArgument returns only for 3 or 4 arguments.
        const std::string password = PasswordArgument(args);
        settings.Path = args[1];
        // Stored under Option/SmtpPass through CipherText with true. get-password below reads the
        // same key back through CipherText with false.
        settings.WriteString("Option", "SmtpPass", CipherText(Utf8ToAnsi(password), SmtpPasswordKey, true));
        return 0;
    }
    if (verb == "set-archive-password") {
        const std::string password = PasswordArgument(args);
        settings.Path = args[1];
        // Handled by TMailSettings. The usage text says an empty password turns archive encryption
        // off.
        TMailSettings(settings).SetArchivePassword(Utf8ToAnsi(password));
        return 0;
    }
    if (verb == "set-storage-secret") {
        const std::string secret = PasswordArgument(args);
        settings.Path = args[1];
        TStorageSettings(settings).SetSecretKey(Utf8ToAnsi(secret));
        return 0;
    }
    if (verb == "set-oauth-secret") {
        const std::string secret = PasswordArgument(args);
        settings.Path = args[1];
        // Unlike the other secrets, this one is passed on as std::string without Utf8ToAnsi.
        TOAuthSettings(settings).SetClientSecret(secret);
        return 0;
    }
    if (verb == "get-password") {
        need(2, 2);
        settings.Path = args[1];
        AnsiString stored = settings.ReadString("Option", "SmtpPass", "");
        // Prints the deciphered SMTP password in plain text on standard output.
        std::cout << AnsiToUtf8Lenient(CipherText(stored, SmtpPasswordKey, false)) << "\n";
        return 0;
    }
    throw ECtlUsage("config: unknown sub-command '" + verb + "'");
}

// A namespace-scope object built during static initialisation. It hands TCtlRegistration the
// command name, the usage text and RunConfig.
const TCtlRegistration registration{{"config",
                                     "  quorvelctl config get FILE SECTION KEY [DEFAULT]\n"
                                     "  quorvelctl config set FILE SECTION KEY VALUE\n"
                                     "  quorvelctl config set-password FILE -|--file PATH\n"
                                     "  quorvelctl config set-archive-password FILE -|--file PATH\n"
                                     "  quorvelctl config set-storage-secret FILE -|--file PATH\n"
                                     "  quorvelctl config set-oauth-secret FILE -|--file PATH\n"
                                     "      (the password, the object storage's secret key or the OAuth client\n"
                                     "       secret is the first line of standard input or of PATH; an empty\n"
                                     "       archive password turns encryption off)\n"
                                     "  quorvelctl config get-password FILE\n"
                                     "  quorvelctl config test-mail FILE [--to ADDRESS]\n"
                                     "      (a short mail with FILE's mail server settings, by default to the sender)\n"
                                     "  quorvelctl config oauth-login FILE\n"
                                     "      (a person's OAuth login for the mail: prints an address and a code or\n"
                                     "       an address to open in a browser, then stores the refresh token)\n",
                                     RunConfig}};

} // namespace
