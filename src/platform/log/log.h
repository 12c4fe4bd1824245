// The process logger: lines on standard error prefixed with the local date and time,
// optionally with the full source file name and line of the logging statement. A writer thread
// of its own does the writing, so a log output that blocks or fails never holds a caller.
#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qrv::platform::log {

// With the debug prefix on, every line also carries "file:line: " of the logging statement.
void SetDebugPrefix(bool on);
bool DebugPrefix();

// Writes one line; a missing final line break is added. Lines from many threads never interleave.
void Print(std::string_view message, std::source_location where = std::source_location::current());

// Writes text as it is (a call stack, say), in one piece between lines.
void Write(std::string_view text);

// Waits up to `wait` until everything logged so far is written; false when the output did not
// take it in time.
bool Flush(std::chrono::milliseconds wait);

// Writes the line, waits briefly for it to be written and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message, std::source_location where = std::source_location::current());

// Formatting forms: Printf(where, fmt, args…) keeps the caller's position explicit.
template <class... Args>
void Printf(std::source_location where, fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...), where);
}

template <class... Args>
[[noreturn]] void Fatalf(std::source_location where, fmt::format_string<Args...> format, Args&&... args) {
    Fatal(fmt::format(format, std::forward<Args>(args)...), where);
}

// Redirects the output (tests); nullptr restores standard error. The sink gets whole lines, at
// once in the logging thread.
using Sink = void (*)(std::string_view line, void* context);
void SetSink(Sink sink, void* context);

// The prefix a line written now would carry (without the position).
std::string TimePrefix();

}  // namespace qrv::platform::log
