// The program's version resource, as the resource compiler leaves it in the program file.
#include "k719rc.h"
#include "winver.h"

namespace {

constexpr k719rc::VersionString kVersionStrings[] = {
    {"CompanyName", "qel gmbh"},
    {"FileDescription", "Firmware update tool for the CAN K719 family (CAN FD), Win32"},
    {"FileVersion", "2, 7, 1, 0"},
    {"InternalName", "solvi"},
    {"LegalCopyright", "Copyright (C) qel gmbh"},
    {"OriginalFilename", "belnor.exe"},
    {"ProductName", "belnor.exe"},
    {"ProductVersion", "2, 7, 1, 0"},
};
constexpr k719rc::VersionTable kVersionTables[] = {{"040904B0", kVersionStrings, 8}};
constexpr k719rc::VersionInfo kVersionInfo{{2, 7, 1, 0}, {2, 7, 1, 0}, VFT_APP, 0, kVersionTables, 1};

}  // namespace

// Kept in the program's data, where the platform's version functions find it.
[[gnu::used]] constexpr auto belnor_version_block = k719rc::build_version_block<1024>(kVersionInfo);
