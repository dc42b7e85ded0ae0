// The program: the console of the C run time and the API library's exports.
#include <chrono>
#include <cstdio>
#include <thread>

#include "updater.h"

namespace {
void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}  // namespace

int main(int argc, char **argv) {
    const belnor::Environment env{&belnor::kTelvoApi, {stdout, stdin, sleep_ms}, &belnor::firmware_image_table()};
    return belnor::updater_main(argc, argv, env);
}
