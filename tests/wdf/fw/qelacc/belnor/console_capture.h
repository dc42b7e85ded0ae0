// A stream whose text a test reads back: what the updater prints on its console.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace belnor_test {

class Capture {
public:
    Capture() : file_(open_memstream(&buffer_, &size_)) {}
    ~Capture() {
        std::fclose(file_);
        std::free(buffer_);
    }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    std::FILE *file() const { return file_; }
    std::string text() const {
        std::fflush(file_);
        return std::string(buffer_, size_);
    }

private:
    char *buffer_ = nullptr;
    size_t size_ = 0;
    std::FILE *file_;
};

// A stream that reads the given text, as standard input holding what the user typed.
class Input {
public:
    explicit Input(const std::string &text) : text_(text) {
        file_ = text_.empty() ? std::fopen("/dev/null", "r") : fmemopen(text_.data(), text_.size(), "r");
    }
    ~Input() { std::fclose(file_); }
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;
    std::FILE *file() const { return file_; }

private:
    std::string text_;
    std::FILE *file_ = nullptr;
};

// Occurrences of a text.
inline size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace belnor_test
