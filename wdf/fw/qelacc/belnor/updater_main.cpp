// The updater's main flow, from the banner to the restart notice.
#include <cctype>
#include <cstring>

#include "board_check.h"
#include "command_line.h"
#include "flash_client.h"
#include "updater.h"

namespace belnor {
namespace {

constexpr char kBar79[] =
    "|||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||";
constexpr const char *kWarning[] = {
    "| WARNING!!! Do not turn off power or reset your machine before the firmware  |",
    "|            download is completed! Removing the power before the firmware    |",
    "|            update is completed could cause the firmware to be inadvertently |",
    "|            deleted and will render the unit inoperable. If this occurs, the |",
    "|            device will not start up and will require factory service to     |",
    "|            reload the firmware.                                             |",
    "|            Update only if you're having problems with the current firmware. |",
    "|            \"If it ain't broke, don't fix it.\"                               |",
};
constexpr char kRestart[] = "| The update requires your system to be restarted (power off and on!).        |";

constexpr bool all_79_wide() {
    if (sizeof kBar79 - 1 != 79 || sizeof kRestart - 1 != 79) return false;
    for (const char *line : kWarning) {
        size_t n = 0;
        while (line[n]) ++n;
        if (n != 79) return false;
    }
    return true;
}
static_assert(all_79_wide());

void print_banner(std::FILE *out) {
    std::fprintf(out, "\n%s - Firmware updater (Version: %X.%X.%02X - Built %s %s)\n", kProgramName, kVersionMajor,
                 kVersionMinor, kVersionPatch, __DATE__, __TIME__);
    std::fprintf(out, "Copyright (c) qel gmbh. All rights reserved.\n\n");
}

void print_version(std::FILE *out, uint16_t v) {
    std::fprintf(out, "%d.%d.%d (Hex: %1X.%1X.%02X)", version_major(v), version_minor(v), version_patch(v),
                 version_major(v), version_minor(v), version_patch(v));
}

void print_warning(std::FILE *out) {
    std::fprintf(out, "%s\n", kBar79);
    for (const char *line : kWarning) std::fprintf(out, "%s\n", line);
    std::fprintf(out, "%s\n\n", kBar79);
}

// The question until y, n or the end of the input; true for y.
bool confirmed(const Console &console) {
    int c;
    do {
        std::fprintf(console.out, "\nDo you want to continue(y/n)? ");
        std::fflush(console.out);
        c = std::fgetc(console.in);
        if (c != EOF) c = std::tolower(c);
    } while (c != 'y' && c != 'n' && c != EOF);
    return c == 'y';
}

// The update of an open net; every ending returns here and the caller closes the handle.
class Update {
public:
    Update(const Environment &env, const CommandLine &line, CAN_HANDLE handle)
        : env_(env), api_(*env.api), out_(env.console.out), line_(line), handle_(handle) {}

    int run() {
        BoardVersions board;
        const uint32_t versions = board_get_versions(api_, handle_, &board, out_);
        if (versions != TELVO_SUCCESS) {
            std::fprintf(out_, "Requesting version information failed with error 0x%x (%s)\n", versions,
                         error_text(api_, versions).text);
            return kExitVersions;
        }
        CanStatusInfo second{};
        if (api_.status(handle_, &second) != TELVO_SUCCESS) {
            std::fprintf(out_, "Could not check if it is a DeviceNet board.\n");
            return kExitDeviceNetCheck;
        }
        const bool devicenet = (second.features & kFeatureDeviceNet) != 0;
        const bool can_fd = (board.features & kFeatureCanFd) != 0;

        normalise_board_id(board.id);
        std::fprintf(out_, "Current FW of CAN hardware (Net %d):\n  card-id          = \"%s\"\n  firmware-version = ",
                     static_cast<int>(line_.net), board.id);
        print_version(out_, board.firmware);
        std::fprintf(out_, "\n  CAN FD support   = %s\n\n", can_fd ? "Yes" : "No");
        std::fprintf(out_, "Current Host-Driver:\n  driver-version   = ");
        print_version(out_, board.driver);
        std::fprintf(out_, "\n\n");

        if (!board_in_family(board.id)) {
            std::fprintf(out_, "!! Firmware does not match this board !!\n");
            return kExitNotFamily;
        }
        if (!can_fd) {
            std::fprintf(out_, "!! Can not crossgrade Classical CAN firmware into CAN FD !!\n");
            return kExitEnter;
        }

        const FirmwareImageTable &table = *env_.images;
        const int selected = select_image(table, board.id, board.hardware);
        if (selected < 0) return no_image();
        const FirmwareImageEntry &entry = table.entries[selected];
        uint32_t max_size = table.max_image_size;
        if (entry.max_size_override != 0) max_size = entry.max_size_override;
        const char *description = entry.description ? entry.description : "";
        if (entry.card_pattern) {
            std::fprintf(out_, "Found matching image \"*%s\" %s matched by card \"%s\" and ID %d\n\n",
                         entry.card_pattern, description, entry.card_pattern, static_cast<int>(entry.hardware_id));
        } else {
            std::fprintf(out_, "Found matching image \"%s\" matched by ID %d\n\n", description,
                         static_cast<int>(entry.hardware_id));
        }
        if (entry.image == nullptr) return no_image();
        uint16_t image_version = 0;
        image_get_version(entry.length, entry.image, &image_version, out_);

        if (entry.length < 0 || static_cast<uint32_t>(entry.length) > max_size) {
            std::fprintf(out_, "Invalid firmware image, size 0x%x > max 0x%x !\n", static_cast<unsigned>(entry.length),
                         max_size);
            return kExitUsage;
        }

        print_warning(out_);
        if (devicenet) {
            std::fprintf(out_, "Board with net %d is a DeviceNet board! Abort!\n", static_cast<int>(line_.net));
            return kExitDeviceNet;
        }
        if (board.firmware == image_version) {
            std::fprintf(out_, "The firmware on board is already up to date!\n");
        } else if (board.firmware > image_version) {
            std::fprintf(out_, "The firmware on board (%d.%d.%d) is newer than the image (%d.%d.%d)!\n",
                         version_major(board.firmware), version_minor(board.firmware), version_patch(board.firmware),
                         version_major(image_version), version_minor(image_version), version_patch(image_version));
        }
        if (!line_.force && !confirmed(env_.console)) return kExitOk;
        return flash(entry.image, static_cast<uint32_t>(entry.length));
    }

private:
    int no_image() {
        std::fprintf(out_, "No matching FW image included. Contact the Qel support.\n");
        return kExitNoImage;
    }

    // Leaving flash mode after a failed step; the step's exit code stands.
    void leave_after_failure(const FlashClient &client) {
        const uint32_t result = flash_mode_exit(client);
        if (result != TELVO_SUCCESS)
            std::fprintf(out_, "Exiting flash-mode returned with error 0x%x (%s)\n", result,
                         error_text(api_, result).text);
    }

    int flash(const uint8_t *image, uint32_t length) {
        const FlashClient client{&api_, handle_, kAccessWord, out_, env_.console.sleep_ms};
        uint32_t result = flash_mode_enter(client);
        if (result != TELVO_SUCCESS) {
            std::fprintf(out_, "Entering flash-mode returned with 0x%x (%s)\n", result, error_text(api_, result).text);
            if (result == TELVO_NOT_SUPPORTED)
                std::fprintf(out_, "New update tool version required. Please contact the support\n");
            return kExitEnter;
        }
        const unsigned long sector = 0;
        std::fprintf(out_, "Flash-Sector %08lx\n", sector);
        std::fprintf(out_, "Erasing...");
        std::fflush(out_);
        result = flash_erase(client, 0);
        if (result != TELVO_SUCCESS) {
            std::fprintf(out_, "Erasing flash-sector %08lx returned with 0x%x (%s)\n", sector, result,
                         error_text(api_, result).text);
            leave_after_failure(client);
            return kExitErase;
        }
        result = flash_program(client, image, length);
        if (result != TELVO_SUCCESS) {
            std::fprintf(out_, "Programming flash returned with error 0x%x (%s)\n", result,
                         error_text(api_, result).text);
            leave_after_failure(client);
            return kExitProgram;
        }
        result = flash_mode_exit(client);
        if (result != TELVO_SUCCESS) {
            std::fprintf(out_, "Exiting flash-mode returned with error 0x%x (%s)\n", result,
                         error_text(api_, result).text);
            return kExitLeave;
        }
        programmed_ = true;
        flashed_ = length;
        return kExitOk;
    }

public:
    bool programmed() const { return programmed_; }
    uint32_t flashed() const { return flashed_; }

private:
    const Environment &env_;
    const TelvoApi &api_;
    std::FILE *out_;
    CommandLine line_;
    CAN_HANDLE handle_;
    bool programmed_ = false;
    uint32_t flashed_ = 0;
};

}  // namespace

int updater_main(int argc, char **argv, const Environment &env) {
    std::FILE *out = env.console.out;
    print_banner(out);
    if (!image_list(*env.images, out)) return kExitUsage;

    CommandLine line;
    if (!parse_command_line(argc, argv, &line, out)) return kExitUsage;

    const TelvoApi &api = *env.api;
    CAN_HANDLE handle = CAN_INVALID_HANDLE;
    const uint32_t opened =
        api.open(line.net, kOpenMode, kOpenQueueSize, kOpenQueueSize, kOpenTimeoutMs, kOpenTimeoutMs, &handle);
    if (opened == TELVO_NOT_SUPPORTED) {
        std::fprintf(out, "Net %d: Hardware does not support CAN FD\n", static_cast<int>(line.net));
        return kExitUsage;
    }
    if (opened != TELVO_SUCCESS) {
        std::fprintf(out, "Open handle for net %d failed with 0x%x (%s)\n", static_cast<int>(line.net), opened,
                     error_text(api, opened).text);
        return kExitUsage;
    }

    Update update(env, line, handle);
    const int code = update.run();
    api.close(handle);
    if (update.programmed()) {
        const uint32_t n = update.flashed();
        std::fprintf(out, "%d(0x%x) Bytes flashed\n", static_cast<int>(n), n);
        std::fprintf(out, "\r%s\n%s\n%s\n\n", kBar79, kRestart, kBar79);
    }
    std::fflush(out);
    return code;
}

}  // namespace belnor
