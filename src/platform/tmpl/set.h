// Template sets and their escaped (compiled) form, shared by the escaper, the executor and the
// public Template operations. Not part of the public interface.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/tmpl/ast.h"

namespace qrv::platform::tmpl {

namespace detail {

// One template escaped for one starting context.
struct CompiledEntry {
    std::string name;      // the template's name (for error texts)
    ListPtr body;          // the escaped body
    std::string startCtx;  // the escaper's contexts, packed
    std::string outCtx;
    bool done = false;
    bool usedWhileInProgress = false;
};

// The escaped form of a set: a snapshot of its templates and functions, and the entries escaped
// so far. Entries are added under `mu` and never changed once done.
struct Compiled {
    std::mutex mu;
    std::map<std::string, ListPtr, std::less<>> trees;  // null root: a template without body
    FuncMap funcs;
    Limits limits;
    std::map<std::string, std::unique_ptr<CompiledEntry>, std::less<>> entries;
    std::map<std::string, Error, std::less<>> failures;  // entry point name -> escaping error
};

// Escapes the entry point `name` from the HTML text context (call with c.mu held).
std::expected<const CompiledEntry*, Error> EscapeEntry(Compiled& c, std::string_view name);

// Executes an escaped entry.
std::expected<void, Error> Run(const Compiled& c, const CompiledEntry& e, std::string& out, const Value& data);

// Writes v through the escapers (the contextual escaping of one action).
void ApplyEscapers(const std::vector<Esc>& escs, const Value& v, std::string& out);

}  // namespace detail

struct Set {
    mutable std::mutex mu;
    std::map<std::string, detail::ListPtr, std::less<>> templates;
    FuncMap funcs;
    Limits limits;
    mutable std::shared_ptr<detail::Compiled> compiled;  // reset by every change
};

}  // namespace qrv::platform::tmpl
