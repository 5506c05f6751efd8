#pragma once
// The bucket as a destination of an archive: uploads it whole (checked by its
// size and SHA-256), then keeps only the task's newest archives when asked to,
// and presigns the download link the mail carries. A failure never raises: it
// is logged "上传失败：<reason>" and left in the archive's UploadError, so that
// the mail still goes (with the archive attached, as without a bucket).
#include "pipeline/DeliveredArchive.h"
#include "platform/ActivityLog.h"
#include "platform/AnsiString.h"
#include "settings/StorageSettings.h"

void UploadArchive(TDeliveredArchive& archive, const TStorageOptions& options, const AnsiString& taskName,
                   TActivityLog& log);

// The keys of `objects` (all under one task's prefix) that go when `keep`
// archives are kept: the oldest by name (archives are named by their date and
// time), never `justStored`. `keep` 0 keeps everything.
std::vector<std::string> ExpiredKeys(const std::vector<TS3Object>& objects, int keep, const std::string& justStored);
