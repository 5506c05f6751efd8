#pragma once
// The mail server settings dialog "邮件服务器参数设置": the values of section
// Option of config.ini, the password deciphered for the box and enciphered
// afresh on every save, the connection's encryption, and a test mail sent with
// the values in the boxes; the OAuth login of section OAuth with a button
// that runs a person's login; and the object storage of section Storage with a
// check of the bucket ("测试") run with the values in its boxes.
#include <optional>
#include <string>

#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "platform/SettingsAccessor.h"
#include "settings/OAuthSettings.h"
#include "settings/StorageSettings.h"

class TOAuthLoginWindow;

class TconfigForm : public QDialog {
public:
    // `configPath` empty: config.ini beside the executable.
    explicit TconfigForm(QWidget* owner, std::string configPath = {});

    // Reads the values into the boxes. A stored password that is no cipher
    // text is reported and leaves its box empty.
    void FormCreate();
    // Writes the five keys in order, each at once; a refused write is reported
    // and keeps the dialog open. Section Storage is written (all its keys, the
    // secret enciphered afresh) only when a box of its group was changed, and
    // only when its values can be used: otherwise the reason is reported,
    // nothing is written and the dialog stays open.
    void btnOkClick();
    void btnCancelClick();
    // Sends the test mail to the sender address with the boxes' values (not
    // saved); reports success or the error in a box and stays open.
    void btnTestMailClick();
    // Writes, reads back, lists and deletes a small object with the storage
    // boxes' values (not saved); reports success or the reason in a box.
    void btnTestStorageClick();
    // Runs a person's OAuth login with the OAuth boxes' values in a window of
    // its own (the desktop stays responsive); a refresh token it obtains is
    // kept and written with the other keys of section OAuth by "确定".
    void btnOAuthLoginClick();
    // The user picked an encryption: "SSL/TLS" turns a port of 25 into 465,
    // "STARTTLS" into 587. Nothing else changes the port.
    void cbSmtpSecurityChange(int index);

    // The longest wait for the server during the test mail, in ms.
    static constexpr int TestMailTimeoutMs = 30000;

    TSettingsAccessor rzrgnfl1; // the dialog's INI accessor

    QGroupBox* grpSmtp;
    QLineEdit* edtSmtpServer;
    QLineEdit* edtSmtpPort;
    QLineEdit* edtSmtpName;
    QLineEdit* edtSmtpUser;
    QLineEdit* edtSmtpPass;
    QComboBox* cbSmtpSecurity; // items carry the stored values: auto, starttls, tls, none
    QGroupBox* grpArchive;
    QLineEdit* edtArchivePass; // ArchivePass; empty: archives are not encrypted
    QGroupBox* grpOAuth;
    QComboBox* cbOAuthProvider; // items carry the stored values: "", microsoft, google, custom
    QLineEdit* edtOAuthTenant;
    QComboBox* cbOAuthFlow;     // items carry the stored values: refresh_token, client_credentials
    QLineEdit* edtOAuthClientId;
    QLineEdit* edtOAuthClientSecret;
    QLabel* lblOAuthState;      // whether a refresh token is stored or was just obtained
    QPushButton* btnOAuthLogin;
    TOAuthLoginWindow* FOAuthLogin = nullptr; // the running or last login's window (a child)
    QGroupBox* grpStorage;
    QLineEdit* edtBucket;
    QLineEdit* edtEndpoint;
    QLineEdit* edtRegion;
    QLineEdit* edtPrefix;
    QLineEdit* edtAccessKey;
    QLineEdit* edtSecretKey;
    QComboBox* cbAddressStyle; // items carry the stored values: auto, path, virtual
    QLineEdit* edtKeep;
    QLineEdit* edtLinkDays;
    QComboBox* cbMailArchive;  // items carry the stored values: fits, always, never
    QPushButton* btnTestStorage;
    QPushButton* btnOk;
    QPushButton* btnCancel;
    QPushButton* btnTestMail;

private:
    // The boxes' values, with the file-only keys as the file holds them.
    struct TMailServerSettings BoxValues() const;
    // The storage boxes' values, with the file-only keys (CAFile, Verify,
    // AllowHttp) as the file holds them.
    TStorageValues StorageBoxValues() const;
    // Fills the storage boxes; false when the stored secret cannot be deciphered.
    bool FillStorage();

    // Section OAuth with the OAuth boxes' values and a refresh token of a
    // login run from this dialog; the other keys as the file holds them.
    TOAuthValues OAuthBoxValues() const;
    void FillOAuth();
    void ShowOAuthState();
    // The OAuth values as filled, to see whether the user changed one.
    TOAuthValues FOAuthShown;
    // The refresh token of a login run from this dialog, until "确定" writes it.
    std::optional<std::string> FOAuthRefreshToken;

    // The storage boxes as filled, to see whether the user changed one.
    TStorageValues FStorageShown;

    // The stored encryption text, written back unchanged until the user picks
    // an entry (so a value the list does not know survives).
    std::string FStoredSecurity = "auto";
    bool FSecurityChosen = false;
};
