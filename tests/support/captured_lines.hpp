#pragma once
// The lines the program writes to its standard streams (through base's writer) while one of these is alive, kept
// instead of written. Lines from every thread are kept whole and in order; at its end the writer before it comes
// back. What reaches the streams some other way (a library's own prints, a child process) is not seen.

#include "base/output.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::test {

class CapturedLines {
public:
    // Which lines are kept; with `output`, lines to standard error go on to the writer before this one (an outer
    // capture, or the stream), as when only standard output was captured.
    enum class Keep { both, output };

    explicit CapturedLines(Keep keep = Keep::both)
        : previous_(base::set_std_writer([kept = kept_, keep](base::StdStream stream, std::string_view bytes) {
              if (keep == Keep::output && stream == base::StdStream::error) {
                  base::StdWriter onward;
                  {
                      std::lock_guard guard(kept->lock);
                      onward = kept->onward;
                  }
                  if (onward) return onward(stream, bytes);
              }
              std::lock_guard guard(kept->lock);
              kept->lines.emplace_back(stream, std::string(bytes));
              return base::Result<void>{};
          })) {
        std::lock_guard guard(kept_->lock);
        kept_->onward = previous_;
    }
    ~CapturedLines() { base::set_std_writer(std::move(previous_)); }
    CapturedLines(const CapturedLines&) = delete;
    CapturedLines& operator=(const CapturedLines&) = delete;

    // Everything written so far to standard output or standard error, as the stream would have shown it.
    std::string out() const { return joined(base::StdStream::output); }
    std::string err() const { return joined(base::StdStream::error); }
    // The lines written so far to one stream, each without its line feed.
    std::vector<std::string> out_lines() const { return bare_lines(base::StdStream::output); }
    std::vector<std::string> err_lines() const { return bare_lines(base::StdStream::error); }
    // Every line written so far to either stream, in order, each with its line feed.
    std::vector<std::string> take() const {
        std::lock_guard guard(kept_->lock);
        std::vector<std::string> all;
        for (const auto& [stream, line] : kept_->lines) all.push_back(line);
        return all;
    }
    // How many times the line (without its line feed) was written to either stream.
    std::size_t count(std::string_view line) const {
        std::lock_guard guard(kept_->lock);
        std::size_t n = 0;
        for (const auto& [stream, written] : kept_->lines) {
            n += written.size() == line.size() + 1 && written.starts_with(line) && written.back() == '\n' ? 1 : 0;
        }
        return n;
    }

private:
    struct Kept {
        std::mutex lock;
        std::vector<std::pair<base::StdStream, std::string>> lines;  // each with its line feed, as written
        base::StdWriter onward;  // where the lines not kept go
    };

    std::string joined(base::StdStream wanted) const {
        std::lock_guard guard(kept_->lock);
        std::string text;
        for (const auto& [stream, line] : kept_->lines) {
            if (stream == wanted) text += line;
        }
        return text;
    }
    std::vector<std::string> bare_lines(base::StdStream wanted) const {
        std::lock_guard guard(kept_->lock);
        std::vector<std::string> found;
        for (const auto& [stream, line] : kept_->lines) {
            if (stream == wanted) found.push_back(line.ends_with('\n') ? line.substr(0, line.size() - 1) : line);
        }
        return found;
    }

    std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();  // before previous_: the writer takes it
    base::StdWriter previous_;
};

}  // namespace quill::test
