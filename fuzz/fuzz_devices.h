#pragma once
// The devices whose configuration files the targets load, and from which the seed corpus
// writer saves them, so that seed files match and the loaders reach their merging steps.
#include <cstdint>
#include <string>
#include <vector>

#include "config/transfer.h"

namespace fuzz {

inline tav::DeviceStructure structure(const std::string& name, size_t length, uint8_t fill) {
    tav::DeviceStructure s;
    s.name = name;
    s.kindText = name;
    s.data.assign(length, fill);
    for (size_t i = 0; i < length; ++i) s.data[i] = uint8_t(fill + i);
    return s;
}

// A converter: one controller, single-device files (".idc").
inline tav::DeviceConfig converter() {
    tav::DeviceConfig d;
    d.kind = tav::DeviceKind::FramedConverter;
    tav::ControllerConfig c;
    c.cid = 1;
    c.configVersion = 7;
    c.structures = {structure("SGW", 8, 0x10), structure("HW_INFO", 12, 0x20),
                    structure("HW_INFO1", 10, 0x30), structure("CAN", 24, 0x40),
                    structure("Serial", 3, 0x50)};
    d.controllers.push_back(c);
    d.described = {{"CAN", "CAN"}, {"HW_INFO1", "HW_INFO1"}, {"SERIAL", "Serial"}};
    return d;
}

// A logger: several controllers, one file each (".idc") and a project (".idp").
inline tav::DeviceConfig logger() {
    tav::DeviceConfig d;
    d.kind = tav::DeviceKind::Logger;
    const char* names[] = {"LG7_MAIN", "LG7_IO", "LG7_CAN"};
    for (uint8_t i = 0; i < 3; ++i) {
        tav::ControllerConfig c;
        c.cid = uint8_t(0x10 + i);
        c.ident.boardId = uint8_t(40 + i);
        c.ident.boardRevision = 2;
        c.ident.controllerId = uint8_t(0x10 + i);
        c.ident.controllerNumber = i;
        c.configVersion = uint16_t(3 + i);
        c.structures = {structure(names[i], 6, i), structure("HW_INFO1", 10, 0x30),
                        structure("PARAM", size_t(16 + 8 * i), uint8_t(0x60 + i)),
                        structure("TABLE", 40, 0x70)};
        c.structures[0].kindText = names[i];
        d.controllers.push_back(c);
    }
    return d;
}

}  // namespace fuzz
