/*
 * Builds the archive mail from a task record. The subject is the task's topic with the macros
 * filled in. The body has the standard lines, then optional encryption, volume and storage lines.
 * The archive, or one volume of it, is attached unless the options turn this off.
 */
#include "pipeline/ArchiveMessage.h"

#include "pipeline/ArchiveVolumes.h"
#include "pipeline/BackupCycle.h"

namespace {

// "/" is never the second byte of a double-byte character, so the last one
// ends the folder part.
AnsiString FileNameOf(const AnsiString& path) {
    // For "a/b/x.rar" this gives "x.rar"; a path without a slash is returned whole.
    const auto slash = path.rfind('/');
    return slash == AnsiString::npos ? path : path.substr(slash + 1);
}

} // namespace

TIdMessage MakeArchiveMessage(const TTaskRecord& task, const TIdEMailAddressItem& sender, const AnsiString& archivePath,
                              const TLocalDateTime& now, const TArchiveMailOptions& options) {
    AnsiString subject = task.MailTopic;
    ReplaceMacro(subject, "<file>", FileNameOf(archivePath), false);
    ReplaceMacro(subject, "<date>", TBackupCycle::ShortDate(now), false);
    // A volume number counts only when there is an archive to name. With Volumes 0, the subject
    // and the attachment are the archive's own.
    const bool volume = options.Volumes > 0 && !archivePath.empty();

    TIdMessage message;
    message.From = sender;
    message.ContentType = "text/html";
    message.CharSet = "gb2312";
    message.Subject = volume ? VolumeSubject(subject, options.Volume, options.Volumes) : subject;
    message.Body = TBackupCycle::MailBody(task.BakDBName, now);
    if (options.Encrypted) message.Body.push_back(Utf8ToAnsi("压缩包已加密"));
    if (volume) message.Body.push_back(VolumeBodyLine(options.Volume, options.Volumes));
    message.Body.insert(message.Body.end(), options.StorageLines.begin(), options.StorageLines.end());
    // Without an attachment, the type becomes plain text only when there are storage lines; with
    // neither, it stays text/html.
    if (!archivePath.empty() && options.Attach)
        message.Parts.AddAttachment(volume ? VolumeName(archivePath, options.Volume) : archivePath);
    else if (!options.StorageLines.empty())
        message.ContentType = "text/plain";
    message.Recipients.SetAddressesText(task.ToMailAddr);
    message.CCList.SetAddressesText(task.CcMailAddr);
    return message;
}
