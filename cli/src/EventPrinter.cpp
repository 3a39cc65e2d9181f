/*
 * Turns successive states of a text view into terminal text or one JSON object per line. viewText
 * gets the whole text each time: a percentage line becomes progress, and of any other text only
 * what shown_ does not hold yet is written. The text styles share barOpen_, so that a drawn bar is
 * ended before other text follows. setSlot makes the printer a worker's: write_ then adds the
 * slot, while control_ keeps the plain writer for count and end.
 */
#include "kestrel/cli/EventPrinter.h"

#include <cstdio>

#include "kestrel/i18n/Translation.h"
#include "kestrel/link/Session.h"

namespace kestrel::cli {
namespace {

constexpr unsigned kBarCells = 30;

// CR LF as the terminal writes a line end; the text stays as it is otherwise.
std::string TerminalLines(std::u16string_view text) {
    std::string utf8 = Utf8FromUtf16(text);
    std::string out;
    out.reserve(utf8.size() + 1);
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Only a '\r' right before '\n' is dropped: "a\r\nb" comes out as "a\nb\n", while a lone
        // '\r' stays.
        if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n')
            continue;
        out += utf8[i];
    }
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    return out;
}

} // namespace

namespace {

// The number in `viewText` when it is `formatText` (one %u) of the selected language.
std::optional<unsigned> PercentOf(const char *formatText, std::u16string_view viewText) {
    const std::u16string format = Utf16FromUtf8(formatText);
    const std::size_t number = format.find(u"%u");
    if (number == std::u16string::npos)
        return std::nullopt;
    const std::u16string prefix = format.substr(0, number);
    std::u16string suffix = format.substr(number + 2);
    // Undoes the printf escape. The search resumes behind the '%' that was kept, so "%%%%" shrinks
    // to "%%" and no further.
    for (std::size_t at = suffix.find(u"%%"); at != std::u16string::npos; at = suffix.find(u"%%", at + 1))
        suffix.erase(at, 1);
    // The suffix is looked for behind the prefix, so the two cannot overlap and the length
    // computed next cannot wrap below zero.
    if (!viewText.starts_with(prefix) || !viewText.substr(prefix.size()).ends_with(suffix))
        return std::nullopt;
    const std::u16string_view digits = viewText.substr(prefix.size(), viewText.size() - prefix.size() - suffix.size());
    // Three digits are enough for 100 and keep the sum far from overflow; leading zeros pass, so
    // "007" reads as 7.
    if (digits.empty() || digits.size() > 3)
        return std::nullopt;
    unsigned value = 0;
    for (char16_t c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + unsigned(c - u'0');
    }
    if (value > 100)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<unsigned> ProgressPercent(std::u16string_view viewText) {
    // The progress line of the selected language: its text around the one number.
    return PercentOf(tr("当前进度 %u%%"), viewText);
}

std::optional<unsigned> VerifyPercent(std::u16string_view viewText) { return PercentOf(tr("校验进度 %u%%"), viewText); }

// Plain growth gives the added tail, and an unchanged text gives an empty string. A text of
// exactly trimmedLength may have lost its head: with previous "abcd", current "cdef" and a length
// of 4, the overlap "cd" is found and "ef" returned. Without an overlap all of `current` counts as
// new.
std::u16string NewlyShown(std::u16string_view previous, std::u16string_view current, std::size_t trimmedLength) {
    if (current.starts_with(previous))
        return std::u16string(current.substr(previous.size()));
    if (current.size() == trimmedLength && !previous.empty()) {
        // The log lost its oldest part: the longest tail of what was shown that opens the new
        // text is what was kept of it.
        for (std::size_t kept = std::min(previous.size(), current.size()); kept > 0; --kept) {
            if (previous.substr(previous.size() - kept) == current.substr(0, kept))
                return std::u16string(current.substr(kept));
        }
    }
    return std::u16string(current);
}

EventPrinter::EventPrinter(OutputStyle style, std::function<void(std::string_view)> write)
    : style_(style), write_(std::move(write)) {}

// Call it before adding text to `out`, since the bar's line end has to come first; without an open
// bar it adds nothing.
void EventPrinter::closeBar(std::string &out) {
    if (barOpen_)
        out += '\n';
    barOpen_ = false;
}

void EventPrinter::viewText(std::u16string_view text) {
    std::string out;
    const std::optional<unsigned> writePercent = ProgressPercent(text);
    // Tried only when the write text did not match, so at most one of the two is set and
    // has_value() tells them apart.
    const std::optional<unsigned> verifyPercent = writePercent ? std::nullopt : VerifyPercent(text);
    if (const std::optional<unsigned> percent = writePercent ? writePercent : verifyPercent) {
        const bool verifying = verifyPercent.has_value();
        switch (style_) {
        case OutputStyle::Json:
            out = std::string(verifying ? "{\"event\":\"verify_progress\"" : "{\"event\":\"progress\"") +
                  ",\"percent\":" + std::to_string(*percent) + "}\n";
            break;
        case OutputStyle::Lines:
            out = Utf8FromUtf16(text) + "\n";
            break;
        case OutputStyle::Bar: {
            // The read-back gets a bar of its own below the write's.
            if (verifying != verifyBar_)
                closeBar(out);
            verifyBar_ = verifying;
            // Rounds down: 50 gives 15 cells, 99 gives 29, and only 100 fills all 30.
            const unsigned filled = *percent * kBarCells / 100;
            // Goes back to the line's start and erases it, so the next percentage redraws in
            // place.
            out += "\r\x1b[2K" + Utf8FromUtf16(text) + " [" + std::string(filled, '#') +
                   std::string(kBarCells - filled, '.') + "]";
            barOpen_ = true;
            break;
        }
        }
    } else {
        // shown_ may hold a progress line here; a log that does not begin with that line is then
        // new as a whole.
        const std::u16string fresh = NewlyShown(shown_, text);
        if (!fresh.empty()) {
            if (style_ == OutputStyle::Json) {
                out = "{\"event\":\"log\",\"text\":" + JsonString(Utf8FromUtf16(fresh)) + "}\n";
            } else {
                closeBar(out);
                out += TerminalLines(fresh);
            }
        }
    }
    shown_.assign(text);
    if (!out.empty())
        write_(out);
}

// Call it once: control_ takes the plain writer before write_ is wrapped, and a second call would
// save the wrapped one there.
void EventPrinter::setSlot(unsigned slot) {
    control_ = write_;
    const std::string number = std::to_string(slot);
    if (style_ == OutputStyle::Json) {
        // One object per line: the field goes in before each closing brace at a line end.
        write_ = [write = control_, field = ",\"slot\":" + number + "}"](std::string_view piece) {
            std::string out;
            std::size_t from = 0;
            while (from < piece.size()) {
                std::size_t end = piece.find('\n', from);
                if (end == std::string_view::npos)
                    end = piece.size();
                std::string_view line = piece.substr(from, end - from);
                // {"event":"log"} becomes {"event":"log","slot":3}. Lines are judged within one
                // piece, so a caller has to pass whole objects.
                if (line.size() >= 2 && line.back() == '}') {
                    out.append(line.substr(0, line.size() - 1));
                    out += field;
                } else {
                    out.append(line);
                }
                if (end < piece.size())
                    out += '\n';
                from = end + 1;
            }
            write(out);
        };
    } else {
        // atLineStart lives on between calls, so a piece that continues an unfinished line gets no
        // second prefix.
        write_ = [write = control_, prefix = "[" + number + "] ", atLineStart = true](std::string_view piece) mutable {
            std::string out;
            for (char c : piece) {
                if (atLineStart)
                    out += prefix;
                out += c;
                atLineStart = c == '\n';
            }
            write(out);
        };
    }
}

// control_ is empty until setSlot. Once set, the value goes out as JSON in either style, headed by
// kWorkerControl and without the slot.
void EventPrinter::count(std::uint32_t value) {
    if (control_) {
        control_(std::string(1, kWorkerControl) + "{\"event\":\"count\",\"value\":" + std::to_string(value) + "}\n");
        return;
    }
    std::string out;
    if (style_ == OutputStyle::Json) {
        out = "{\"event\":\"count\",\"value\":" + std::to_string(value) + "}\n";
    } else {
        closeBar(out);
        out += "count: " + std::to_string(value) + "\n";
    }
    write_(out);
}

// `json` gets its line end here; `summary` is written as it comes and has to bring its own.
void EventPrinter::device(std::string_view json, std::string_view summary) {
    std::string out;
    if (style_ == OutputStyle::Json) {
        out = std::string(json) + "\n";
    } else {
        closeBar(out);
        out += summary;
    }
    write_(out);
}

void EventPrinter::end(std::uint32_t count, std::string_view reason) {
    if (control_) {
        control_(std::string(1, kWorkerControl) + "{\"event\":\"end\",\"count\":" + std::to_string(count) +
                 ",\"reason\":" + JsonString(reason) + "}\n");
        return;
    }
    std::string out;
    if (style_ == OutputStyle::Json) {
        out = "{\"event\":\"end\",\"count\":" + std::to_string(count) + ",\"reason\":" + JsonString(reason) + "}\n";
    } else {
        closeBar(out);
        out += "ended (" + std::string(reason) + "): " + std::to_string(count) + " counted\n";
    }
    write_(out);
}

// Only the JSON form carries both numbers. The line goes through write_ in a worker too, so it
// gets the slot.
void EventPrinter::endInspected(std::uint32_t count, std::uint32_t inspected, std::string_view reason) {
    std::string out;
    if (style_ == OutputStyle::Json) {
        out = "{\"event\":\"end\",\"count\":" + std::to_string(count) + ",\"inspected\":" + std::to_string(inspected) +
              ",\"reason\":" + JsonString(reason) + "}\n";
    } else {
        closeBar(out);
        out += "ended (" + std::string(reason) + "): " + std::to_string(inspected) + " inspected\n";
    }
    write_(out);
}

} // namespace kestrel::cli
