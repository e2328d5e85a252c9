// The built-in scenarios, in the same JSON form as scenario files.
#include <map>

#include "tavsim/scenario.h"

namespace tavsim {

namespace {

// A sleeping LG7: three controllers, the last one (128) only found by the Ping after the
// counted ones; images with and without a leading 0xFF, hardware-information structures.
const char* kLg7 = R"json({
  "name": "lg7", "kind": "logger", "probe": "W", "baud": 115200,
  "usb": {"vendor": "0x0547", "product": "0x1002"},
  "rs232Address": 3, "usbAddress": "0x26", "firstAddress": "0x7E", "count": 2, "countA3": 0,
  "wakeDelayMs": 1000, "restartMs": 1000, "releaseNumber": 1234,
  "clock": {"date": "2010-12-31", "time": "23:59:50", "dayOfWeek": 5},
  "voltage": [12345, 11800, 5020], "current": [-200, 350, 90],
  "recording": {"number": 7, "active": false, "withoutStatusByte": false},
  "diskBlocks": 2048,
  "deviceTimes": {"0x57": 2, "0x5B": 5},
  "unsolicited": [{"everyMs": 5000, "frame": "80 03 7E 90 01 90 01"}],
  "controllers": [
    {"address": "0x7E", "ident": "10 01 7E 01 02 03", "processorId": "51 01 00 00 12 34",
     "powerMode": 2, "pageSize": 256, "appPages": 480,
     "config": {"leadingFF": true, "version": "0x0102", "structures": [
       {"name": "LG7", "text": "LG7 Datenlogger", "size": 16},
       {"name": "HW_INFO", "hex": "DA 07 0C 1F 17 3B 3A", "size": 32, "writeProtected": true},
       {"name": "HW_INFO1", "hex": "00 00 00 00 00 00 00 00 1F 0C 07 DA 17 3B 3A", "size": 16},
       {"name": "RECORD", "hex": "01 00 E8 03 0A 00 00 00"}]},
     "errors": [
       {"code": "0x0103", "id": 1, "count": 3, "first": "07 05 03 0B 09", "last": "08 10 04 0B 09"},
       {"code": 259, "id": 2, "count": 1, "first": "12 00 01 01 0A", "last": "12 00 01 01 0A"}],
     "logbook": {
       "flash": {"firstWord": "0x8000", "blocks": 2, "entriesPerBlock": 10, "slot": 32, "entries": [
         {"code": 160, "d1": 7, "d2": 30, "battery": 12345, "mains": 0, "batteryCurrent": -200,
          "time": "2009-11-03 07:05:00"},
         {"code": 182, "d1": 33, "d2": 5, "battery": 12300, "mains": 14000, "mainsCurrent": 800,
          "time": "2009-11-03 07:06:10"}]},
       "eeprom": {"address": "0x0400", "slot": 24, "slots": 4, "entries": [
         {"code": 166, "d1": 2, "d2": 1, "battery": 12000, "time": "2009-11-02 22:00:00"}]}}},
    {"address": "0x7F", "ident": "16 01 7F 02 01 00", "processorId": "52 01 00 00 56 78",
     "powerMode": 2,
     "config": {"version": "0x0101", "structures": [
       {"name": "LG7_CAN", "hex": "00 07 A1 20 01 F4 00 00 00 00 00 00"},
       {"name": "HW_INFO", "size": 32, "writeProtected": true}]}},
    {"address": 128, "ident": "11 02 80 03 01 05", "processorId": "53 01 00 00 9A BC",
     "powerMode": 2,
     "config": {"version": "0x0100", "structures": [{"name": "LG7_IO", "hex": "01 02 03 04 05 06 07 08"}]}}
  ]
})json";

// An awake LG7 on USB with everything the device dialog shows: a logbook whose flash blocks
// are exactly one page long (the reader steps two pages), with an empty block, a block whose
// first slot is erased although later slots hold data, and an entry whose time is no date;
// an error table; a battery running down; a clock and a recording counter.
const char* kLg7Service = R"json({
  "name": "lg7service", "kind": "logger", "probe": "W", "baud": 115200,
  "usb": {"vendor": "0x0547", "product": "0x1002"},
  "rs232Address": 3, "usbAddress": "0x26", "firstAddress": "0x7E", "count": 1,
  "releaseNumber": 2039,
  "clock": {"date": "2026-03-14", "time": "10:00:00", "dayOfWeek": 6},
  "voltage": [12480, 11950, 5010], "current": [-240, 310, 85],
  "discharge": {"fullMv": 12600, "emptyMv": 10800, "seconds": 3600, "noiseMv": 12,
                "currentMa": -240, "noiseMa": 9, "seed": 7},
  "recording": {"number": 12, "active": false},
  "controllers": [
    {"address": "0x7E", "ident": "10 01 7E 01 02 03", "processorId": "51 01 00 00 12 34",
     "powerMode": 1, "pageSize": 256, "appPages": 480,
     "config": {"leadingFF": true, "version": "0x0102", "structures": [
       {"name": "LG7", "text": "LG7 Datenlogger", "size": 16},
       {"name": "RECORD", "hex": "01 00 E8 03 0A 00 00 00"}]},
     "errors": [
       {"code": "0x0103", "id": 1, "count": 3, "first": "07 05 03 0B 09", "last": "08 10 04 0B 09"},
       {"code": "0x0201", "id": 2, "count": 1, "first": "12 00 01 01 0A", "last": "12 00 01 01 0A"},
       {"code": "0x0310", "id": 3, "count": 17, "first": "09 1E 14 02 1A", "last": "09 2D 13 03 1A"}],
     "logbook": {
       "flash": {"firstWord": "0x8000", "blocks": 4, "entriesPerBlock": 8, "slot": 32, "entries": [
         {"code": 224, "d1": 15, "d2": 160, "battery": 12610, "mains": 14100, "batteryCurrent": 120,
          "mainsCurrent": 900, "time": "2026-03-13 07:00:00"},
         {"code": 4, "d1": 21, "d2": 28, "battery": 12590, "mains": 14100,
          "time": "2026-03-13 07:00:05"},
         {"code": 160, "d1": 7, "d2": 30, "battery": 12580, "batteryCurrent": -200,
          "time": "2026-03-13 07:05:00"},
         {"code": 182, "d1": 33, "d2": 5, "battery": 12570, "batteryCurrent": -210,
          "time": "2026-03-13 07:05:01"},
         {"code": 31, "d1": 24, "d2": 33, "battery": 12500, "batteryCurrent": -230,
          "time": "2026-03-13 09:00:00"},
         {"code": 4, "d1": 26, "d2": 36, "battery": 12420, "batteryCurrent": -235,
          "time": "2026-03-13 11:00:00"},
         {"code": 161, "d1": 0, "d2": 64, "battery": 12300, "batteryCurrent": -20,
          "time": "2026-03-13 12:30:00"},
         {"code": 166, "d1": 2, "d2": 1, "battery": 12290, "time": "2026-03-13 12:31:00"},
         null, null, null, null, null, null, null, null,
         "FF FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         {"code": 13, "battery": 11000, "time": "2026-03-13 13:00:00"},
         null, null, null, null, null, null,
         "01 00 01 40 E0 2E 00 00 00 00 00 00 00 00 0C 05 00 0A",
         {"code": 4, "d1": 19, "d2": 24, "battery": 12280, "batteryCurrent": -5,
          "time": "2026-03-14 06:00:00"}]},
       "eeprom": {"address": "0x0400", "slot": 24, "slots": 6, "entries": [
         {"code": 31, "d1": 22, "d2": 30, "battery": 12275, "time": "2026-03-14 08:00:00"},
         {"code": 22, "d1": 251, "d2": 2, "battery": 12270, "time": "2026-03-14 08:30:00"},
         null,
         {"code": 226, "d1": 15, "d2": 160, "battery": 12600, "mains": 14200,
          "batteryCurrent": 1500, "mainsCurrent": 1800, "time": "2026-03-14 09:00:00"}]}}}
  ]
})json";

// An awake LGU that answers 'C'; the own address 5 lies among its controllers.
const char* kLgu = R"json({
  "name": "lgu", "kind": "logger", "probe": "C", "baud": 115200, "usb": false,
  "rs232Address": 5, "firstAddress": 5, "count": 5,
  "clock": {"date": "2011-06-15", "time": "12:00:00", "dayOfWeek": 3},
  "controllers": [
    {"address": 5, "ident": "20 01 05 00 01 00"},
    {"address": 6, "ident": "21 01 06 01 01 02", "processorId": "61 01 00 00 00 01",
     "config": {"version": "0x0001", "structures": [{"name": "LGU", "text": "LGU", "size": 8}]}},
    {"address": 7, "ident": "22 01 07 02 01 00"},
    {"address": 8, "ident": "22 01 08 03 01 00"},
    {"address": 9, "ident": "23 01 09 04 01 00"}
  ]
})json";

// An SGW: single-byte protocol, configuration blocks, a stream that takes the Canal, Hex and
// Ascii forms in turn each time it is switched on, and a serial bootloader behind "wcf".
const char* kSgw = R"json({
  "name": "sgw", "kind": "converter", "baud": 115200, "type": "0x21",
  "forms": ["canal", "hex", "ascii"], "periodMs": 50, "keepAliveTimeoutMs": 1000,
  "canal": ["06 0D 80 00 01 23 08 11 22 33 44 55 66 77 88", "01 02 0F A0", "03 01 05"],
  "hex": ["00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", "10 11 12 13 14 15 16 17"],
  "ascii": ["SGW 1.02 bereit", "U=12.345V"],
  "blocks": {"1": "01 00 F4 01", "2": "53 47 57 00"},
  "bootloader": {"generation": 1, "eraseMs": 500}
})json";

// A CGW: the same protocol, only at 460800 baud.
// A converter switched on in its serial bootloader, of either generation.
const char* kBoot1 = R"json({"name": "boot1", "kind": "bootloader", "generation": 1})json";
const char* kBoot2 = R"json({"name": "boot2", "kind": "bootloader", "generation": 2})json";

const char* kCgw = R"json({
  "name": "cgw", "kind": "converter", "baud": 460800, "type": "0x43",
  "forms": ["canal"], "periodMs": 50,
  "canal": ["06 0D 00 00 07 FF 08 01 02 03 04 05 06 07 08"],
  "blocks": {"1": "02 00 20 03"}
})json";

// The XC164 controller of a CGW held in its bootstrap mode by the update switches.
const char* kC16x = R"json({"name": "c16x", "kind": "c16x", "baud": 57600})json";

}  // namespace

std::string builtinScenario(const std::string& name) {
    static const std::map<std::string, const char*> all{{"lg7", kLg7},
                                                        {"lgu", kLgu},
                                                        {"sgw", kSgw},
                                                        {"cgw", kCgw},
                                                        {"lg7service", kLg7Service},
                                                        {"boot1", kBoot1},
                                                        {"boot2", kBoot2},
                                                        {"c16x", kC16x}};
    const auto it = all.find(name);
    return it == all.end() ? std::string() : std::string(it->second);
}

}  // namespace tavsim
