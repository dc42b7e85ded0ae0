// The machine's system event log as an administrator reads it: one line per entry with its time,
// its source and its message, which for the driver's entries is the text of the driver's message
// table (the event viewer's source of texts) with the entry's strings put in.
#include <ctime>
#include <cstdio>
#include <string>

#include "host_event_log.h"
#include "k719sim/event_log.h"
#include "k719sim/registry_store.h"
#include "ntddk.h"

// The driver's message table, which the event viewer reads from the driver's file.
PCWSTR qelcan_message_text(ULONG id);

namespace sim::host {
namespace {

constexpr int64_t kUnixEpoch = 116444736000000000;  // 1970-01-01 in 100 ns units since 1601

std::string time_text(int64_t time) {
    const std::time_t seconds = static_cast<std::time_t>((time - kUnixEpoch) / 10'000'000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    return text;
}

// The message with %1 the reporting object and %2, %3, ... the entry's strings.
std::u16string insert(std::u16string_view text, const sim::eventlog::Entry &e) {
    std::u16string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'%' || i + 1 >= text.size() || text[i + 1] < u'1' || text[i + 1] > u'9') {
            if (text[i] != u'\r' && text[i] != u'\n') out.push_back(text[i]);
            continue;
        }
        size_t n = 0, j = i + 1;
        while (j < text.size() && text[j] >= u'0' && text[j] <= u'9') n = n * 10 + (text[j++] - u'0');
        if (n == 1)
            out += e.object;
        else if (n - 2 < e.strings.size())
            out += e.strings[n - 2];
        i = j - 1;
    }
    return out;
}

}  // namespace

std::string event_line(const sim::eventlog::Entry &e) {
    std::u16string message;
    const char16_t *text = e.source == "morvek" ? reinterpret_cast<const char16_t *>(qelcan_message_text(e.event_id)) : nullptr;
    if (text) {
        message = insert(text, e);
    } else {
        for (const auto &s : e.strings) message += (message.empty() ? u"" : u" ") + s;
    }
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", e.event_id);
    return time_text(e.time) + "  " + e.source + "  " + id + "  " + sim::registry::narrow(message);
}

int print_event_log() {
    for (const auto &e : sim::eventlog::read_all()) std::printf("%s\n", event_line(e).c_str());
    return 0;
}

}  // namespace sim::host
