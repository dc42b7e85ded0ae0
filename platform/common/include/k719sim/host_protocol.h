// The messages between programs and the machine host (k719-machine) of a state directory, over
// the stream socket "machine.sock" there. Every field is little-endian with a fixed width, so
// that 32-bit and 64-bit programs speak to the same host. A message is a header followed by
// `length` bytes: the kind's fixed part, then its variable bytes.
//
// A program opens one process connection (Hello with role process), which lives as long as the
// program: when it ends, the host closes every file the program had open, as the platform does
// for a process that exits. Each thread that calls the platform opens its own thread connection
// (Hello with role thread and the process's key): its requests run in a host thread of their own,
// so a request runs in "the caller's thread" as the driver expects, and a synchronous request
// costs one round trip. The answer to a synchronous request comes back on the thread connection
// when the request is done; an overlapped request is answered at once (done, or pending), and its
// completion (done, with the request's id) follows later on the same connection, so that the
// thread that waits for it reads it itself. Once a thread connection has left (leave) or ended,
// the completions of its overlapped requests go to the process connection; a synchronous request
// sent after leave is still answered on its own connection, where its thread waits. A registry request is answered on
// the connection it came on: the host's machine keeps the registry that its driver reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace sim::host {

inline constexpr uint32_t kProtocolMagic = 0x4B373139;  // "K719"
inline constexpr uint32_t kProtocolVersion = 2;
// Largest buffer of a device-control request: the largest the driver acts on, a frame request
// for a full queue of CAN FD records (16384 of 80 bytes). A program's larger buffer (a read or a
// send of more records than a queue holds) travels as its first kMaxBuffer bytes, all that the
// driver uses of it; a request that says it is larger is no program's.
inline constexpr uint32_t kMaxBuffer = 16384 * 80;
// Largest message either side accepts (a request or an answer with the largest buffer); a larger
// one is taken for garbage, before its bytes are read.
inline constexpr uint32_t kMaxMessage = kMaxBuffer + 64;

enum class Kind : uint16_t {
    hello = 1,      // HelloRequest -> HelloReply
    open = 2,       // OpenRequest + UTF-16 path -> OpenReply
    close = 3,      // FileRequest -> StatusReply
    control = 4,    // ControlRequest + input bytes -> Done (+ output bytes) or pending
    cancel = 5,     // CancelRequest -> CancelReply
    done = 6,       // Done + output bytes: a request's final status
    pending = 7,    // no fixed part: the overlapped request goes on
    stop = 8,       // no fixed part: the host shuts the machine down and exits (-> StatusReply)
    registry = 9,   // RegistryRequest + path, name, data -> RegistryReply + data
    leave = 10,     // no fixed part: the thread connection's completions go to the process
                    // connection from now on (-> leave, after every completion sent before)
};

struct Header {
    uint32_t length;  // bytes after the header
    uint16_t kind;
    uint16_t flags;
    uint64_t id;      // chosen by the program; answers carry it back
};
static_assert(sizeof(Header) == 16 && offsetof(Header, kind) == 4 && offsetof(Header, id) == 8);

enum class Role : uint32_t { process = 0, thread = 1 };

struct HelloRequest {
    uint32_t magic;
    uint32_t version;
    uint32_t role;
    uint32_t reserved;
    uint64_t process_key;  // random, chosen by the program for all its connections
};
static_assert(sizeof(HelloRequest) == 24 && offsetof(HelloRequest, process_key) == 16);

struct StatusReply {
    int32_t status;  // NTSTATUS
    uint32_t reserved;
};
static_assert(sizeof(StatusReply) == 8);
using HelloReply = StatusReply;

struct OpenRequest {
    uint32_t access;      // generic access bits of the open
    uint32_t path_units;  // UTF-16 code units of the kernel path that follow
};
static_assert(sizeof(OpenRequest) == 8);

struct OpenReply {
    int32_t status;
    uint32_t reserved;
    uint64_t file;  // the host's number of the open file
};
static_assert(sizeof(OpenReply) == 16 && offsetof(OpenReply, file) == 8);

struct FileRequest {
    uint64_t file;
};
static_assert(sizeof(FileRequest) == 8);

enum : uint32_t { kControlOverlapped = 1 };

struct ControlRequest {
    uint64_t file;
    uint64_t tag;  // the program's OVERLAPPED record, for cancel by record
    uint32_t code;
    uint32_t input_length;  // bytes that follow
    uint32_t output_length;
    uint32_t mode;          // kControlOverlapped: answer pending at once, complete later
};
static_assert(sizeof(ControlRequest) == 32 && offsetof(ControlRequest, code) == 16);

struct Done {
    int32_t status;
    uint32_t output_length;  // output bytes that follow (at most the request's output length)
    uint64_t information;    // the request's returned bytes
};
static_assert(sizeof(Done) == 16 && offsetof(Done, information) == 8);

enum : uint32_t { kCancelAnyTag = 1, kCancelThreadOnly = 2 };

struct CancelRequest {
    uint64_t file;
    uint64_t tag;
    uint32_t flags;
    uint32_t reserved;
};
static_assert(sizeof(CancelRequest) == 24);

struct CancelReply {
    uint64_t found;
};
static_assert(sizeof(CancelReply) == 8);

// A registry operation on a key of the machine's registry. Paths are the registry's own
// (backslash-separated below the roots "Machine" and "User", case-insensitive), names and paths
// UTF-8; value data is as the registry keeps it (strings UTF-16LE with their terminator).
enum class RegistryOperation : uint32_t {
    key_exists = 1,    // path
    create_key = 2,    // path; with its parents
    subkeys = 3,       // path -> the names, each ended by a zero byte, in the order of the names
    get_value = 4,     // path, name -> type and data
    set_value = 5,     // path, name, type and data
    delete_value = 6,  // path, name
};

struct RegistryRequest {
    uint32_t operation;
    uint32_t type;         // set_value: the value's type
    uint32_t path_length;  // bytes of the key path that follow the fixed part
    uint32_t name_length;  // bytes of the value name that follow the path
    uint32_t data_length;  // set_value: bytes of the value's data that follow the name
    uint32_t reserved;
};
static_assert(sizeof(RegistryRequest) == 24 && offsetof(RegistryRequest, data_length) == 16);

struct RegistryReply {
    // A Win32 error code: 0, 2 (no such key or value), 87 (malformed), 1016 (a change that could
    // not be saved), 1018 (key deleted).
    uint32_t error;
    uint32_t type;         // get_value: the value's type
    uint32_t data_length;  // bytes that follow: the value's data, or the subkey names
    uint32_t reserved;
};
static_assert(sizeof(RegistryReply) == 16 && offsetof(RegistryReply, data_length) == 8);

// Files of the host in the state directory.
std::filesystem::path socket_file(const std::filesystem::path &state_dir);   // "machine.sock"
std::filesystem::path instance_file(const std::filesystem::path &state_dir); // "machine.pid": locked while a host runs
std::filesystem::path start_file(const std::filesystem::path &state_dir);    // "machine.start": locked by a starter

}  // namespace sim::host
