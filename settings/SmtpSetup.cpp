/*
 * Configures an SMTP client from the mail server settings and uses it to send a single test mail.
 * ApplyMailServerSettings copies host, port, login, security mode and certificate options onto the
 * client. SendTestMail builds the message, applies those settings, adds an optional OAuth source,
 * then connects, sends and disconnects.
 */
#include "settings/SmtpSetup.h"

#include "mail/IdEMailAddress.h"
#include "mail/IdMessage.h"
#include "platform/Exception.h"

void ApplyMailServerSettings(TIdSMTP& smtp, const TMailServerSettings& values) {
    TSmtpSecurity security = ssAuto;
    // The security text is parsed before any field is set, so an unknown value leaves the client
    // untouched.
    if (!SmtpSecurityFromText(values.SmtpSecurity, security))
        throw ESmtpSettingsError(Format("SmtpSecurity \"%s\" is not one of auto, starttls, tls, none",
                                        values.SmtpSecurity.c_str()));
    smtp.Host = values.SmtpServer;
    smtp.Port = TMailSettings::ApplicablePort(values.SmtpPort);
    smtp.Username = values.SmtpUser;
    smtp.Password = values.SmtpPass;
    smtp.SetAuthenticationType(atLogin); // no AUTH goes out while Username is empty
    smtp.Security = security;
    smtp.VerifyCertificate = values.SmtpVerify;
    // An empty CA path stays empty rather than being converted.
    smtp.CAFile = values.SmtpCAFile.empty() ? std::string() : AnsiToUtf8(values.SmtpCAFile);
}

AnsiString SendTestMail(const TMailServerSettings& values, const AnsiString& to, int readTimeoutMs,
                        const std::function<void()>& onPlainText, std::shared_ptr<TIdBearerSource> oauth) {
    // Without a server the connect would end in a resolver error that names nothing.
    if (Trim(values.SmtpServer).empty()) throw ESmtpSettingsError("No mail server to send the test mail to: the server address is empty");
    TIdMessage message;
    message.From.SetText(values.SmtpName);
    // With `to` empty the mail goes to the sender address parsed out of SmtpName; if that is empty
    // too, nothing is sent.
    const AnsiString address = to.empty() ? message.From.Address : to;
    if (address.empty()) throw ESmtpSettingsError("No address to send the test mail to: the sender address is empty");
    message.ContentType = "text/plain";
    // Subject and body are converted by Utf8ToAnsi, and this charset label declares that encoding
    // to the reader.
    message.CharSet = "gb2312";
    message.Subject = Utf8ToAnsi("Quorvel 测试邮件");
    message.Body = {Utf8ToAnsi("这是一封测试邮件。")};
    message.Recipients.SetAddressesText(address);

    TIdSMTP smtp;
    ApplyMailServerSettings(smtp, values);
    // Set after ApplyMailServerSettings, which does not touch OAuth; an empty pointer leaves the
    // password login.
    smtp.OAuth = std::move(oauth);
    smtp.SetReadTimeoutMs(readTimeoutMs);
    smtp.Connect();
    // Called once the connection is up and its security is settled, before the mail goes out.
    if (smtp.PlainTextByChoice() && onPlainText) onPlainText();
    smtp.Send(message);
    try {
        smtp.Disconnect();
    } catch (const EIdException&) {
        // The server has taken the mail; how the goodbye went changes nothing.
    }
    return address;
}
