// The machine's system event log: the entries that drivers write through the error-log
// interface of the kernel, kept in the file "eventlog.txt" of the state directory so that every
// process of the machine (tests, the property pages) reads the same log. Entries are appended,
// one line each, under a lock file; a reader sees whole entries only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sim::eventlog {

struct Entry {
    int64_t time = 0;           // system time of the write: 100 ns units since 1601
    std::string source;         // the writing driver's service name, e.g. "morvek"
    std::u16string object;      // the reporting object's name: "\Device\CAN0", or "\Driver\morvek"
    uint32_t event_id = 0;      // the message identifier (the packet's error code)
    uint32_t unique_value = 0;
    uint32_t final_status = 0;
    uint8_t major_function = 0;
    uint8_t retry_count = 0;
    uint16_t category = 0;
    uint32_t sequence = 0;
    uint32_t io_control_code = 0;
    int64_t device_offset = 0;
    std::vector<uint8_t> dump;           // the dump data as written, a multiple of 4 bytes
    std::vector<std::u16string> strings; // insertion strings %2, %3, ...

    bool operator==(const Entry &) const = default;
};

// The log of the current state directory.
std::filesystem::path file();
// Appends one entry; false when the file cannot be written.
bool append(const Entry &entry);
// Every entry in the order written. Lines that are not entries are skipped.
std::vector<Entry> read_all();
// Empties the log.
void clear();

// One entry as a line of the file (without the line end), and back.
std::string format_line(const Entry &entry);
bool parse_line(std::string_view line, Entry *entry);

}  // namespace sim::eventlog
