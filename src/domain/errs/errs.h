// The error value of the domain model: a message, and for validation failures that are meant
// as an error answer also the answer's status, title and HTML message, the log message and the
// position that created it, so that the web layer can turn it into its error answer.
#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>

namespace qrv::domain::errs {

class Error {
public:
    Error() = default;
    // A plain error with this text (no answer of its own: the web layer answers it with 500).
    explicit Error(std::string text) : text_(std::move(text)) {}

    // An error answer: status, title and HTML message of the page, the log message, and the
    // creating position (written into the log as "    Created at: file:line").
    static Error Answer(int status, std::string title, std::string message, std::string logMessage,
                        std::source_location where);
    // A plain error of a write that waited longer than the database's busy time-out for its
    // turn: nothing is wrong with the request, it may be sent again in a moment (the web layer
    // answers it 503 with Retry-After).
    static Error Busy(std::string text);

    // The text the error shows wherever it travels: for an answer its whole log text (the log
    // message, then the line "    Created at: %s:%d"), otherwise the plain text.
    const std::string& Text() const { return text_; }

    bool IsAnswer() const { return status_ != 0; }
    bool IsBusy() const { return busy_; }
    int Status() const { return status_; }
    const std::string& Title() const { return title_; }
    const std::string& Message() const { return message_; }
    const std::string& LogMessage() const { return log_; }
    const std::string& File() const { return file_; }
    std::uint32_t Line() const { return line_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string text_;
    int status_ = 0;
    std::string title_;
    std::string message_;
    std::string log_;
    std::string file_;
    std::uint32_t line_ = 0;
    bool busy_ = false;
};

using Status = std::expected<void, Error>;

}  // namespace qrv::domain::errs
