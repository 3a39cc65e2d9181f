// How kestrel-cli shows what the window would show: each change of the message view (the new
// part of the log, the progress line, the total line, the prompts) and of the count box, in
// one of three forms: a progress bar redrawn in place on a terminal, plain lines for a file or
// pipe, or one JSON object per line for scripts. Not thread-safe: the terminal window calls it
// under its own lock, so events keep the order in which the window received them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrel/record/Json.h"

namespace kestrel::cli {

enum class OutputStyle { Bar, Lines, Json };

// The percentage when `viewText` is exactly the poller's progress line "当前进度 N%".
std::optional<unsigned> ProgressPercent(std::u16string_view viewText);
// The percentage when `viewText` is exactly the read-back's progress line "校验进度 N%".
std::optional<unsigned> VerifyPercent(std::u16string_view viewText);

// What a reader of the message view sees appear when it changes from `previous` to
// `current`: the appended part when the text grew, the part after the overlap when the log
// was cut to its last `trimmedLength` code units on the way, else the whole new text.
std::u16string NewlyShown(std::u16string_view previous, std::u16string_view current, std::size_t trimmedLength = 500);

// The first byte of a worker's control line (an ASCII record separator: no text holds it).
inline constexpr char kWorkerControl = '\x1e';

using record::JsonString;

class EventPrinter {
public:
    // `write` receives finished pieces of output (UTF-8); it is called once per event.
    EventPrinter(OutputStyle style, std::function<void(std::string_view)> write);

    void viewText(std::u16string_view text); // message view set to `text`
    void count(std::uint32_t value);         // count box set to `value`
    // A device session ended: `json` (one object, no line end) in JSON form, else `summary`
    // (one line with its line end).
    void device(std::string_view json, std::string_view summary);
    void end(std::uint32_t count, std::string_view reason);
    // The end of an --inspect job: how many were inspected ("inspected" in the JSON form).
    void endInspected(std::uint32_t count, std::uint32_t inspected, std::string_view reason);

    // Makes this the printer of worker `slot` (1..9) of a --parallel run (Parallel.h): every
    // JSON object gets a "slot" field and every text line the prefix "[slot] ", and the count
    // and the end, which the parent merges, go out as control lines (kWorkerControl, then the
    // JSON form) in either style.
    void setSlot(unsigned slot);

private:
    void closeBar(std::string &out);

    OutputStyle style_;
    std::function<void(std::string_view)> write_;
    std::function<void(std::string_view)> control_; // a worker's count and end; empty otherwise
    std::u16string shown_;
    bool barOpen_ = false;
    bool verifyBar_ = false; // the open bar is the read-back's
};

} // namespace kestrel::cli
