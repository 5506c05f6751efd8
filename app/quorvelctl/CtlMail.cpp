// quorvelctl mail: sends the backup mail, built as the mail step builds it,
// through the SMTP client, so administrators can check their mail settings
// from a shell.
#include <charconv>
#include <iostream>

#include "app/quorvelctl/CtlCommand.h"
#include "app/quorvelctl/CtlSecret.h"
#include "mail/IdMessage.h"
#include "pipeline/ArchiveMessage.h"
#include "mail/IdSMTP.h"
#include "platform/AnsiString.h"
#include "platform/Files.h"
#include "platform/SettingsAccessor.h"
#include "settings/OAuthSettings.h"
#include "settings/SmtpSetup.h"

namespace {

// 5 * 60 * 1000 = 300000 ms: the SMTP client waits up to five minutes for each reply.
constexpr int ReplyTimeoutMs = 5 * 60 * 1000; // the backup pipeline's wait

int RunMail(const std::vector<std::string>& args) {
    std::string server, user, password, from, to, cc, subject, attach, databases, caFile, oauthConfig;
    bool hasUser = false, hasPassword = false, verify = true;
    // Unless overridden: security ssAuto, certificate checking on, port 25.
    TSmtpSecurity security = ssAuto;
    int port = 25;
    std::vector<std::string> body;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        // Consumes the next argument by advancing i, so the loop skips the value. An option that
        // ends the list throws instead.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw ECtlUsage("mail: " + option + " needs a value");
            return args[++i];
        };
        if (option == "--server") server = value();
        else if (option == "--port") {
            const std::string& text = value();
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
            // The whole text must parse and fall within 1..65535. "587x" fails the end check, and
            // "0" or "70000" fail the range check.
            if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
                throw ECtlUsage("mail: --port needs a number from 1 to 65535");
        } else if (option == "--user") {
            user = value();
            hasUser = true;
        } else if (option == "--password") {
            // Refused as soon as it is seen, before its value is even looked at.
            throw ECtlUsage("mail: --password is refused, as the process list shows it to every user; "
                            "use --password-file FILE, or --password-file - to read it from standard input");
        } else if (option == "--password-file") {
            password = ReadSecretLine(value());
            hasPassword = true;
        } else if (option == "--oauth-config") {
            oauthConfig = value();
        } else if (option == "--security") {
            if (!SmtpSecurityFromText(value(), security))
                throw ECtlUsage("mail: --security needs auto, starttls, tls or none");
        } else if (option == "--no-verify") {
            verify = false;
        } else if (option == "--ca-file") {
            caFile = value();
        } else if (option == "--from") from = value();
        else if (option == "--to") to = value();
        else if (option == "--cc") cc = value();
        else if (option == "--subject") subject = value();
        else if (option == "--body") body.push_back(value());
        else if (option == "--attach") attach = value();
        else if (option == "--databases") databases = value();
        else throw ECtlUsage("mail: unknown option '" + option + "'");
    }
    // Checked after the loop, so the options may come in any order.
    if (server.empty()) throw ECtlUsage("mail: --server is required");
    if (from.empty()) throw ECtlUsage("mail: --from is required");
    if (to.empty()) throw ECtlUsage("mail: --to is required");
    if (hasPassword && !hasUser) throw ECtlUsage("mail: --password-file needs --user");
    if (!oauthConfig.empty() && hasPassword)
        throw ECtlUsage("mail: --oauth-config logs in with a token, --password-file with a password: give one");
    if (!oauthConfig.empty() && !hasUser) throw ECtlUsage("mail: --oauth-config needs --user (the mailbox's address)");

    TIdSMTP smtp;
    smtp.Host = Utf8ToAnsi(server);
    smtp.Port = port;
    smtp.SetReadTimeoutMs(ReplyTimeoutMs);
    smtp.Security = security;
    smtp.VerifyCertificate = verify;
    smtp.CAFile = caFile;
    if (hasUser) {
        smtp.Username = Utf8ToAnsi(user);
        // Empty when --user comes without --password-file. LOGIN authentication is still selected
        // whenever --user is given.
        smtp.Password = Utf8ToAnsi(password);
        smtp.SetAuthenticationType(atLogin);
    }
    if (!oauthConfig.empty()) {
        // A missing file would read as no OAuth and quietly try no login at all.
        if (!FileExists(oauthConfig))
            throw Exception(Format("Cannot open file \"%s\". No such file or directory",
                                   Utf8ToAnsiLenient(oauthConfig).c_str()));
        TSettingsAccessor settings;
        settings.Path = oauthConfig;
        // Runs after Username is set, so the OAuth login applies to the --user mailbox. smtp.OAuth
        // stays unset when the file's OAuth Provider is empty, which the check below turns into an
        // error.
        ApplyOAuthSettings(smtp, settings);
        if (!smtp.OAuth)
            throw Exception(Format("%s has no OAuth login: Provider in section OAuth is empty",
                                   Utf8ToAnsiLenient(oauthConfig).c_str()));
    }

    // The options fill what the mail step takes from the task; --body lines,
    // when given, stand for the backup text.
    TTaskRecord task;
    task.ToMailAddr = Utf8ToAnsi(to);
    task.CcMailAddr = Utf8ToAnsi(cc);
    task.MailTopic = Utf8ToAnsi(subject);
    task.BakDBName = Utf8ToAnsi(databases);
    // Built from the task fields above, the sender parsed from --from, the --attach path and the
    // current local time.
    TIdMessage message = MakeArchiveMessage(task, ParseSender(Utf8ToAnsi(from)), Utf8ToAnsi(attach),
                                            ToLocal(SystemClock().Now()));
    // Any --body lines replace the whole generated body; without them the built text is sent.
    if (!body.empty()) {
        message.Body.clear();
        for (const std::string& line : body) message.Body.push_back(Utf8ToAnsi(line));
    }

    smtp.Connect();
    // The warning is printed only after Connect, once the client reports that plain text was
    // chosen. Failures in Connect or Send propagate as errors.
    if (smtp.PlainTextByChoice()) std::cerr << "quorvelctl: " << PlainTextWarning << "\n";
    smtp.Send(message);
    // Only Exception is caught here, and only around Disconnect.
    try {
        smtp.Disconnect();
    } catch (const Exception&) {
        // The server has accepted the message; how the goodbye went changes nothing.
    }
    // Names the --server value as given, not a resolved address.
    std::cout << "Message accepted by " << server << "\n";
    return 0;
}

const TCtlRegistration registration{
    {"mail",
     "  quorvelctl mail --server HOST [--port N] [--user U --password-file FILE|-] --from ADDRESS --to LIST\n"
     "                  [--cc LIST] [--subject TEXT] [--databases LIST] [--body LINE]... [--attach FILE]\n"
     "                  [--security auto|starttls|tls|none] [--no-verify] [--ca-file FILE]\n"
     "                  [--oauth-config CONFIG]\n"
     "      (the password is the file's first line; \"-\": standard input; --oauth-config logs --user in\n"
     "       with a token as section OAuth of the settings file CONFIG says, saving a rotated refresh token there)\n",
     RunMail}};

} // namespace
