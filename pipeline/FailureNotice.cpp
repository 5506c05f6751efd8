/*
 * Builds the failure mail of a cycle in two steps. MakeFailureNotice turns the task, start time,
 * failed step, errors and log lines into a subject and body lines in code page 936.
 * FillFailureMessage then copies that notice, the sender and the address lists into a plain-text
 * message.
 */
#include "pipeline/FailureNotice.h"

#include <algorithm>
#include <cstdio>

#include "mail/OAuthTokenSource.h"

// Each step maps to its label, converted from UTF-8. TCycleStep::None, and any value outside the
// switch, yields an empty label, so the step line ends at its colon.
AnsiString NoticeStepText(TCycleStep step) {
    switch (step) {
    case TCycleStep::Connect: return Utf8ToAnsi("连接数据库");
    case TCycleStep::Backup: return Utf8ToAnsi("备份数据库");
    case TCycleStep::RestoreTest: return Utf8ToAnsi("恢复测试");
    case TCycleStep::Archive: return Utf8ToAnsi("压缩");
    case TCycleStep::Upload: return Utf8ToAnsi("上传到对象存储");
    case TCycleStep::Mail: return Utf8ToAnsi("发送邮件");
    case TCycleStep::None: break;
    }
    return AnsiString();
}

TFailureNotice MakeFailureNotice(const AnsiString& taskName, const TLocalDateTime& started, TCycleStep step,
                                 const std::vector<AnsiString>& errors, const std::vector<AnsiString>& logLines) {
    // Each field is reduced modulo 10000 or 100 before printing, so the text stays well within the
    // 32-byte buffer; a month of 3 prints as 03.
    char when[32];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d", started.Year % 10000, started.Month % 100,
                  started.Day % 100, started.Hour % 100, started.Minute % 100);
    TFailureNotice notice;
    notice.Subject = Utf8ToAnsi("备份失败：") + taskName + " " + when;
    notice.Body.push_back(Utf8ToAnsi("任务：") + taskName);
    notice.Body.push_back(Utf8ToAnsi("步骤：") + NoticeStepText(step));
    for (const AnsiString& error : errors) notice.Body.push_back(Utf8ToAnsi("错误：") + error);
    // The OAuth line is added at most once, however many errors are refused logins.
    if (std::any_of(errors.begin(), errors.end(), [](const AnsiString& e) { return IsOAuthLoginFailure(e); }))
        notice.Body.push_back(Utf8ToAnsi(OAuthNoticeText));
    notice.Body.insert(notice.Body.end(), logLines.begin(), logLines.end());
    return notice;
}

void FillFailureMessage(TIdMessage& message, const TFailureNotice& notice, const TIdEMailAddressItem& sender,
                        const AnsiString& toAddresses, const AnsiString& ccAddresses) {
    message.From = sender;
    // Log lines hold "<" and ">": plain text shows them as they are.
    message.ContentType = "text/plain";
    // gb2312 names the charset of the code page 936 text in the subject and body.
    message.CharSet = "gb2312";
    message.ReplyTo.Clear();
    message.Subject = notice.Subject;
    message.Body = notice.Body;
    message.Recipients.SetAddressesText(toAddresses);
    message.CCList.SetAddressesText(ccAddresses);
}
