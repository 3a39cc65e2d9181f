// A worker's output stream cut into lines as it arrives, piece by piece, for both worker pools.
// One stream, one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrel::cli {

class LineBuffer {
public:
    // Adds `piece` and hands each line it completes (without its '\n') to `line`.
    template <typename Line>
    void add(std::string_view piece, Line line) {
        pending_.append(piece);
        std::size_t from = 0;
        for (std::size_t end; (end = pending_.find('\n', from)) != std::string::npos; from = end + 1)
            line(std::string_view(pending_).substr(from, end - from));
        pending_.erase(0, from);
    }

    // At the end of the stream: hands what is left, a last line without '\n', to `line`.
    template <typename Line>
    void finish(Line line) {
        if (!pending_.empty())
            line(std::string_view(pending_));
        pending_.clear();
    }

private:
    std::string pending_;
};

} // namespace kestrel::cli
