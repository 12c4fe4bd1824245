/*
 * Builds the answer and busy kinds of error by filling the private fields that IsAnswer and IsBusy
 * look at.
 */
#include "domain/errs/errs.h"

#include <fmt/format.h>

namespace qrv::domain::errs {

Error Error::Answer(int status, std::string title, std::string message, std::string logMessage,
                    std::source_location where) {
    Error e;
    e.status_ = status;
    e.title_ = std::move(title);
    e.message_ = std::move(message);
    e.log_ = std::move(logMessage);
    e.file_ = where.file_name();
    e.line_ = where.line();
    e.text_ = e.log_;
    if (e.line_ != 0) e.text_ += fmt::format("\n    Created at: {}:{}", e.file_, e.line_);
    return e;
}

Error Error::Busy(std::string text) {
    Error e(std::move(text));
    e.busy_ = true;
    return e;
}

}  // namespace qrv::domain::errs
