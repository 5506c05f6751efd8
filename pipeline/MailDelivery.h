#pragma once
// The mail as a destination of an archive: attached whole, in volumes when the
// whole archive's mail would exceed the limit, or not at all when the bucket
// has it and the settings say the mail carries only the link; the bucket's
// lines (or why it does not have the archive) go into the body.
#include <cstddef>
#include <cstdint>

#include "mail/IdEMailAddress.h"
#include "mail/IdSMTP.h"
#include "pipeline/DeliveredArchive.h"
#include "platform/ActivityLog.h"
#include "platform/Clock.h"
#include "settings/StorageSettings.h"
#include "tasks/TaskRecord.h"

class TMailDelivery {
public:
    // `mail` is connected; `limit`: the largest mail in bytes, 0 none.
    TMailDelivery(TIdSMTP& mail, TActivityLog& log, std::uint64_t limit) : mail_(mail), log_(log), limit_(limit) {}

    struct TResult {
        bool Attached = false;  // the mail (or its volumes) carried the archive
        std::size_t Parts = 0;  // mails sent
    };
    // Sends the archive's mail to the task's recipients. `mode` applies only
    // while the bucket has the archive; otherwise it is attached as ever.
    // Volumes are removed once every one was sent; on a failure every part
    // stays and the error is raised.
    TResult Send(const TDeliveredArchive& archive, const TTaskRecord& task, const TIdEMailAddressItem& sender,
                 TMailArchive mode, const TLocalDateTime& now);

    // The body lines about the bucket, in code page 936.
    static std::vector<AnsiString> StorageLines(const TDeliveredArchive& archive);

private:
    TIdSMTP& mail_;
    TActivityLog& log_;
    std::uint64_t limit_;
};
