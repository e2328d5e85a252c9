// Pipes of a real logger through libusb: the bulk endpoints of the device's first interface
// in the order the EZ-USB driver numbers them for this firmware (pipe 0 = first bulk OUT,
// pipe 1 = first bulk IN, pipe 2 = the next bulk endpoint).
#include <libusb.h>

#include <cstring>

#include "link/usb_link.h"

namespace tav {

namespace {

// Long enough for a disk read of 127 sectors, short enough that a dead device never blocks
// the connection worker for good.
constexpr unsigned kTransferTimeoutMs = 5000;

// Implements UsbPipes on libusb. The context is created on the first open and kept until
// destruction, while each open replaces the device handle, the claimed interface and the pipe
// table.
class LibusbPipes final : public UsbPipes {
public:
    LibusbPipes(uint16_t vendorId, uint16_t productId) : m_vid(vendorId), m_pid(productId) {}
    // The handle is closed before the context it belongs to is ended.
    ~LibusbPipes() override {
        close();
        if (m_ctx) libusb_exit(m_ctx);
    }

    bool open() override { return openInstance(0); }

    // instance counts matching devices from 0 in list order. Any open device is closed first, and
    // a failed init leaves m_ctx null so that a later call retries it.
    bool openInstance(int instance) override {
        close();
        if (instance < 0) return false;
        if (!m_ctx && libusb_init(&m_ctx) != 0) {
            m_ctx = nullptr;
            return false;
        }
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(m_ctx, &list);
        if (count < 0) return false;
        libusb_device* found = nullptr;
        int match = 0;
        for (ssize_t i = 0; i < count && !found; ++i) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
            if (!IsLoggerUsbId(d.idVendor, d.idProduct, m_vid, m_pid)) continue;
            // The post-increment compares before counting, so the device at the chosen index ends
            // the loop.
            if (match++ == instance) found = list[i];
        }
        bool ok = false;
        if (found && libusb_open(found, &m_handle) == 0) ok = setUp(found);
        libusb_free_device_list(list, 1);
        // A failed setup leaves an open handle, which close releases.
        if (!ok) close();
        return ok;
    }

    // The context stays alive for the next open; clearing m_endpoints makes endpoint return -1 for
    // every pipe.
    void close() override {
        if (!m_handle) return;
        if (m_claimed) libusb_release_interface(m_handle, m_interface);
        libusb_close(m_handle);
        m_handle = nullptr;
        m_claimed = false;
        m_endpoints.clear();
        m_pipes.clear();
    }

    bool isOpen() const override { return m_handle != nullptr; }

    bool bulkWrite(uint32_t pipe, const uint8_t* data, size_t length) override {
        const int ep = endpoint(pipe);
        // Only OUT endpoints are written. libusb takes an int length, hence the INT32_MAX limit,
        // and it takes a non-const buffer for both directions.
        if (ep < 0 || (ep & LIBUSB_ENDPOINT_IN) || length > INT32_MAX) return false;
        int done = 0;
        const int r = libusb_bulk_transfer(m_handle, uint8_t(ep), const_cast<uint8_t*>(data),
                                           int(length), &done, kTransferTimeoutMs);
        // Success needs the whole length to go out within kTransferTimeoutMs.
        return r == 0 && size_t(done) == length;
    }

    int64_t bulkRead(uint32_t pipe, uint8_t* data, size_t maxLength) override {
        const int ep = endpoint(pipe);
        if (ep < 0 || !(ep & LIBUSB_ENDPOINT_IN) || maxLength > INT32_MAX) return -1;
        int done = 0;
        const int r = libusb_bulk_transfer(m_handle, uint8_t(ep), data, int(maxLength), &done,
                                           kTransferTimeoutMs);
        // Any libusb error, a timeout included, gives -1 even if some bytes came in; otherwise the
        // count may be below maxLength.
        if (r != 0) return -1;
        return done;
    }

    bool resetPipe(uint32_t pipe) override {
        const int ep = endpoint(pipe);
        // A missing pipe 2 or a closed device gives false.
        return ep >= 0 && libusb_clear_halt(m_handle, uint8_t(ep)) == 0;
    }

    // Re-encodes the standard 18-byte descriptor in USB wire order, with 16-bit fields low byte
    // first, from libusb's host-order fields.
    bool deviceDescriptor(uint8_t out[18]) override {
        if (!m_handle) return false;
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(libusb_get_device(m_handle), &d) != 0) return false;
        out[0] = d.bLength;
        out[1] = d.bDescriptorType;
        out[2] = uint8_t(d.bcdUSB);
        out[3] = uint8_t(d.bcdUSB >> 8);
        out[4] = d.bDeviceClass;
        out[5] = d.bDeviceSubClass;
        out[6] = d.bDeviceProtocol;
        out[7] = d.bMaxPacketSize0;
        out[8] = uint8_t(d.idVendor);
        out[9] = uint8_t(d.idVendor >> 8);
        out[10] = uint8_t(d.idProduct);
        out[11] = uint8_t(d.idProduct >> 8);
        out[12] = uint8_t(d.bcdDevice);
        out[13] = uint8_t(d.bcdDevice >> 8);
        out[14] = d.iManufacturer;
        out[15] = d.iProduct;
        out[16] = d.iSerialNumber;
        out[17] = d.bNumConfigurations;
        return true;
    }

    std::vector<uint8_t> pipeInfo() override {
        // The table covers every endpoint of the interface, not only the numbered bulk pipes.
        return m_handle ? buildPipeInfo(m_pipes) : std::vector<uint8_t>{};
    }

private:
    // Claims the first interface and numbers its endpoints as the driver does.
    bool setUp(libusb_device* dev) {
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(dev, &config) != 0 || !config) return false;
        bool ok = false;
        if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
            const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
            m_interface = alt.bInterfaceNumber;
            int firstOut = -1, firstIn = -1, next = -1;
            for (int i = 0; i < alt.bNumEndpoints; ++i) {
                const libusb_endpoint_descriptor& e = alt.endpoint[i];
                UsbPipeDesc p;
                p.maxPacketSize = e.wMaxPacketSize;
                p.endpointAddress = e.bEndpointAddress;
                p.interval = e.bInterval;
                p.type = e.bmAttributes & 3u;
                // Every endpoint is recorded in descriptor order, while only bulk ones take part
                // in the numbering.
                m_pipes.push_back(p);
                if ((e.bmAttributes & 3u) != LIBUSB_TRANSFER_TYPE_BULK) continue;
                const bool in = e.bEndpointAddress & LIBUSB_ENDPOINT_IN;
                // The first bulk OUT becomes pipe 0, the first bulk IN pipe 1, and the first later
                // bulk endpoint in either direction pipe 2. For example, 0x02, 0x86, 0x04, 0x88
                // gives {0x02, 0x86, 0x04}, and 0x88 is ignored.
                if (!in && firstOut < 0)
                    firstOut = e.bEndpointAddress;
                else if (in && firstIn < 0)
                    firstIn = e.bEndpointAddress;
                else if (next < 0)
                    next = e.bEndpointAddress;
            }
            // Pipes 0 and 1 are required; pipe 2 may stay -1. Kernel-driver auto-detach lets the
            // claim succeed where a kernel driver holds the interface.
            if (firstOut >= 0 && firstIn >= 0) {
                m_endpoints = {firstOut, firstIn, next};
                libusb_set_auto_detach_kernel_driver(m_handle, 1);
                ok = libusb_claim_interface(m_handle, m_interface) == 0;
                m_claimed = ok;
            }
        }
        libusb_free_config_descriptor(config);
        return ok;
    }

    int endpoint(uint32_t pipe) const {
        // Returns -1 for a closed device, a pipe past the table, or an absent pipe 2.
        if (!m_handle || pipe >= m_endpoints.size()) return -1;
        return m_endpoints[pipe];
    }

    uint16_t m_vid, m_pid;
    libusb_context* m_ctx = nullptr;
    libusb_device_handle* m_handle = nullptr;
    int m_interface = 0;
    bool m_claimed = false;
    std::vector<int> m_endpoints;  // by pipe number; -1 when the device lacks that pipe
    std::vector<UsbPipeDesc> m_pipes;
};

}  // namespace

std::unique_ptr<UsbPipes> makeLibusbPipes(uint16_t vendorId, uint16_t productId) {
    return std::make_unique<LibusbPipes>(vendorId, productId);
}

}  // namespace tav
