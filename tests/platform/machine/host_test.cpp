// The machine host of a state directory, as programs see it: programs started as a user starts
// them share one machine, which the first of them starts and which leaves after the last.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "host_programs.h"
#include "k719_ioctl.h"
#include "k719_test/other_user.h"
#include "k719_test/program_run.h"
#include "k719_test/temp_machine.h"
#include "k719sim/host_socket.h"
#include "k719sim/registry_store.h"

namespace {

using host_test::Program;

class Host : public ::testing::Test {
protected:
    void TearDown() override {
        Program stop(HOST_PROGRAM, {"--state-dir", dir_.path().string(), "--stop"}, {});
        EXPECT_EQ(stop.wait(), 0);
        EXPECT_FALSE(host_test::host_runs(dir_.path()));
    }

    std::vector<std::string> env(const std::string &idle_seconds = "60") const {
        return {"K719_STATE_DIR=" + dir_.path().string(), "K719_MACHINE_PROGRAM=" HOST_PROGRAM,
                "K719_MACHINE_IDLE_SECONDS=" + idle_seconds, "K719_MACHINE="};
    }
    std::unique_ptr<Program> peer(std::vector<std::string> args, const std::string &idle_seconds = "60") const {
        return std::make_unique<Program>(PEER_PROGRAM, args, env(idle_seconds));
    }
    std::unique_ptr<Program> settings(std::vector<std::string> args) const {
        return std::make_unique<Program>(SETTINGS_PROGRAM, args, env());
    }
    std::unique_ptr<Program> editor(std::vector<std::string> args) const {
        return std::make_unique<Program>(EDITOR_PROGRAM, args, env());
    }
    // The host stops, as the computer is switched off.
    void power_off() const {
        Program stop(HOST_PROGRAM, {"--state-dir", dir_.path().string(), "--stop"}, {});
        ASSERT_EQ(stop.wait(), 0);
        ASSERT_FALSE(host_test::host_runs(dir_.path()));
    }
    static std::string line(Program &p) {
        std::string text;
        return p.line(&text) ? text : "(no line: " + p.rest() + ")";
    }

    k719_test::TempStateDir dir_;
};

// The host's bounds on what its programs may hold and take (connections, descriptors, memory,
// a program that does not read): run as a test of their own, so that each part runs in its time.
class HostBounds : public Host {
protected:
    // A program that stops itself (SIGSTOP), as one held in a debugger, with overlapped reads
    // pending on net 0 whose completions, once a frame 0x7FF comes, are more than its socket takes.
    std::unique_ptr<Program> standing_still(const char *command) {
        auto program = peer({command, "0", "400"});
        EXPECT_EQ(line(*program), "ready");
        EXPECT_TRUE(host_test::eventually([&] { return host_test::process_state(program->pid()) == 'T'; }));
        return program;
    }
    // As standing_still, and the frame 0x7FF that completes its reads has been sent.
    std::unique_ptr<Program> with_completions_piled_up(const char *command) {
        auto program = standing_still(command);
        auto trigger = peer({"flood", "1", "0"});
        EXPECT_EQ(trigger->wait(), 0) << trigger->rest();
        return program;
    }
};

TEST_F(Host, TwoProgramsExchangeFramesOverTheBus) {
    auto receiver = peer({"receive", "0", "3"});
    ASSERT_EQ(line(*receiver), "ready");
    auto sender = peer({"send", "1", "3"});
    EXPECT_EQ(sender->wait(), 0) << sender->rest();
    EXPECT_EQ(line(*receiver), "frame 0x100");
    EXPECT_EQ(line(*receiver), "frame 0x101");
    EXPECT_EQ(line(*receiver), "frame 0x102");
    EXPECT_EQ(receiver->wait(), 0);
    EXPECT_TRUE(host_test::host_runs(dir_.path()));
    struct stat st {};
    ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the state directory is private";
    ASSERT_EQ(::stat((dir_.path() / "machine.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the socket is private";
}

// The completion of an overlapped read reaches the program also when the thread that started the
// read does not wait for it: another thread waits (the reading thread is blocked elsewhere), or the
// reading thread has ended; also after the reading thread made another request while its read
// was pending.
TEST_F(Host, OverlappedReadsCompleteWhoeverWaits) {
    for (const char *command : {"read-elsewhere", "read-after-exit", "read-status-elsewhere"}) {
        SCOPED_TRACE(command);
        auto reader = peer({command, "0"});
        ASSERT_EQ(line(*reader), "ready");
        auto sender = peer({"send", "1", "1"});
        EXPECT_EQ(sender->wait(), 0) << sender->rest();
        EXPECT_EQ(line(*reader), "frame 0x100");
        EXPECT_EQ(reader->wait(), 0);
    }
}

// A host of the state directory that answers every overlapped request "pending" and completes it
// in the same write, as the machine host does for a request whose completion comes while it
// answers: the program takes both in one read.
class HurriedHost {
public:
    explicit HurriedHost(const std::filesystem::path &dir) : listen_(sim::host::listen_host(dir)) {
        if (listen_ >= 0) acceptor_ = std::thread([this] { accept(); });
    }
    ~HurriedHost() {
        ::shutdown(listen_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        for (auto &t : threads_) t.join();
        for (int fd : connections_) ::close(fd);
        if (listen_ >= 0) ::close(listen_);
    }
    bool listening() const { return listen_ >= 0; }

private:
    void accept() {
        for (int fd; (fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            connections_.push_back(fd);
            threads_.emplace_back([fd] { serve(fd); });
        }
    }
    static void serve(int fd) {
        using namespace sim::host;
        MessageReader reader;
        Header header;
        const uint8_t *payload;
        while (reader.next(fd, &header, &payload)) {
            const StatusReply ok{0, 0};
            switch (static_cast<Kind>(header.kind)) {
            case Kind::open: {
                const OpenReply reply{0, 0, 1};
                send_message(fd, Kind::open, header.id, &reply, sizeof reply);
                break;
            }
            case Kind::control: {
                ControlRequest request;
                std::memcpy(&request, payload, sizeof request);
                struct {
                    Header pending;
                    Header done_header;
                    Done done;
                    uint8_t output[16];
                } both{{0, static_cast<uint16_t>(Kind::pending), 0, header.id},
                       {sizeof(Done) + 16, static_cast<uint16_t>(Kind::done), 0, header.id},
                       {0, 16, 16},
                       {}};
                std::memset(both.output, 0xAB, sizeof both.output);
                if (request.mode & kControlOverlapped)
                    ::send(fd, &both, sizeof both, MSG_NOSIGNAL);
                else
                    send_message(fd, Kind::done, header.id, &both.done, sizeof both.done + sizeof both.output);
                break;
            }
            case Kind::leave: send_message(fd, Kind::leave, header.id, nullptr, 0); break;
            case Kind::registry: {
                const RegistryReply none{2, 0, 0, 0};
                send_message(fd, Kind::registry, header.id, &none, sizeof none);
                break;
            }
            default: send_message(fd, static_cast<Kind>(header.kind), header.id, &ok, sizeof ok); break;
            }
        }
    }

    int listen_;
    std::thread acceptor_;
    std::vector<int> connections_;  // the acceptor's until it has ended
    std::vector<std::thread> threads_;
};

// A program that waits for its request's event sees the completion that came in one read with
// the answer "pending".
TEST_F(Host, ACompletionThatCameWithItsAnswerSignalsTheEvent) {
    HurriedHost host(dir_.path());
    ASSERT_TRUE(host.listening());
    Program program(DEVICE_CALL_PROGRAM, {"\\\\.\\K719Test"}, env());
    EXPECT_EQ(program.wait(), 0);
    EXPECT_EQ(program.rest(), "done 16 0xab\n");
}

// The command line of a process; empty once it is gone (a process may end while it is read, and
// the read then fails).
std::string command_line(const std::filesystem::path &process) {
    std::string text;
    const int fd = ::open((process / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    return n < 0 ? std::string() : text;
}

// Counts the hosts that serve the state directory.
size_t hosts_of(const std::filesystem::path &dir) {
    size_t n = 0;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string cmdline = command_line(entry.path());
        if (cmdline.find("k719-machine") != std::string::npos && cmdline.find(dir.string()) != std::string::npos &&
            cmdline.find("--stop") == std::string::npos)
            ++n;
    }
    return n;
}

TEST_F(Host, TwoProgramsStartingAtOnceGetOneHost) {
    auto a = peer({"status", "0"});
    auto b = peer({"status", "0"});
    EXPECT_EQ(a->wait(), 0);
    EXPECT_EQ(b->wait(), 0);
    EXPECT_EQ(a->rest(), "firmware 0x0045\n");
    EXPECT_EQ(b->rest(), "firmware 0x0045\n");
    EXPECT_EQ(hosts_of(dir_.path()), 1u);
}

// A program killed with a read pending is cleaned up as the platform does for a dying process:
// its read is cancelled and its file closed; the other programs go on, and the host, whose last
// program then goes, leaves after its idle time.
TEST_F(Host, KilledProgramIsCleanedUpAndTheOthersGoOn) {
    auto holder = peer({"hold-read", "0"}, "1");
    ASSERT_EQ(line(*holder), "ready");
    auto receiver = peer({"receive", "0", "1"}, "1");
    ASSERT_EQ(line(*receiver), "ready");
    holder->kill();
    auto sender = peer({"send", "1", "1"}, "1");
    EXPECT_EQ(sender->wait(), 0) << sender->rest();
    EXPECT_EQ(line(*receiver), "frame 0x100");
    EXPECT_EQ(receiver->wait(), 0);
    EXPECT_TRUE(host_test::eventually([&] { return !host_test::host_runs(dir_.path()); }))
        << "the host leaves once the killed program's files are closed";
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "machine.sock"));
}

// A program that stops reading its connections (held in a debugger, say) while the completions
// of its reads come does not hold the machine up: the other programs on the net get every frame.
TEST_F(HostBounds, AProgramThatStopsReadingDoesNotStallTheNet) {
    auto counter = peer({"count", "0", "2000"});
    ASSERT_EQ(line(*counter), "ready");
    auto stalled = standing_still("stall");
    ASSERT_FALSE(HasFailure());
    auto flood = peer({"flood", "1", "2000"});
    EXPECT_EQ(flood->wait(), 0) << flood->rest();
    EXPECT_EQ(line(*counter), "got 2000 missing 0");
    EXPECT_EQ(counter->wait(), 0);
}

// The completions that came while a program stood still (more than its socket takes) all reach it
// once it goes on; and when it is killed instead, the host drops them and goes on serving.
TEST_F(HostBounds, CompletionsThatPiledUpWhileAProgramStoodStillAllReachIt) {
    auto stalled = with_completions_piled_up("stall-then-read");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(::kill(stalled->pid(), SIGCONT), 0);
    EXPECT_EQ(line(*stalled), "read 400 of 400");
    EXPECT_EQ(stalled->wait(), 0);
}

TEST_F(HostBounds, AProgramKilledWhileItsCompletionsPiledUpLeavesTheHostServing) {
    auto stalled = with_completions_piled_up("stall");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(::kill(stalled->pid(), SIGKILL), 0);
    stalled->wait();
    auto receiver = peer({"receive", "0", "1"});
    ASSERT_EQ(line(*receiver), "ready");
    auto sender = peer({"send", "1", "1"});
    EXPECT_EQ(sender->wait(), 0) << sender->rest();
    EXPECT_EQ(line(*receiver), "frame 0x100");
    EXPECT_EQ(receiver->wait(), 0);
}

TEST_F(Host, LeavesAfterItsIdleTimeWithTheMachineSaved) {
    auto a = peer({"status", "0"}, "0.2");
    EXPECT_EQ(a->wait(), 0);
    ASSERT_TRUE(host_test::eventually([&] { return !host_test::host_runs(dir_.path()); }));
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "registry.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "eventlog.txt"));
    // The next program starts a host again.
    auto b = peer({"status", "0"}, "0.2");
    EXPECT_EQ(b->wait(), 0);
    EXPECT_EQ(b->rest(), "firmware 0x0045\n");
}

// A settings program changes the board's base net through the registry API while another program
// uses the board: other programs see the value at once, and the driver takes it when the machine
// starts again.
TEST_F(Host, ARegistryValueWrittenByAProgramIsTheMachines) {
    auto before = settings({"BaseNet"});
    EXPECT_EQ(before->wait(), 0);
    EXPECT_EQ(before->rest(), "BaseNet 0x0\n") << "the driver wrote it when it added the board";
    auto user = peer({"receive", "0", "1"});
    ASSERT_EQ(line(*user), "ready");
    auto set = settings({"BaseNet", "8"});
    EXPECT_EQ(set->wait(), 0);
    EXPECT_EQ(set->rest(), "BaseNet 0x8\n");
    auto other = settings({"BaseNet"});
    EXPECT_EQ(other->wait(), 0);
    EXPECT_EQ(other->rest(), "BaseNet 0x8\n");
    // The running driver keeps its nets.
    auto sender = peer({"send", "1", "1"});
    EXPECT_EQ(sender->wait(), 0) << sender->rest();
    EXPECT_EQ(line(*user), "frame 0x100");
    EXPECT_EQ(user->wait(), 0);

    power_off();
    auto moved = peer({"status", "8"});
    EXPECT_EQ(moved->wait(), 0);
    EXPECT_EQ(moved->rest(), "firmware 0x0045\n");
    auto gone = peer({"status", "0"});
    EXPECT_EQ(gone->wait(), 1);
    EXPECT_EQ(settings({"BaseNet"})->rest(), "BaseNet 0x8\n");
}

// A value that the machine cannot save (here a directory stands where its registry's new file is
// written) is refused with the registry's error, and every program then reads the value the
// machine keeps, as the next start will.
TEST_F(Host, ARegistryValueThatCannotBeSavedIsRefused) {
    auto before = settings({"BaseNet"});
    EXPECT_EQ(before->wait(), 0);
    ASSERT_EQ(before->rest(), "BaseNet 0x0\n");
    const auto blocker = dir_.path() / "registry.txt.tmp";
    std::filesystem::create_directory(blocker);
    auto set = settings({"BaseNet", "8"});
    EXPECT_EQ(set->wait(), 1);
    EXPECT_EQ(set->rest(), "RegSetValueExA failed: 1016\n");
    std::filesystem::remove(blocker);
    auto after = settings({"BaseNet"});
    EXPECT_EQ(after->wait(), 0);
    EXPECT_EQ(after->rest(), "BaseNet 0x0\n");
    power_off();
    EXPECT_EQ(settings({"BaseNet"})->rest(), "BaseNet 0x0\n");
}

// The registry editor of a program shows the registry that the program's registry calls reach:
// the machine's. It opens at the last key that another program stored and walks the keys of the
// machine's devices; with no machine to reach it shows no keys, as those calls find none.
TEST_F(Host, TheRegistryEditorShowsTheMachinesRegistry) {
    // Left by an earlier editor, on the machine at rest.
    sim::registry::Store(dir_.path() / "registry.txt")
        .create_key("User\\Software\\Microsoft\\Windows\\CurrentVersion\\Applets\\Regedit");
    auto remember = editor({"remember", "Computer\\HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum"});
    EXPECT_EQ(remember->wait(), 0) << remember->rest();
    auto walk = editor({"right", "right"});
    EXPECT_EQ(walk->wait(), 0);
    EXPECT_EQ(walk->rest(), "Computer\\HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\PCI\n");

    power_off();
    Program unreachable(EDITOR_PROGRAM, {},
                        {"K719_STATE_DIR=" + dir_.path().string(),
                         "K719_MACHINE_PROGRAM=" + (dir_.path() / "none").string(), "K719_MACHINE="});
    EXPECT_EQ(unreachable.wait(), 0);
    EXPECT_EQ(unreachable.rest(), "Computer\n");
}

// Without a host program to start, a program's registry and device opens fail with their errors
// instead of waiting for a host that cannot come.
TEST_F(Host, WithoutAHostProgramCallsFail) {
    const std::vector<std::string> nowhere{"K719_STATE_DIR=" + dir_.path().string(),
                                           "K719_MACHINE_PROGRAM=" + (dir_.path() / "none").string(), "K719_MACHINE="};
    Program settings(SETTINGS_PROGRAM, {"BaseNet"}, nowhere);
    EXPECT_EQ(settings.wait(), 1);
    EXPECT_EQ(settings.rest(), "no device list: 1167\n");
    Program user(PEER_PROGRAM, {"status", "0"}, nowhere);
    EXPECT_EQ(user.wait(), 1);
    EXPECT_EQ(user.rest().rfind("canOpen failed: ", 0), 0u);
}

// A host that cannot listen (here a directory stands where its socket goes) fails the program's
// call at once, and the program says why in the host's words, instead of waiting for a host
// that never answers.
TEST_F(Host, AHostThatCannotListenSaysWhy) {
    const auto socket = dir_.path() / "machine.sock";
    std::filesystem::create_directory(socket);
    Program user(PEER_PROGRAM, {"status", "0"}, env(), 0, true);
    EXPECT_EQ(user.wait(), 1);
    const std::string said = user.rest();
    EXPECT_NE(said.find("cannot listen on " + socket.string()), std::string::npos) << said;
    EXPECT_NE(said.find("canOpen failed: "), std::string::npos) << said;
    std::filesystem::remove(socket);
}

// The first boot of a machine on a full disk: the program hears at once that the host could not
// write its files.
TEST_F(Host, AHostOnAFullDiskSaysWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to mount a small file system (as root)";
    // The mount is seen by this test's processes only.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "cannot have mounts of its own: " << std::strerror(errno);
    const auto disk = dir_.path() / "disk";
    std::filesystem::create_directory(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0) << std::strerror(errno);
    const auto state = disk / "state";
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    {
        const int fill = ::open((disk / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fill, 0);
        const std::vector<char> block(4096);
        while (::write(fill, block.data(), block.size()) > 0) {
        }
        ::close(fill);
    }
    Program user(PEER_PROGRAM, {"status", "0"},
                 {"K719_STATE_DIR=" + state.string(), "K719_MACHINE_PROGRAM=" HOST_PROGRAM, "K719_MACHINE="}, 0, true);
    EXPECT_EQ(user.wait(), 1);
    const std::string said = user.rest();
    EXPECT_NE(said.find(std::strerror(ENOSPC)), std::string::npos) << said;
    EXPECT_NE(said.find("canOpen failed: "), std::string::npos) << said;
    Program stop(HOST_PROGRAM, {"--state-dir", state.string(), "--stop"}, {});
    EXPECT_EQ(stop.wait(), 0);
    ::umount2(disk.c_str(), MNT_DETACH);
}

// The host's process, as its instance file names it; 0 when none runs.
pid_t host_process(const std::filesystem::path &dir) {
    std::ifstream in(dir / "machine.pid");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

// Stops the host as a debugger holds it, and waits until every thread of it has stopped.
bool stop_host(pid_t host) {
    return host > 0 && ::kill(host, SIGSTOP) == 0 &&
           host_test::eventually([&] { return host_test::all_threads_stopped(host); });
}

// A program's overlapped request does not wait for a host that is stopped (held by a debugger,
// say): the request is pending, and the program's own wait with a time limit keeps its limit.
TEST_F(Host, AStoppedHostDoesNotHoldAWaitWithATimeLimit) {
    auto reader = peer({"timed-read", "0", "2000"});
    ASSERT_EQ(line(*reader), "ready");
    const pid_t host = host_process(dir_.path());
    ASSERT_TRUE(stop_host(host));
    reader->signal(SIGUSR1);
    const std::string said = line(*reader);
    ::kill(host, SIGCONT);
    EXPECT_EQ(said, "read waited 2000 ms");
    EXPECT_EQ(reader->wait(), 0);
}

// A read or write without OVERLAPPED keeps the handle's timeout also when the host is stopped
// (held by a debugger, say): it ends with its timeout's result while the host is still stopped.
// When the host goes on, the handle works on, and what the program gave up was not done: the
// frame of the write is not sent, the frame waiting for the read is not taken.
TEST_F(Host, AStoppedHostDoesNotHoldACallBeyondItsTimeout) {
    auto receiver = peer({"receive", "1", "2"});
    ASSERT_EQ(line(*receiver), "ready");
    auto program = peer({"write-past-stop", "0"});
    ASSERT_EQ(line(*program), "ready");
    auto sender = peer({"send", "2", "1"});
    EXPECT_EQ(sender->wait(), 0) << sender->rest();
    EXPECT_EQ(line(*receiver), "frame 0x100");
    program->signal(SIGUSR1);
    ASSERT_EQ(line(*program), "queued 1");

    const pid_t host = host_process(dir_.path());
    ASSERT_TRUE(stop_host(host));
    program->signal(SIGUSR1);
    const std::string wrote = line(*program);
    const std::string read = wrote.starts_with("write ") ? line(*program) : "(not read)";
    ::kill(host, SIGCONT);
    EXPECT_EQ(wrote, "write 0xe0000002 count 0");  // TELVO_TX_TIMEOUT
    EXPECT_EQ(read, "read 0xe0000001 count 0");    // TELVO_RX_TIMEOUT

    program->signal(SIGUSR1);
    EXPECT_EQ(line(*program), "write 0x0 count 1");
    EXPECT_EQ(line(*program), "read 0x0 count 1 id 0x100");
    EXPECT_EQ(line(*receiver), "frame 0x2a1");
    EXPECT_EQ(program->wait(), 0) << program->rest();
}

// The user renames the state directory under its running host: the host shuts its machine down
// at once, and nothing is lost: the directory keeps the registry's values and the firmware
// programmed into the board's flash, which the next machine there runs. The next program of the
// old path starts a host of its own there, on a new machine.
TEST_F(Host, AStateDirectoryRenamedUnderItsHostKeepsItsMachine) {
    const std::filesystem::path state = dir_.path() / "machine", moved = dir_.path() / "moved";
    auto env_of = [](const std::filesystem::path &dir) {
        return std::vector<std::string>{"K719_STATE_DIR=" + dir.string(), "K719_MACHINE_PROGRAM=" HOST_PROGRAM,
                                        "K719_MACHINE_IDLE_SECONDS=60", "K719_MACHINE="};
    };
    auto run = [&](const char *program, std::vector<std::string> args, const std::filesystem::path &dir) {
        Program p(program, args, env_of(dir));
        const std::string said = p.rest();
        return std::to_string(p.wait()) + ": " + said;
    };
    EXPECT_EQ(run(SETTINGS_PROGRAM, {"Marker", "0x5a"}, state), "0: Marker 0x5a\n");
    Program updater(UPDATER_PROGRAM, {"-f", "0"}, env_of(state));
    const std::string updated = updater.rest();
    ASSERT_EQ(updater.wait(), 0) << updated;
    ASSERT_TRUE(host_test::host_runs(state));

    ASSERT_EQ(::rename(state.c_str(), moved.c_str()), 0);
    EXPECT_TRUE(host_test::eventually([&] { return !host_test::host_runs(moved); })) << "the host left";
    EXPECT_EQ(run(SETTINGS_PROGRAM, {"Marker"}, moved), "0: Marker 0x5a\n");
    EXPECT_EQ(run(PEER_PROGRAM, {"status", "0"}, moved), "0: firmware 0x004d\n") << "the firmware programmed";
    EXPECT_EQ(run(SETTINGS_PROGRAM, {"Marker"}, state), "0: Marker absent\n") << "a new machine";
    EXPECT_TRUE(host_test::host_runs(state));
    for (const auto &dir : {state, moved}) {
        Program stop(HOST_PROGRAM, {"--state-dir", dir.string(), "--stop"}, {});
        EXPECT_EQ(stop.wait(), 0);
    }
}

// Two updaters of one board: while the first programs the flash, the driver refuses the second's
// flash mode at once, and the second says so and ends with its exit code. An updater that dies in
// the middle leaves the board to the next one, whose pages are programmed.
TEST_F(Host, ASecondUpdaterOfTheBoardIsRefused) {
    constexpr int kExitEnter = 256 - 5;
    auto updater = [&](int pipe_bytes = 0) {
        return std::make_unique<Program>(UPDATER_PROGRAM, std::vector<std::string>{"-f", "0"}, env(), pipe_bytes);
    };
    // The first updater stops at its progress output once the test stops reading it: it keeps
    // the board's flash mode until it is killed.
    auto first = updater(4096);
    ASSERT_TRUE(first->until("Flashing...")) << first->rest();
    auto second = updater();
    EXPECT_EQ(second->wait(), kExitEnter);
    const std::string refused = second->rest();
    EXPECT_NE(refused.find("Entering flash-mode returned with 0xe0000006 (Operation aborted because CAN device is busy)"),
              std::string::npos)
        << refused;

    // The host closes the dead program's files as soon as it notices the end of its connection;
    // an updater that comes before that is refused as the second was.
    first->kill();
    EXPECT_TRUE(host_test::eventually([&] {
        auto next = updater();
        // Its first page is programmed and read back (the progress line follows the first page).
        if (next->until("Flashing...\r| 0 Bytes flashed |")) return true;
        const int code = next->wait();
        EXPECT_EQ(code, kExitEnter) << next->rest();
        return code != kExitEnter;  // refused as the second was, or the test has failed
    })) << "the dead updater's flash mode stays";
}

// A connection of the test's own, greeted as a program with the key (or as a thread of that
// program).
class RawConnection {
public:
    explicit RawConnection(const std::filesystem::path &dir, uint64_t key = 4242,
                           sim::host::Role role = sim::host::Role::process)
        : fd_(sim::host::connect_host(dir)) {
        const sim::host::HelloRequest hello{sim::host::kProtocolMagic, sim::host::kProtocolVersion,
                                            static_cast<uint32_t>(role), 0, key};
        sim::host::Header header;
        const uint8_t *payload;
        if (fd_ < 0) return;
        sim::host::send_message(fd_, sim::host::Kind::hello, 0, &hello, sizeof hello);
        answered_ = reader_.next(fd_, -1, std::chrono::steady_clock::now() + host_test::kBound, &header, &payload) > 0 &&
                    header.length >= sizeof(sim::host::HelloReply);
        if (!answered_) return;
        sim::host::HelloReply reply;
        std::memcpy(&reply, payload, sizeof reply);
        greeted_ = reply.status == 0;
        refusal_.assign(reinterpret_cast<const char *>(payload) + sizeof reply, header.length - sizeof reply);
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The host answered the greeting (within the tests' bound), and accepted it.
    bool answered() const { return answered_; }
    bool greeted() const { return greeted_; }
    // Why the host refused the greeting, when it said.
    const std::string &refusal() const { return refusal_; }
    bool send(const void *bytes, size_t length) {
        return ::send(fd_, bytes, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
    }
    int fd() const { return fd_; }
    // Whether the host ends the connection (within the tests' bound) instead of answering.
    bool ended() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(host_test::kBound).count())) != 1) return false;
        char byte;
        return ::recv(fd_, &byte, 1, 0) <= 0;
    }
    // The error of a registry request's reply; -1 when the connection ended instead.
    // `data`: the bytes of a value to set, of the binary type.
    long registry(sim::host::RegistryOperation operation, const std::string &path, const std::string &name,
                  const sim::host::RegistryRequest *lying = nullptr, const std::string &data = {}) {
        sim::host::RegistryRequest request{static_cast<uint32_t>(operation),
                                           data.empty() ? sim::registry::kDword : sim::registry::kBinary,
                                           static_cast<uint32_t>(path.size()), static_cast<uint32_t>(name.size()),
                                           static_cast<uint32_t>(data.size()), 0};
        if (lying) request = *lying;
        const std::string variable = path + name + data;
        if (!sim::host::send_message(fd_, sim::host::Kind::registry, 1, &request, sizeof request, variable.data(),
                                     variable.size()))
            return -1;
        sim::host::Header header;
        const uint8_t *payload;
        if (!reader_.next(fd_, &header, &payload) || header.length < sizeof(sim::host::RegistryReply)) return -1;
        sim::host::RegistryReply reply;
        std::memcpy(&reply, payload, sizeof reply);
        return reply.error;
    }

    // The host's number of the device file opened (GENERIC_READ | GENERIC_WRITE); 0 when the
    // open failed.
    uint64_t open(const std::u16string &kernel_path) {
        const sim::host::OpenRequest request{0xC0000000u, static_cast<uint32_t>(kernel_path.size())};
        sim::host::Header header;
        const uint8_t *payload;
        if (!sim::host::send_message(fd_, sim::host::Kind::open, 1, &request, sizeof request, kernel_path.data(),
                                     kernel_path.size() * sizeof(char16_t)) ||
            !reader_.next(fd_, &header, &payload) || header.length < sizeof(sim::host::OpenReply))
            return 0;
        sim::host::OpenReply reply;
        std::memcpy(&reply, payload, sizeof reply);
        return reply.status == 0 ? reply.file : 0;
    }
    // Sends a device-control request without OVERLAPPED, with the id.
    bool control(uint64_t file, uint64_t id, uint32_t code, const void *input, uint32_t input_length,
                 uint32_t output_length) {
        const sim::host::ControlRequest request{file, 0, code, input_length, output_length, 0};
        return sim::host::send_message(fd_, sim::host::Kind::control, id, &request, sizeof request, input,
                                       input_length);
    }
    // The next message within the tests' bound: its kind and id, and the status of a done; false
    // when none came or the connection ended.
    bool next(sim::host::Header *header, int32_t *status = nullptr) {
        const uint8_t *payload;
        if (reader_.next(fd_, -1, std::chrono::steady_clock::now() + host_test::kBound, header, &payload) <= 0)
            return false;
        if (status && header->length >= sizeof(sim::host::Done)) std::memcpy(status, payload, sizeof *status);
        return true;
    }

private:
    int fd_;
    bool answered_ = false;
    bool greeted_ = false;
    std::string refusal_;
    sim::host::MessageReader reader_;
};

// Registry requests are checked by the host: a request it cannot carry out gets its error, one
// whose lengths do not add up ends the connection, and the host goes on.
TEST_F(Host, RegistryRequestsAreChecked) {
    auto first = peer({"status", "0"});
    ASSERT_EQ(first->wait(), 0);
    using Op = sim::host::RegistryOperation;
    const std::string device_key = "Machine\\System\\CurrentControlSet\\Enum\\PCI";
    const struct {
        const char *what;
        Op operation;
        std::string path, name;
        long error;
    } cases[] = {
        {"a key that exists", Op::key_exists, device_key, "", 0},
        {"a key that does not", Op::key_exists, device_key + "\\nothing", "", 2},
        {"a value that does not exist", Op::get_value, device_key, "nothing", 2},
        {"a value of a key that does not exist", Op::set_value, device_key + "\\nothing", "v", 1018},
        {"a name with a zero in it", Op::get_value, device_key, std::string("a\0b", 3), 87},
        {"a path with a zero in it", Op::create_key, std::string("Machine\0x", 9), "", 87},
        {"an operation that does not exist", static_cast<Op>(99), device_key, "", 1},
    };
    RawConnection raw(dir_.path());
    ASSERT_TRUE(raw.greeted());
    for (const auto &c : cases) EXPECT_EQ(raw.registry(c.operation, c.path, c.name), c.error) << c.what;
    const sim::host::RegistryRequest lying{static_cast<uint32_t>(Op::set_value), 4, 7, 0, 0xFFFFFFF0u, 0};
    EXPECT_EQ(raw.registry(Op::set_value, "Machine", "", &lying), -1) << "the connection ends";
    auto after = settings({"BaseNet"});
    EXPECT_EQ(after->wait(), 0);
    EXPECT_EQ(after->rest(), "BaseNet 0x0\n");
}

// A thread that has left the host (as a thread does as it ends) and then makes a request without
// OVERLAPPED (from code that runs later in the thread's end, say) gets the answer on its own link,
// where it waits: also when the request goes on in the driver (a read that ends at its timeout).
TEST_F(Host, ARequestAfterLeaveIsAnsweredWhereItCameFrom) {
    auto first = peer({"status", "0"});
    ASSERT_EQ(first->wait(), 0);
    constexpr uint64_t kKey = 7171;
    RawConnection process(dir_.path(), kKey);
    ASSERT_TRUE(process.greeted());
    RawConnection thread(dir_.path(), kKey, sim::host::Role::thread);
    ASSERT_TRUE(thread.greeted());
    const uint64_t file = thread.open(u"\\??\\CAN0\\0");
    ASSERT_NE(file, 0u);
    sim::host::Header header;
    int32_t status = -1;
    // The open sequence of the API library.
    const CanQueueSizes queues{8, 8};
    const uint32_t mode = 0;
    const CanTimeouts timeouts{0, 200};  // the read ends after 200 ms
    for (const auto &[code, input, length] : {std::tuple<uint32_t, const void *, uint32_t>{CAN_IOC_SET_QUEUES, &queues, 8},
                                              {CAN_IOC_SET_MODE, &mode, 4},
                                              {CAN_IOC_SET_TIMEOUTS, &timeouts, 8}}) {
        ASSERT_TRUE(thread.control(file, 2, code, input, length, 0));
        ASSERT_TRUE(thread.next(&header, &status));
        ASSERT_EQ(header.kind, static_cast<uint16_t>(sim::host::Kind::done));
        ASSERT_EQ(status, 0) << std::hex << code;
    }
    ASSERT_TRUE(sim::host::send_message(thread.fd(), sim::host::Kind::leave, 3, nullptr, 0));
    ASSERT_TRUE(thread.next(&header));
    ASSERT_EQ(header.kind, static_cast<uint16_t>(sim::host::Kind::leave));

    ASSERT_TRUE(thread.control(file, 4, CAN_IOC_READ, nullptr, 0, sizeof(CanFrame)));
    ASSERT_TRUE(thread.next(&header, &status)) << "the read's answer came on the thread's link";
    EXPECT_EQ(header.kind, static_cast<uint16_t>(sim::host::Kind::done));
    EXPECT_EQ(header.id, 4u);
    EXPECT_LT(status, 0) << "the read ended at its timeout, without a frame";
}

// Sends raw bytes on a connection of its own and ends it.
void send_raw(const std::filesystem::path &dir, const void *bytes, size_t length) {
    const int fd = sim::host::connect_host(dir);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, bytes, length, MSG_NOSIGNAL), static_cast<ssize_t>(length));
    ::close(fd);
}

TEST_F(Host, GoesOnAfterGarbageAndBrokenMessages) {
    auto first = peer({"status", "0"});
    ASSERT_EQ(first->wait(), 0);
    std::mt19937 random(7);
    std::vector<uint8_t> noise(1000);
    for (auto &b : noise) b = static_cast<uint8_t>(random());
    send_raw(dir_.path(), noise.data(), noise.size());
    const sim::host::Header huge{0xFFFFFFF0u, static_cast<uint16_t>(sim::host::Kind::hello), 0, 0};
    send_raw(dir_.path(), &huge, sizeof huge);
    // A greeting followed by half a request, then the end of the connection.
    struct {
        sim::host::Header header;
        sim::host::HelloRequest hello;
        sim::host::Header control;
        uint8_t part[10];
    } broken{{sizeof(sim::host::HelloRequest), static_cast<uint16_t>(sim::host::Kind::hello), 0, 0},
             {sim::host::kProtocolMagic, sim::host::kProtocolVersion, 0, 0, 42},
             {sizeof(sim::host::ControlRequest) + 100, static_cast<uint16_t>(sim::host::Kind::control), 0, 1},
             {}};
    send_raw(dir_.path(), &broken, sizeof broken);
    // A request whose lengths do not add up.
    struct {
        sim::host::Header header;
        sim::host::HelloRequest hello;
        sim::host::Header control;
        sim::host::ControlRequest request;
    } lying{{sizeof(sim::host::HelloRequest), static_cast<uint16_t>(sim::host::Kind::hello), 0, 0},
            {sim::host::kProtocolMagic, sim::host::kProtocolVersion, 0, 0, 43},
            {sizeof(sim::host::ControlRequest), static_cast<uint16_t>(sim::host::Kind::control), 0, 1},
            {1, 0, 0x80002200u, 4000, 0xFFFFFFFFu, 0}};
    send_raw(dir_.path(), &lying, sizeof lying);

    auto after = peer({"status", "0"});
    EXPECT_EQ(after->wait(), 0);
    EXPECT_EQ(after->rest(), "firmware 0x0045\n");
}

// A message longer than the largest request ends its connection as soon as its header has come:
// a program cannot make the host hold more for it than a request can be.
TEST_F(HostBounds, AMessageLongerThanAnyRequestEndsItsConnection) {
    auto first = peer({"status", "0"});
    ASSERT_EQ(first->wait(), 0);
    RawConnection raw(dir_.path());
    ASSERT_TRUE(raw.greeted());
    // The largest request: a read or write of a full queue of CAN FD records.
    constexpr size_t kLargestRequest = sizeof(sim::host::ControlRequest) + CAN_QUEUE_SIZE_MAX * sizeof(CanFrameX);
    constexpr uint32_t kLonger = 2u << 20;
    static_assert(kLonger > kLargestRequest);
    const sim::host::Header header{kLonger, static_cast<uint16_t>(sim::host::Kind::control), 0, 1};
    ASSERT_TRUE(raw.send(&header, sizeof header));
    EXPECT_TRUE(raw.ended());
    auto after = peer({"status", "0"});
    EXPECT_EQ(after->wait(), 0);
}

// The resident memory of a process, in bytes; 0 when it is gone.
size_t resident_bytes(pid_t pid) {
    std::FILE *status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!status) return 0;
    char line[256];
    size_t kb = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmRSS: %zu kB", &kb) == 1) break;
    std::fclose(status);
    return kb * 1024;
}

// The environment of a host started by a program, in which the host frees large blocks to the
// system at once: no quarantine of freed blocks, and no heap kept for blocks that size.
std::vector<std::string> freeing_env(std::vector<std::string> env) {
    const char *asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                  ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    env.push_back("MALLOC_MMAP_THRESHOLD_=65536");
    return env;
}

// The buffers of a program's requests go back when the program goes: a host that served large
// reads holds no more than before once their program has gone. (The host frees large blocks to
// the system at once here: no quarantine of freed blocks, and no heap kept for blocks that size.)
TEST_F(HostBounds, TheBuffersOfAProgramGoBackWhenItGoes) {
    const auto memory_env = freeing_env(env());
    Program first(PEER_PROGRAM, {"status", "0"}, memory_env);
    ASSERT_EQ(first.wait(), 0);
    const pid_t host = host_test::host_pid(dir_.path());
    ASSERT_GT(host, 0);
    const size_t before = resident_bytes(host);
    constexpr size_t kReads = 20;  // of 1.25 MiB each
    Program holder(PEER_PROGRAM, {"hold-big-reads", "0", std::to_string(kReads)}, memory_env);
    ASSERT_EQ(line(holder), "ready");
    const size_t held = resident_bytes(host);
    ASSERT_GT(held, before + kReads * (1u << 20)) << "the host holds the reads' buffers";
    holder.kill();
    // Less than half of what the reads took stays (what the host's threads and its heap keep).
    EXPECT_TRUE(host_test::eventually([&] { return resident_bytes(host) < before + (held - before) / 2; }))
        << "before: " << before << " bytes, with the reads: " << held << ", now: " << resident_bytes(host);
}

// Connections that read a large registry value and then sit idle do not each keep a buffer of
// its size: while they stay, the host holds about what it held before they read.
TEST_F(HostBounds, IdleConnectionsKeepNoBufferOfALargeRegistryAnswer) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer keeps its record of freed memory resident: memory shows nothing here";
#endif
    Program first(PEER_PROGRAM, {"status", "0"}, freeing_env(env()));
    ASSERT_EQ(first.wait(), 0);
    const pid_t host = host_test::host_pid(dir_.path());
    ASSERT_GT(host, 0);
    const std::string key = "Machine\\System\\CurrentControlSet\\Enum\\PCI";
    constexpr size_t kValue = 1u << 20;
    constexpr size_t kReaders = 24;
    const size_t before = resident_bytes(host);
    // The writer stays too, idle after its large request.
    RawConnection writer(dir_.path(), 5000);
    ASSERT_TRUE(writer.greeted());
    ASSERT_EQ(writer.registry(sim::host::RegistryOperation::set_value, key, "Big", nullptr, std::string(kValue, 'x')), 0);
    std::vector<std::unique_ptr<RawConnection>> readers;
    for (size_t i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<RawConnection>(dir_.path(), 5001 + i));
        ASSERT_TRUE(readers.back()->greeted());
        ASSERT_EQ(readers.back()->registry(sim::host::RegistryOperation::get_value, key, "Big"), 0);
    }
    // The value itself stays in the machine's registry, and the heap keeps some: far less than a
    // buffer of the value's size for each connection.
    EXPECT_TRUE(host_test::eventually([&] { return resident_bytes(host) < before + kReaders * kValue / 3; }))
        << "before: " << before << " bytes, now: " << resident_bytes(host);
}

// A program started with a low soft limit of open files (the shell's ulimit) and the arguments.
std::vector<std::string> with_file_limit(const char *limit, std::vector<std::string> args) {
    std::vector<std::string> all{"-c", std::string("ulimit ") + limit + " && exec \"$0\" \"$@\"", PEER_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// The host may open as many files as the user's hard limit lets it, whatever soft limit the
// program that started it had.
TEST_F(HostBounds, RaisesItsFileLimitAtStart) {
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    if (mine.rlim_max <= 64) GTEST_SKIP() << "the hard limit of open files is " << mine.rlim_max;
    Program user("/bin/sh", with_file_limit("-S -n 64", {"status", "0"}), env());
    ASSERT_EQ(user.wait(), 0) << user.rest();
    const pid_t host = host_test::host_pid(dir_.path());
    ASSERT_GT(host, 0);
    rlimit files{};
    ASSERT_EQ(::prlimit(host, RLIMIT_NOFILE, nullptr, &files), 0);
    EXPECT_EQ(files.rlim_cur, mine.rlim_max);
}

// With few descriptors (a hard limit of 64 open files), the host serves the connections it can
// and refuses the next at once, in words that a program shows; what it serves goes on, and once
// connections go, new ones get in.
TEST_F(HostBounds, RefusesConnectionsBeyondItsLimitInWords) {
    Program first("/bin/sh", with_file_limit("-n 64", {"status", "0"}), env());
    ASSERT_EQ(first.wait(), 0) << first.rest();
    std::vector<std::unique_ptr<RawConnection>> served;
    std::string refusal;
    for (uint64_t key = 1; key <= 100 && refusal.empty(); ++key) {
        auto raw = std::make_unique<RawConnection>(dir_.path(), key);
        ASSERT_TRUE(raw->answered()) << "connection " << key << " has no answer";
        if (raw->greeted()) served.push_back(std::move(raw));
        else refusal = raw->refusal();
    }
    EXPECT_NE(refusal.find("connections, the most it takes"), std::string::npos) << refusal;
    ASSERT_FALSE(served.empty());
    Program refused(PEER_PROGRAM, {"status", "0"}, env(), 0, true);
    EXPECT_EQ(refused.wait(), 1);
    const std::string said = refused.rest();
    EXPECT_NE(said.find("refused the connection: it serves "), std::string::npos) << said;
    EXPECT_EQ(served.front()->registry(sim::host::RegistryOperation::key_exists, "Machine", ""), 0);
    served.clear();
    EXPECT_TRUE(host_test::eventually([&] { return Program(PEER_PROGRAM, {"status", "0"}, env()).wait() == 0; }));
}

// The highest descriptor number a process has open.
int highest_file(pid_t pid) {
    int highest = -1;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    return highest;
}

// A host that has no descriptor left (its limit lowered under it) says so to a new connection at
// once instead of spinning on the connection it cannot take, and serves the others on.
TEST_F(HostBounds, WithoutDescriptorsItRefusesInWordsAndGoesOn) {
    auto first = peer({"status", "0"});
    ASSERT_EQ(first->wait(), 0);
    RawConnection served(dir_.path(), 1);
    ASSERT_TRUE(served.greeted());
    const pid_t host = host_test::host_pid(dir_.path());
    ASSERT_GT(host, 0);
    rlimit files{};
    ASSERT_EQ(::prlimit(host, RLIMIT_NOFILE, nullptr, &files), 0);
    rlimit lowered = files;
    lowered.rlim_cur = static_cast<rlim_t>(highest_file(host) + 1);
    ASSERT_EQ(::prlimit(host, RLIMIT_NOFILE, &lowered, nullptr), 0);
    // Descriptors below the highest may be free still: the connections they serve are greeted.
    std::vector<std::unique_ptr<RawConnection>> more;
    std::string refusal;
    for (uint64_t key = 2; key <= 40 && refusal.empty(); ++key) {
        auto raw = std::make_unique<RawConnection>(dir_.path(), key);
        ASSERT_TRUE(raw->answered()) << "connection " << key << " has no answer";
        refusal = raw->refusal();
        more.push_back(std::move(raw));
    }
    EXPECT_NE(refusal.find("no file descriptor left"), std::string::npos) << refusal;
    EXPECT_EQ(served.registry(sim::host::RegistryOperation::key_exists, "Machine", ""), 0);
    ASSERT_EQ(::prlimit(host, RLIMIT_NOFILE, &files, nullptr), 0);
    auto after = peer({"status", "0"});
    EXPECT_EQ(after->wait(), 0);
}

// A connection that does not say who it is is closed after a few seconds.
TEST_F(HostBounds, ClosesAConnectionThatDoesNotGreet) {
    auto first = peer({"status", "0"});
    ASSERT_EQ(first->wait(), 0);
    RawConnection program(dir_.path());  // keeps the host from leaving meanwhile
    ASSERT_TRUE(program.greeted());
    const int fd = sim::host::connect_host(dir_.path());
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(host_test::kBound).count())), 1);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0) << "the host ended the connection";
    ::close(fd);
}

// Only the host's own user gets in: a stranger cannot reach the socket, and one that could (the
// modes opened up by mistake) is refused by its credentials.
TEST_F(Host, StrangerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to become another user";
    auto first = peer({"status", "0"});
    ASSERT_EQ(first->wait(), 0);
    auto stranger = [&] {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
            // The stranger's own connection, without the checks of the machine's programs.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, (dir_.path() / "machine.sock").c_str(), sizeof address.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
                ::_exit(errno == EACCES ? 1 : 11);
            const sim::host::HelloRequest hello{sim::host::kProtocolMagic, sim::host::kProtocolVersion, 0, 0, 99};
            sim::host::send_message(fd, sim::host::Kind::hello, 0, &hello, sizeof hello);
            char reply[64];
            ::_exit(::recv(fd, reply, sizeof reply, 0) <= 0 ? 2 : 12);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(stranger(), 1) << "the state directory keeps others out";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir_.path() / "machine.sock").c_str(), 0666), 0);
    EXPECT_EQ(stranger(), 2) << "the host refuses another user's connection";
    auto after = peer({"status", "0"});
    EXPECT_EQ(after->wait(), 0);
}

namespace fs = std::filesystem;

mode_t mode_of(const fs::path &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A directory with the mode given, whatever the umask.
void make_dir(const fs::path &dir, mode_t mode) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0) << dir;
}

// The host keeps its machine only in a state directory that is the user's alone: one that others
// may write (or that is another user's) is refused with a message that names it, and is left as
// it was, also when it is reached through a link; so is one that others may move, in a directory
// above it that is theirs or that others may write without the sticky bit. A new one is made
// private; one that only the user may write is used as it is.
TEST_F(Host, OnlyAStateDirectoryOfTheUsersOwnIsUsed) {
    const std::optional<k719_test::User> stranger = k719_test::stranger();
    const struct {
        const char *name;
        mode_t mode;  // 0: the directory does not exist yet
        bool strangers;
        bool through_link;
        const char *refusal;  // empty: used
        mode_t above = 0;     // the mode of a directory the state directory is in (0: none)
        bool strangers_above = false;
    } cases[] = {
        {"new", 0, false, false, ""},
        {"readable-by-others", 0755, false, false, ""},
        {"shared-with-sticky-bit", 01777, false, false, "it may be written by other users (mode 1777)"},
        {"group-writable", 0770, false, false, "it may be written by other users (mode 0770)"},
        {"link-to-shared", 01777, false, true, "it may be written by other users (mode 1777)"},
        {"another-users", 0700, true, false, "it belongs to user "},
        {"in-a-directory-open-to-all", 0700, false, false, "above it may be written by other users (mode 0777)", 0777},
        {"in-a-group-writable-directory", 0700, false, false, "above it may be written by other users (mode 0775)",
         0775},
        {"in-another-users-directory", 0700, false, false, "above it belongs to user ", 0755, true},
        {"in-a-shared-directory-with-sticky-bit", 0700, false, false, "", 01777},
        {"new-in-a-directory-open-to-all", 0, false, false, "above it may be written by other users (mode 0777)",
         0777},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.strangers || c.strangers_above) && !stranger) {
            std::printf("[  SKIPPED ] %s: no other user to own the directory\n", c.name);
            continue;
        }
        fs::path made = dir_.path() / c.name;
        if (c.above) {
            make_dir(made, c.above);
            if (c.strangers_above) {
                ASSERT_TRUE(k719_test::give(made, *stranger));
            }
            made /= "state";
        }
        if (c.mode) make_dir(made, c.mode);
        if (c.strangers) {
            ASSERT_TRUE(k719_test::give(made, *stranger));
        }
        const fs::path given = c.through_link ? dir_.path() / (std::string(c.name) + "-link") : made;
        if (c.through_link) fs::create_directory_symlink(made, given);

        const k719_test::ProgramRun run = k719_test::run_program(
            "'" HOST_PROGRAM "' --state-dir '" + given.string() + "' --idle-seconds 0 2>&1 </dev/null");
        const mode_t expected_mode = c.mode ? c.mode : 0700;
        EXPECT_EQ(mode_of(made), expected_mode) << "the directory keeps its mode";
        if (*c.refusal) {
            EXPECT_EQ(run.status, 1) << run.out;
            const std::string why =
                c.above ? "the directory " + made.parent_path().string() + " " + c.refusal : std::string(c.refusal);
            EXPECT_NE(run.out.find("k719-machine: cannot use the state directory " + given.string() + ": " + why),
                      std::string::npos)
                << run.out;
            EXPECT_FALSE(fs::exists(made / "machine.sock")) << "the host wrote nothing there";
            EXPECT_FALSE(fs::exists(made / "registry.txt"));
        } else {
            EXPECT_EQ(run.status, 0) << run.out;
            EXPECT_TRUE(host_test::eventually([&] { return fs::exists(made / "registry.txt"); })) << "the machine ran";
            // A host that no program has reached yet waits half a minute for its first one: told to stop,
            // it leaves at once.
            const k719_test::ProgramRun stop = k719_test::run_program(
                "'" HOST_PROGRAM "' --state-dir '" + given.string() + "' --stop 2>&1 </dev/null");
            EXPECT_EQ(stop.status, 0) << stop.out;
            EXPECT_FALSE(host_test::host_runs(made)) << "and left";
        }
    }
}

// A directory of the test that the acting user may pass through, with a state directory of that
// user's own inside.
class UsersMachine {
public:
    UsersMachine(const fs::path &parent, const k719_test::User &user) : user_(user), dir_(parent / "users") {
        ::chmod(parent.c_str(), 0755);
        ::mkdir(dir_.c_str(), 0700);
        k719_test::give(dir_, user_);
    }
    ~UsersMachine() {
        Program stop(k719_test::command_as(user_, HOST_PROGRAM)[0], arguments({"--state-dir", dir_.string(), "--stop"}),
                     {});
        stop.wait();
    }
    const fs::path &dir() const { return dir_; }
    // A program of the user's, started on the user's machine.
    std::unique_ptr<Program> program(const std::string &path, const std::vector<std::string> &args) const {
        return std::make_unique<Program>(k719_test::command_as(user_, path)[0], arguments(args, path),
                                         std::vector<std::string>{"K719_STATE_DIR=" + dir_.string(),
                                                                  "K719_MACHINE_PROGRAM=" HOST_PROGRAM,
                                                                  "K719_MACHINE_IDLE_SECONDS=60", "K719_MACHINE="});
    }

private:
    // The arguments after the program that command_as starts (setpriv's own and the program's
    // path first, when the user is another).
    std::vector<std::string> arguments(const std::vector<std::string> &args,
                                       const std::string &path = HOST_PROGRAM) const {
        std::vector<std::string> command = k719_test::command_as(user_, path, args);
        return std::vector<std::string>(command.begin() + 1, command.end());
    }

    k719_test::User user_;
    fs::path dir_;
};

// Finds the acting user, and setpriv when it is needed; skips the test without them.
#define ACTING_USER_OR_SKIP(user)                                                                          \
    const std::optional<k719_test::User> user = k719_test::acting_user();                                  \
    if (!user) GTEST_SKIP() << "no unprivileged user to act as";                                           \
    if (k719_test::command_as(*user, "true").empty()) GTEST_SKIP() << "no setpriv to act as another user"

// What another user's process listens on in the user's state directory, and the bytes it was
// sent (a machine of theirs would see every request and answer what it likes).
class ForeignMachine {
public:
    explicit ForeignMachine(const fs::path &dir) : listen_(sim::host::listen_host(dir)) {
        if (listen_ >= 0) acceptor_ = std::thread([this] { accept(); });
    }
    ~ForeignMachine() {
        ::shutdown(listen_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        if (listen_ >= 0) ::close(listen_);
    }
    bool listening() const { return listen_ >= 0; }
    size_t received() const { return received_.load(); }

private:
    void accept() {
        for (int fd; (fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            pollfd readable{fd, POLLIN, 0};
            char bytes[256];
            ssize_t n;
            if (::poll(&readable, 1, 2000) > 0 && (n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT)) > 0)
                received_ += static_cast<size_t>(n);
            ::close(fd);
        }
    }

    int listen_;
    std::thread acceptor_;
    std::atomic<size_t> received_{0};
};

// A program does not speak to a socket in its state directory that is not its user's own host:
// neither to one of another user's process, nor to one whose file was given to the user.
TEST_F(Host, AMachineOfAnotherUserIsNotSpokenTo) {
    ACTING_USER_OR_SKIP(user);
    if (user->uid == ::geteuid()) GTEST_SKIP() << "the test must run as root to listen as another user";
    UsersMachine machine(dir_.path(), *user);
    const fs::path socket = machine.dir() / "machine.sock";
    for (const bool given_to_the_user : {false, true}) {
        SCOPED_TRACE(given_to_the_user ? "the socket file given to the user" : "the socket open to everyone");
        ForeignMachine foreign(machine.dir());
        ASSERT_TRUE(foreign.listening());
        if (given_to_the_user) {
            ASSERT_TRUE(k719_test::give(socket, *user));
        } else {
            ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
        }
        auto program = machine.program(PEER_PROGRAM, {"status", "0"});
        EXPECT_EQ(program->wait(), 1);
        EXPECT_EQ(program->rest().rfind("canOpen failed: ", 0), 0u);
        EXPECT_EQ(foreign.received(), 0u) << "the program sent the other user's process nothing";
        ::unlink(socket.c_str());
    }
}

// Links that stand in the state directory where the machine writes its files (put there while
// the directory was open to others, say) are not written through: the files they point to stay
// as they were, and the machine works.
TEST_F(Host, LinksInTheStateDirectoryAreNotWrittenThrough) {
    ACTING_USER_OR_SKIP(user);
    UsersMachine machine(dir_.path(), *user);
    const char *const linked[] = {"registry.txt.tmp", "registry.txt.lock", "eventlog.txt", "eventlog.lock",
                                  "machine.pid", "machine.start"};
    const std::string kept = "the user's own file\n";
    std::vector<fs::path> targets;
    for (const char *name : linked) {
        const fs::path target = dir_.path() / (std::string("target-") + name);
        std::ofstream(target) << kept;
        ASSERT_TRUE(k719_test::give(target, *user));
        fs::create_symlink(target, machine.dir() / name);
        targets.push_back(target);
    }
    auto set = machine.program(SETTINGS_PROGRAM, {"BaseNet", "8"});
    EXPECT_EQ(set->wait(), 0);
    EXPECT_EQ(set->rest(), "BaseNet 0x8\n");
    auto get = machine.program(SETTINGS_PROGRAM, {"BaseNet"});
    EXPECT_EQ(get->wait(), 0);
    EXPECT_EQ(get->rest(), "BaseNet 0x8\n");
    for (const fs::path &target : targets) {
        std::ifstream in(target);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, kept) << target;
    }
    EXPECT_FALSE(fs::is_symlink(machine.dir() / "registry.txt")) << "the registry is a file of its own";
}

// A user without a home directory, in an environment that names no state directory (a service's,
// say), gets none: the host does not fall back to a folder that every user shares, where another
// user could have made it first. The user's runtime directory serves when it is given.
TEST_F(Host, WithoutAHomeTheRuntimeDirectoryOrNone) {
    const std::optional<k719_test::User> stranger = k719_test::stranger();
    if (!stranger) GTEST_SKIP() << "no other user to act as";
    if (k719_test::command_as(*stranger, "true").empty()) GTEST_SKIP() << "no setpriv to act as another user";
    const passwd *entry = ::getpwuid(stranger->uid);
    if (!entry || fs::exists(entry->pw_dir)) GTEST_SKIP() << "the other user has a home directory";
    ::chmod(dir_.path().c_str(), 0755);
    const fs::path runtime = dir_.path() / "runtime";
    make_dir(runtime, 0700);
    ASSERT_TRUE(k719_test::give(runtime, *stranger));
    const std::string host = k719_test::shell_command_as(*stranger, HOST_PROGRAM, {"--idle-seconds", "0"});

    const k719_test::ProgramRun none = k719_test::run_program("env -i PATH=/usr/bin:/bin " + host + " 2>&1 </dev/null");
    EXPECT_EQ(none.status, 1) << none.out;
    EXPECT_NE(none.out.find("k719-machine: no state directory"), std::string::npos) << none.out;

    const k719_test::ProgramRun own = k719_test::run_program("env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR='" +
                                                             runtime.string() + "' " + host + " 2>&1 </dev/null");
    EXPECT_EQ(own.status, 0) << own.out;
    EXPECT_TRUE(host_test::eventually([&] { return fs::exists(runtime / "k719" / "registry.txt"); }));
    EXPECT_EQ(mode_of(runtime / "k719"), 0700u);
    const k719_test::ProgramRun stop = k719_test::run_program(
        k719_test::shell_command_as(*stranger, HOST_PROGRAM, {"--state-dir", (runtime / "k719").string(), "--stop"}) +
        " 2>&1 </dev/null");
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_FALSE(host_test::host_runs(runtime / "k719"));
}

}  // namespace
