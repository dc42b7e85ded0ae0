// The API library as an application has it: this program links libtelvo.so, whose machine boots
// in the process on the first open (the default machine: one board, CAN nets 0 to 3 on one bus,
// LIN net 4), and starts small programs of its own on machines it prepares on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "k719_test/other_user.h"
#include "k719_test/program_run.h"
#include "telvo.h"

namespace {

namespace fs = std::filesystem;

fs::path state_dir() { return std::getenv("K719_STATE_DIR"); }

using Started = k719_test::ProgramRun;

// Starts a program as a user does, on the machine of the state directory `dir`.
Started start(const std::string &program, const std::string &args, const fs::path &dir) {
    const std::string command = "K719_STATE_DIR='" + dir.string() + "' '" + program + "' " + args + " </dev/null";
    return k719_test::run_program(command);
}

// A machine for a started program: a state directory holding the registry text given.
fs::path machine_with_registry(const std::string &name, const std::string &registry) {
    const fs::path dir = state_dir() / name;
    fs::create_directories(dir);
    std::ofstream(dir / "registry.txt") << registry;
    return dir;
}

constexpr char kPluginsKey[] = "[Machine\\Software\\WOW6432Node\\qel gmbh\\TELVO\\Plugins]\n\n";

// Plug-ins are read from the registry when the library is loaded, before the program's main: the
// program starts, and a net that only the plug-in serves opens through it.
TEST(LibraryLoad, ProgramsStartWithPlugInsRegistered) {
    const fs::path empty = machine_with_registry("empty-plugins", kPluginsKey);
    const Started without = start(TELVO_APP_OPEN, "0 5", empty);
    EXPECT_EQ(without.status, 0) << without.out;
    EXPECT_NE(without.out.find("net 0: open 0 status 0"), std::string::npos) << without.out;
    EXPECT_NE(without.out.find("net 5: open 2\n"), std::string::npos) << "no plug-in serves net 5\n" << without.out;

    const fs::path dir = machine_with_registry(
        "one-plugin", std::string(kPluginsKey) +
                          "[Machine\\Software\\WOW6432Node\\qel gmbh\\TELVO\\Plugins\\a.dll]\n"
                          "\"Entry\"=sz:\"PluginOpen\"\n"
                          "\"LogNets\"=hex(3):20\n\n");
    fs::create_directories(dir / "system32");
    fs::copy_file(TELVO_TEST_PLUGIN, dir / "system32" / "a.dll");
    const Started with = start(TELVO_APP_OPEN, "0 5", dir);
    EXPECT_EQ(with.status, 0) << with.out;
    EXPECT_NE(with.out.find("net 0: open 0 status 0"), std::string::npos) << "the driver's net\n" << with.out;
    EXPECT_NE(with.out.find("net 5: open 0 status 0 driver 0x0777 board 0x00000005 take 0 count 1 id 0x5A5 close 0\n"),
              std::string::npos)
        << "the plug-in's net\n"
        << with.out;
}

// The acting user's run of the program, on the machine of `dir`, its output and errors together;
// `embedded`: the machine boots in the program instead of in the host.
Started start_as(const k719_test::User &user, const std::string &args, const fs::path &dir, bool embedded) {
    const std::string command = std::string(embedded ? "K719_MACHINE=embedded " : "K719_MACHINE= ") + "K719_STATE_DIR='" +
                                dir.string() + "' " + k719_test::shell_command_as(user, TELVO_APP_OPEN) + " " + args +
                                " 2>&1 </dev/null";
    return k719_test::run_program(command);
}

// The host of the machine in `dir` stops, as the user stops it.
void stop_host_as(const k719_test::User &user, const fs::path &dir) {
    const char *host = std::getenv("K719_MACHINE_PROGRAM");
    if (host && *host)
        k719_test::run_program(k719_test::shell_command_as(user, host, {"--state-dir", dir.string(), "--stop"}) +
                               " >/dev/null 2>&1");
}

// A plug-in key and its library planted where another user could put them: in a state directory
// that is not the user's alone, or in a system directory that others may write. Neither the host
// nor a machine in the program uses such a state directory (the program says which and why), and
// the library is not loaded from such a system directory; the driver's nets still open there.
TEST(LibraryLoad, PlugInsPlantedByOthersAreNotLoaded) {
    const std::optional<k719_test::User> user = k719_test::acting_user();
    if (!user) GTEST_SKIP() << "no unprivileged user to act as";
    if (k719_test::command_as(*user, "true").empty()) GTEST_SKIP() << "no setpriv to act as another user";
    ::chmod(state_dir().c_str(), 0755);  // the acting user passes through to the machines
    const std::optional<k719_test::User> stranger = k719_test::stranger();
    const struct {
        const char *name;
        mode_t state_mode, system_mode;
        bool strangers;    // the state directory is the stranger's
        const char *why;   // of the state directory's refusal; empty: the state directory is used
    } cases[] = {
        {"group-writable", 0775, 0755, false, "it may be written by other users (mode 0775)"},
        {"strangers", 0755, 0755, true, "it belongs to user "},
        {"system-directory-open-to-all", 0700, 0777, false, ""},
    };
    for (const auto &c : cases) {
        if (c.strangers && !stranger) continue;
        for (const bool embedded : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (embedded ? ", machine in the program" : ", host"));
            const fs::path dir = state_dir() / (std::string("planted-") + c.name + (embedded ? "-embedded" : ""));
            machine_with_registry(dir.filename().string(),
                                  std::string(kPluginsKey) +
                                      "[Machine\\Software\\WOW6432Node\\qel gmbh\\TELVO\\Plugins\\a.dll]\n"
                                      "\"Entry\"=sz:\"PluginOpen\"\n"
                                      "\"LogNets\"=hex(3):20\n\n");
            fs::create_directories(dir / "system32");
            fs::copy_file(TELVO_TEST_PLUGIN, dir / "system32" / "a.dll");
            ::chmod((dir / "system32").c_str(), c.system_mode);
            ::chmod(dir.c_str(), c.state_mode);
            const k719_test::User owner = c.strangers ? *stranger : *user;
            for (const auto &entry : fs::recursive_directory_iterator(dir)) k719_test::give(entry.path(), owner);
            k719_test::give(dir, owner);

            const Started run = start_as(*user, "0 5", dir, embedded);
            EXPECT_EQ(run.out.find("driver 0x0777"), std::string::npos) << "the plug-in was loaded\n" << run.out;
            EXPECT_NE(run.out.find("net 5: open 2\n"), std::string::npos) << run.out;
            if (*c.why) {
                EXPECT_NE(run.out.find("cannot use the state directory " + dir.string() + ": " + c.why),
                          std::string::npos)
                    << run.out;
            } else {
                EXPECT_NE(run.out.find("net 0: open 0 status 0"), std::string::npos) << "the driver's net\n" << run.out;
            }
            stop_host_as(*user, dir);
        }
    }
}

// Another user who may write a directory above the user's state directory swaps it with one of
// their own, over and over (a rename exchange, which needs no write access to either directory
// itself), while the user's programs start: none of them loads the other user's plug-in library
// for a net the user registered. Such a state directory is refused, saying which directory
// above it lets others move it.
TEST(LibraryLoad, APlugInIsNeverTakenFromADirectorySwappedInByAnotherUser) {
    const std::optional<k719_test::User> user = k719_test::acting_user();
    const std::optional<k719_test::User> stranger = k719_test::stranger();
    if (!user || !stranger || user->uid == ::geteuid()) GTEST_SKIP() << "needs root acting as two other users";
    if (k719_test::command_as(*user, "true").empty()) GTEST_SKIP() << "no setpriv to act as another user";
    ::chmod(state_dir().c_str(), 0755);  // the acting users pass through to the machines
    const fs::path shared = state_dir() / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 0777);  // anyone may rename what is in it: no sticky bit
    const fs::path own = shared / "k719", theirs = shared / "theirs";
    // The user's machine registers a plug-in for net 5, whose library it does not have.
    fs::create_directories(own / "system32");
    std::ofstream(own / "registry.txt") << kPluginsKey
                                        << "[Machine\\Software\\WOW6432Node\\qel gmbh\\TELVO\\Plugins\\a.dll]\n"
                                           "\"Entry\"=sz:\"PluginOpen\"\n"
                                           "\"LogNets\"=hex(3):20\n\n";
    ::chmod(own.c_str(), 0700);
    ::chmod((own / "system32").c_str(), 0700);
    for (const auto &entry : fs::recursive_directory_iterator(own)) k719_test::give(entry.path(), *user);
    k719_test::give(own, *user);
    // The other user's directory has one.
    fs::create_directories(theirs / "system32");
    fs::copy_file(TELVO_TEST_PLUGIN, theirs / "system32" / "a.dll");
    for (const auto &entry : fs::recursive_directory_iterator(theirs)) k719_test::give(entry.path(), *stranger);
    k719_test::give(theirs, *stranger);

    const pid_t swapper = ::fork();
    if (swapper == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(stranger->gid) != 0 || ::setuid(stranger->uid) != 0) ::_exit(125);
        for (;;) ::renameat2(AT_FDCWD, own.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE);
    }
    ASSERT_GT(swapper, 0);
    // Each open of net 5 that the plug-in did not serve loads the library again.
    constexpr int kStarts = 20, kOpens = 500;
    std::string opens;
    for (int i = 0; i < kOpens; ++i) opens += " 5";
    int loaded = 0, refused = 0;
    std::string last;
    for (int start = 0; start < kStarts && loaded == 0; ++start) {
        const Started run = start_as(*user, opens, own, true);
        loaded += run.out.find("driver 0x0777") != std::string::npos;
        refused += run.out.find("cannot use the state directory " + own.string() + ": the directory " +
                                shared.string() + " above it may be written by other users (mode 0777)") !=
                   std::string::npos;
        last = run.out;
    }
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    EXPECT_EQ(loaded, 0) << "the other user's library ran in the user's program\n" << last;
    EXPECT_GT(refused, 0) << last;
}

mode_t mode_of(const fs::path &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A machine in the program keeps its state as the host does: a state directory it makes is the
// user's alone (mode 0700, as are the parents it makes), and so is every file it writes there.
TEST(MachineInTheProgram, ItsStateIsTheUsersAlone) {
    const fs::path parent = state_dir() / "embedded-new";
    const fs::path dir = parent / "state";
    const Started run = k719_test::run_program("umask 022; K719_MACHINE=embedded K719_STATE_DIR='" + dir.string() + "' '" +
                                               TELVO_APP_OPEN + "' 0 </dev/null");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("net 0: open 0 status 0"), std::string::npos) << run.out;
    EXPECT_EQ(mode_of(parent), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    size_t files = 0;
    for (const auto &entry : fs::directory_iterator(dir)) {
        EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
        ++files;
    }
    EXPECT_GE(files, 2u) << "the registry and the event log at least";
}

std::string file_text(const fs::path &file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One bad board in the machine description: the machine leaves that board out, says why on
// stderr and in its event log, naming the line, and starts the other board, whose nets the
// application opens (two CAN nets: a third net would be the bad board's).
TEST(MachineDescription, OnlyTheBadBoardIsLeftOut) {
    const struct {
        const char *name;
        const char *bad;
        const char *why;
    } cases[] = {
        {"unknown-key", "[board]\nwheels = 4\n", "machine.txt line 2: unknown key 'wheels'"},
        {"passive-level", "[board]\nirql = 2\n", "machine.txt line 2: interrupt level 2 is not a device's"},
        {"dispatch-level", "[board]\ninterrupt = line\nirql = 1\n", "machine.txt line 3: interrupt level 1"},
        {"overlapping-window", "[board]\nbar0 = 0xF0110000\n",
         "machine.txt line 2: window 0xF0110000 overlaps the window 0xF0100000 of the board of"},
        {"too-many-cores", "[board]\ncan-cores = 7\n", "machine.txt line 1: at most 6 cores"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = state_dir() / ("description-" + std::string(c.name));
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(dir / "machine.txt") << c.bad << "\n[board]\ncan-cores = 2\nlin-cores = 0\n";
        const std::string command = "K719_MACHINE=embedded K719_STATE_DIR='" + dir.string() + "' '" + TELVO_APP_OPEN +
                                    "' 0 1 2 2>&1 </dev/null";
        const Started run = k719_test::run_program(command);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("net 0: open 0 status 0"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("net 1: open 0 status 0"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("net 2: open 2\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(c.why), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("the board is left out"), std::string::npos) << run.out;
        EXPECT_NE(file_text(dir / "eventlog.txt").find(c.why), std::string::npos) << file_text(dir / "eventlog.txt");
    }
}

// A closed handle stays closed for the rest of the process, also when a later open of another
// net gets the memory its record had.
TEST(Handles, AClosedHandleNeverActsOnALaterOpen) {
    CAN_HANDLE later = CAN_INVALID_HANDLE;
    ASSERT_EQ(canOpen(1, 0, 8, 8, 100, 100, &later), TELVO_SUCCESS);
    ASSERT_EQ(canSetBaudrate(later, 2), TELVO_SUCCESS);
    ASSERT_EQ(canClose(later), TELVO_SUCCESS);
    for (int round = 0; round < 20; ++round) {
        CAN_HANDLE closed = CAN_INVALID_HANDLE;
        ASSERT_EQ(canOpen(0, 0, 8, 8, 100, 100, &closed), TELVO_SUCCESS);
        ASSERT_EQ(canClose(closed), TELVO_SUCCESS);
        ASSERT_EQ(canOpen(1, 0, 8, 8, 100, 100, &later), TELVO_SUCCESS);
        EXPECT_EQ(canSetBaudrate(closed, 4), TELVO_INVALID_HANDLE) << "round " << round;
        uint32_t baud = 0;
        EXPECT_EQ(canGetBaudrate(closed, &baud), TELVO_INVALID_HANDLE);
        EXPECT_EQ(canClose(closed), TELVO_INVALID_HANDLE);
        ASSERT_EQ(canGetBaudrate(later, &baud), TELVO_SUCCESS);
        EXPECT_EQ(baud, 2u) << "net 1 keeps its bit rate";
        ASSERT_EQ(canClose(later), TELVO_SUCCESS);
    }
}

struct FrameCall {
    const char *name;
    uint32_t (*call)(CAN_HANDLE handle, bool records, int32_t *count);
};

template <typename Record>
Record *records_or_null(bool records) {
    static Record buffer[2];
    return records ? buffer : nullptr;
}

const FrameCall kFrameCalls[] = {
    {"canTake", [](CAN_HANDLE h, bool r, int32_t *n) { return canTake(h, records_or_null<CanFrame>(r), n); }},
    {"canRead", [](CAN_HANDLE h, bool r, int32_t *n) { return canRead(h, records_or_null<CanFrame>(r), n, nullptr); }},
    {"canSend", [](CAN_HANDLE h, bool r, int32_t *n) { return canSend(h, records_or_null<CanFrame>(r), n); }},
    {"canWrite", [](CAN_HANDLE h, bool r, int32_t *n) { return canWrite(h, records_or_null<CanFrame>(r), n, nullptr); }},
    {"canTakeT", [](CAN_HANDLE h, bool r, int32_t *n) { return canTakeT(h, records_or_null<CanFrameT>(r), n); }},
    {"canReadT", [](CAN_HANDLE h, bool r, int32_t *n) { return canReadT(h, records_or_null<CanFrameT>(r), n, nullptr); }},
    {"canSendT", [](CAN_HANDLE h, bool r, int32_t *n) { return canSendT(h, records_or_null<CanFrameT>(r), n); }},
    {"canWriteT", [](CAN_HANDLE h, bool r, int32_t *n) { return canWriteT(h, records_or_null<CanFrameT>(r), n, nullptr); }},
    {"canTakeX", [](CAN_HANDLE h, bool r, int32_t *n) { return canTakeX(h, records_or_null<CanFrameX>(r), n); }},
    {"canReadX", [](CAN_HANDLE h, bool r, int32_t *n) { return canReadX(h, records_or_null<CanFrameX>(r), n, nullptr); }},
    {"canSendX", [](CAN_HANDLE h, bool r, int32_t *n) { return canSendX(h, records_or_null<CanFrameX>(r), n); }},
    {"canWriteX", [](CAN_HANDLE h, bool r, int32_t *n) { return canWriteX(h, records_or_null<CanFrameX>(r), n, nullptr); }},
};

// No records to move and no array to move them in are bad arguments, with the result code the
// result table has for them.
TEST(FrameCalls, NoRecordsOrNoArrayIsAnInvalidParameter) {
    CAN_HANDLE h = CAN_INVALID_HANDLE;
    ASSERT_EQ(canOpen(2, 0, 8, 8, 100, 100, &h), TELVO_SUCCESS);
    ASSERT_EQ(canSetBaudrate(h, 2), TELVO_SUCCESS);
    for (const FrameCall &c : kFrameCalls) {
        int32_t count = 0;
        EXPECT_EQ(c.call(h, true, &count), TELVO_INVALID_PARAMETER) << c.name << " with count 0";
        count = 1;
        EXPECT_EQ(c.call(h, false, &count), TELVO_INVALID_PARAMETER) << c.name << " without records";
    }
    char text[128] = {};
    ASSERT_EQ(canFormatError(TELVO_INVALID_PARAMETER, 0, text, sizeof text), TELVO_SUCCESS);
    EXPECT_STRNE(text, "Unknown error");
    EXPECT_EQ(canClose(h), TELVO_SUCCESS);
}

// Buffers of any size an application may pass work as the driver has them: a send, write, read
// or take of more records than any queue holds (100,000 of them, megabytes) moves what the
// queues hold, also where the machine runs in its host (the default here).
template <typename Record>
void move_more_than_a_queue(uint32_t (*send)(CAN_HANDLE, Record *, int32_t *),
                            uint32_t (*write)(CAN_HANDLE, Record *, int32_t *, struct _OVERLAPPED *),
                            uint32_t (*read)(CAN_HANDLE, Record *, int32_t *, struct _OVERLAPPED *),
                            uint32_t (*take)(CAN_HANDLE, Record *, int32_t *)) {
    constexpr int32_t kRecords = 100'000;
    constexpr int32_t kQueue = 8;
    CAN_HANDLE tx = CAN_INVALID_HANDLE, rx = CAN_INVALID_HANDLE;
    ASSERT_EQ(canOpen(0, 0, kQueue, 64, 5000, 5000, &tx), TELVO_SUCCESS);
    ASSERT_EQ(canOpen(1, 0, kQueue, 64, 5000, 5000, &rx), TELVO_SUCCESS);
    ASSERT_EQ(canSetBaudrate(tx, 2), TELVO_SUCCESS);
    ASSERT_EQ(canSetBaudrate(rx, 2), TELVO_SUCCESS);
    int32_t ids = CAN_ID_STD_MAX + 1;
    ASSERT_EQ(canIdRegionAdd(rx, 0, &ids), TELVO_SUCCESS);
    std::vector<Record> records(kRecords);
    for (int32_t i = 0; i < kRecords; ++i) {
        records[i].id = static_cast<uint32_t>(i) & CAN_ID_STD_MAX;
        records[i].len = 1;
    }
    int32_t n = kRecords;
    EXPECT_EQ(write(tx, records.data(), &n, nullptr), TELVO_SUCCESS);
    EXPECT_EQ(n, kQueue) << "the write sent a queue's worth";
    n = kRecords;
    EXPECT_EQ(send(tx, records.data(), &n), TELVO_SUCCESS);
    EXPECT_EQ(n, kQueue) << "the send queued a queue's worth";
    std::vector<Record> in(kRecords);
    int32_t got = 0;
    while (got < 2 * kQueue) {
        n = kRecords;
        const uint32_t result = read(rx, in.data(), &n, nullptr);
        ASSERT_EQ(result, TELVO_SUCCESS) << got << " received";
        got += n;
    }
    EXPECT_EQ(got, 2 * kQueue);
    n = kRecords;
    EXPECT_EQ(take(rx, in.data(), &n), TELVO_SUCCESS);
    EXPECT_EQ(n, 0) << "nothing more came";
    EXPECT_EQ(canClose(tx), TELVO_SUCCESS);
    EXPECT_EQ(canClose(rx), TELVO_SUCCESS);
}

TEST(FrameCalls, MoreRecordsThanAQueueHoldsMoveAQueuesWorth) {
    {
        SCOPED_TRACE("classic records");
        move_more_than_a_queue<CanFrame>(canSend, canWrite, canRead, canTake);
    }
    {
        SCOPED_TRACE("records of up to 64 bytes");
        move_more_than_a_queue<CanFrameX>(canSendX, canWriteX, canReadX, canTakeX);
    }
}

}  // namespace
