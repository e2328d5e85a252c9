/*
 * Supplies the serial-bootloader step for the update manager and the converter record that step
 * may call first. MakeBootloaderUpdate fills a BootLinkRequest from the job, using kBootBaudGen2
 * when the job's baud is zero, and hands the recorder over as request.recordUpdate, so the
 * recorder runs inside UpdateViaBootloader. When the recorder sets the item's status text and
 * returns false, that text stays as the item's reason, because the result mapping only fills an
 * empty text.
 */
#include "firmware/update_boot.h"

#include "common/strformat.h"
#include "common/trace.h"
#include "firmware/boot_link.h"

namespace tav {

BootUpdateRecorder RecordUpdateInConverter(ConnectionManager& manager) {
    // The lambda keeps a reference to manager, so the manager must outlive the recorder. Known
    // blocks come only from the record of the job's port; without one the stamp works on an empty
    // list.
    return [&manager](const BootloaderJob& job, const std::string& file) {
        ConnectionRecord* record = manager.connectionOfPort(job.port);
        std::vector<SingleByteBlock> known =
            record ? record->writtenBlocks() : std::vector<SingleByteBlock>{};
        SingleByteBlock* block = StampUpdateRecord(known, file, LocalStamp::now());
        if (!block) {
            if (job.note) *job.note = kUpdateNotRecordedNote;
            trace::write("Update nicht im Konverter vermerkt: HW_INFO unbekannt\n");
            return true;
        }
        // The copy has both flags cleared before it is written, so an acknowledged flag in the
        // result can only come from this write.
        SingleByteBlock stamped = *block;
        stamped.written = stamped.acknowledged = false;
        const auto result = manager.WriteSingleByteBlocks(*record, {stamped});
        if (result.empty() || !result.front().acknowledged) {
            job.item.m_StatusText = strformat(
                "the converter did not acknowledge the update record in %s; nothing was flashed",
                stamped.name.c_str());
            return false;
        }
        if (job.note) *job.note = strformat(kUpdateRecordedFormat, stamped.name.c_str());
        return true;
    };
}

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
        } else if (job.item.m_StatusText.empty()) {  // else the update record said why
            job.item.m_StatusText =
                result.failure.empty()
                    ? strformat("UpdateViaBootloader: error code %d", result.errorCode)
                    : result.failure;
        }
        return ok;
    };
}

}  // namespace tav
