#pragma once
// The lines the program writes to its standard streams (through base's writer) while one of these is alive, kept
// instead of written. Lines from every thread are kept whole and in order; at its end the writer before it comes
// back. What reaches the streams some other way (a library's own prints, a child process) is not seen.

#include "base/output.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quill::test {

class CapturedLines {
public:
    CapturedLines()
        : previous_(base::set_std_writer([kept = kept_](base::StdStream stream, std::string_view bytes) {
              std::lock_guard guard(kept->lock);
              (stream == base::StdStream::output ? kept->out : kept->err).emplace_back(bytes);
              return base::Result<void>{};
          })) {}
    ~CapturedLines() { base::set_std_writer(std::move(previous_)); }
    CapturedLines(const CapturedLines&) = delete;
    CapturedLines& operator=(const CapturedLines&) = delete;

    // Everything written so far to standard output or standard error, as the stream would have shown it.
    std::string out() const { return joined(base::StdStream::output); }
    std::string err() const { return joined(base::StdStream::error); }
    // The lines written so far, each without its line feed.
    std::vector<std::string> out_lines() const { return lines(base::StdStream::output); }
    std::vector<std::string> err_lines() const { return lines(base::StdStream::error); }
    // How many times the line was written to standard error.
    std::size_t err_count(std::string_view line) const {
        const auto all = err_lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

private:
    struct Kept {
        std::mutex lock;
        std::vector<std::string> out, err;  // each with its line feed, as written
    };

    std::string joined(base::StdStream stream) const {
        std::lock_guard guard(kept_->lock);
        std::string text;
        for (const auto& line : stream == base::StdStream::output ? kept_->out : kept_->err) text += line;
        return text;
    }
    std::vector<std::string> lines(base::StdStream stream) const {
        std::lock_guard guard(kept_->lock);
        std::vector<std::string> all;
        for (const auto& line : stream == base::StdStream::output ? kept_->out : kept_->err) {
            all.push_back(line.ends_with('\n') ? line.substr(0, line.size() - 1) : line);
        }
        return all;
    }

    std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();  // before previous_: the writer takes it
    base::StdWriter previous_;
};

}  // namespace quill::test
