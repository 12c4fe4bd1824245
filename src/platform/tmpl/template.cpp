// Template sets: parsing into a set, adding, cloning, looking up and executing templates.
#include <algorithm>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "platform/tmpl/set.h"

namespace qrv::platform::tmpl {
namespace {

// Adds a parsed body under name unless that would replace a body with an empty one.
void Associate(Set& s, const std::string& name, const detail::ListPtr& root) {
    // Call with the set's mutex held. A null root counts as no body, so a body of white space may
    // replace it, but not a body with content.
    auto it = s.templates.find(name);
    if (it != s.templates.end() && it->second && detail::IsEmptyTree(root.get())) return;
    s.templates[name] = root;
}

std::shared_ptr<detail::Compiled> Snapshot(const Set& s);

}  // namespace

Template::Template(std::shared_ptr<Set> set, std::string name) : set_(std::move(set)), name_(std::move(name)) {}

// The name is entered with a null body, so executing it before a Parse reports an incomplete
// template rather than an undefined one.
Template New(std::string name) {
    auto s = std::make_shared<Set>();
    s->templates.emplace(name, nullptr);
    return Template(std::move(s), std::move(name));
}

Template Template::New(std::string name) const {
    std::lock_guard lock(set_->mu);
    set_->templates.try_emplace(name, nullptr);
    set_->compiled.reset();
    return Template(set_, std::move(name));
}

const std::string& Template::Name() const { return name_; }

Template& Template::Funcs(const FuncMap& funcs) {
    std::lock_guard lock(set_->mu);
    for (auto& [k, f] : funcs) set_->funcs[k] = f;
    set_->compiled.reset();
    return *this;
}

Template& Template::SetLimits(const Limits& limits) {
    std::lock_guard lock(set_->mu);
    set_->limits = limits;
    set_->compiled.reset();
    return *this;
}

// The text is parsed before the set is touched, so a failed Parse leaves bodies and snapshot as
// they were. The main body goes in first, hence a definition carrying this template's own name is
// applied after it.
std::expected<Template, Error> Template::Parse(std::string_view text) {
    std::lock_guard lock(set_->mu);
    auto res = detail::ParseText(name_, text, set_->funcs);
    if (!res) return std::unexpected(res.error());
    Associate(*set_, name_, res->main);
    for (auto& d : res->defs) Associate(*set_, d.name, d.root);
    set_->compiled.reset();
    return *this;
}

std::expected<Template, Error> Template::AddParseTree(std::string_view name, const Template& source) {
    detail::ListPtr root;
    bool found = false;
    // The two sets are locked one after the other, not together, so two threads adding in opposite
    // directions cannot deadlock. Within one set only the second lock is taken, because std::mutex
    // must not be locked twice by one thread.
    if (source.set_ != set_) {
        std::lock_guard lock(source.set_->mu);
        auto it = source.set_->templates.find(source.name_);
        if (it != source.set_->templates.end()) root = it->second, found = true;
    }
    std::lock_guard lock(set_->mu);
    if (source.set_ == set_) {
        auto it = set_->templates.find(source.name_);
        if (it != set_->templates.end()) root = it->second, found = true;
    }
    if (!found)
        return std::unexpected(Error{
            fmt::format("template: {} has no template {}", text::Quote(source.name_), text::Quote(source.name_))});
    std::string n(name);
    // A source without a body only reserves the name; a body already stored there stays.
    if (root) Associate(*set_, n, root);
    else set_->templates.try_emplace(n, nullptr);
    set_->compiled.reset();
    return Template(set_, n);
}

std::expected<Template, Error> Template::Clone() const {
    auto s = std::make_shared<Set>();
    {
        // The new set needs no lock, as no other thread can reach it yet.
        std::lock_guard lock(set_->mu);
        s->templates = set_->templates;
        s->funcs = set_->funcs;
        s->limits = set_->limits;
        // Until either set changes, both escape and execute from one shared snapshot, so the
        // escaping done for one copy serves all copies.
        s->compiled = Snapshot(*set_);
    }
    return Template(std::move(s), name_);
}

std::optional<Template> Template::Lookup(std::string_view name) const {
    std::lock_guard lock(set_->mu);
    auto it = set_->templates.find(name);
    if (it == set_->templates.end()) return std::nullopt;
    return Template(set_, it->first);
}

std::vector<Template> Template::Templates() const {
    std::lock_guard lock(set_->mu);
    std::vector<Template> out;
    for (auto& [n, r] : set_->templates) out.push_back(Template(set_, n));
    return out;
}

bool Template::HasContent() const {
    std::lock_guard lock(set_->mu);
    auto it = set_->templates.find(name_);
    return it != set_->templates.end() && it->second && !detail::IsEmptyTree(it->second.get());
}

// Names without a body are left out, while a body of white space still counts as defined.
std::string Template::DefinedTemplates() const {
    std::lock_guard lock(set_->mu);
    std::string s;
    for (auto& [n, r] : set_->templates) {
        if (!r) continue;
        s += s.empty() ? "; defined templates are: " : ", ";
        s += text::Quote(n);
    }
    return s;
}

namespace {

// Call with s.mu held. The cached snapshot copies the set's maps, and a later change drops only
// the set's pointer to it, so executions holding the old one carry on undisturbed.
std::shared_ptr<detail::Compiled> Snapshot(const Set& s) {
    if (!s.compiled) {
        auto c = std::make_shared<detail::Compiled>();
        c->trees = s.templates;
        c->funcs = s.funcs;
        c->limits = s.limits;
        s.compiled = std::move(c);
    }
    return s.compiled;
}

}  // namespace

// The set's lock is released before the snapshot's is taken, so escaping does not block changes to
// the set. Templates are visited in name order and the first error ends the walk; those without
// content are skipped.
std::expected<void, Error> Template::Freeze() const {
    std::shared_ptr<detail::Compiled> c;
    {
        std::lock_guard lock(set_->mu);
        c = Snapshot(*set_);
    }
    std::lock_guard lock(c->mu);
    for (auto& [n, root] : c->trees) {
        if (!root || detail::IsEmptyTree(root.get())) continue;
        auto e = detail::EscapeEntry(*c, n);
        if (!e) return std::unexpected(e.error());
    }
    return {};
}

std::expected<void, Error> Template::Execute(std::string& out, const Value& data) const {
    return ExecuteTemplate(out, name_, data);
}

// Works in three stages: look the name up and take the snapshot under the set's lock, escape under
// the snapshot's lock, then run with neither held, so executions can overlap. The local c must
// live until Run returns, because e points into an entry the snapshot owns.
std::expected<void, Error> Template::ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const {
    std::shared_ptr<detail::Compiled> c;
    {
        std::lock_guard lock(set_->mu);
        auto it = set_->templates.find(name);
        if (it == set_->templates.end())
            return std::unexpected(Error{fmt::format("template: {} is undefined", text::Quote(std::string(name)))});
        if (!it->second)
            return std::unexpected(
                Error{fmt::format("template: {} is an incomplete or empty template", text::Quote(std::string(name)))});
        c = Snapshot(*set_);
    }
    const detail::CompiledEntry* e;
    {
        std::lock_guard lock(c->mu);
        auto r = detail::EscapeEntry(*c, name);
        if (!r) return std::unexpected(r.error());
        e = *r;
    }
    return detail::Run(*c, *e, out, data);
}

std::expected<std::string, Error> Template::Execute(const Value& data) const { return ExecuteTemplate(name_, data); }

// Here the partial output of a failed execution is dropped; the overload that appends to out keeps
// it.
std::expected<std::string, Error> Template::ExecuteTemplate(std::string_view name, const Value& data) const {
    std::string out;
    auto r = ExecuteTemplate(out, name, data);
    if (!r) return std::unexpected(r.error());
    return out;
}

}  // namespace qrv::platform::tmpl
