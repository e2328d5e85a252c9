#include "firmware/update_boot.h"

#include "common/strformat.h"
#include "firmware/boot_link.h"

namespace tav {

BootloaderUpdate MakeBootloaderUpdate(Clock& clock, BootUpdateRecorder record) {
    return [&clock, record = std::move(record)](const BootloaderJob& job) {
        if (!job.link.m_pSerial) {
            job.item.m_nStatus = kUpdateError;
            job.item.m_StatusText = "UpdateViaBootloader: the connection has no serial port";
            return 0;
        }
        BootLinkRequest request;
        request.mode = kBootModeUpdateManager;
        request.port = job.link.m_pSerial;
        request.baud = job.baud ? job.baud : kBootBaudGen2;
        request.deviceType = job.deviceType;
        request.fileName = job.fileName;
        request.pacing = job.link.pacing();
        if (record)
            request.recordUpdate = [&](const std::string& file) { return record(job, file); };
        BootLinkResult result;
        const int ok = UpdateViaBootloader(request, job.ui, clock, &result);
        job.item.m_nStatus = ok ? kUpdateReady : kUpdateError;
        if (ok) {
            job.item.m_StatusText.clear();
        } else if (result.cancelled) {
            job.item.m_StatusText = kBootCancelled;
        } else if (!result.failure.empty()) {
            job.item.m_StatusText = result.failure;
        } else {
            job.item.m_StatusText =
                strformat("UpdateViaBootloader: error code %d", result.errorCode);
        }
        return ok;
    };
}

}  // namespace tav
