#include "web/handler/page.h"

#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "platform/text/text.h"
#include "web/errors/errors.h"
#include "web/httputil/forms.h"
#include "web/util/util.h"
#include "web/views/views.h"

namespace qrv::web::handler {

namespace {

std::expected<tmpl::Value, tmpl::Error> printMarkdown(std::span<const tmpl::Value> args) {
    if (args.size() != 1)
        return tmpl::Fail("wrong number of args for printMarkdown: want 1 got " + std::to_string(args.size()));
    // Process-wide, as the function map is: the same texts recur on every page. Half of it for
    // long texts, so that a comment of the largest size accepted is kept too.
    static util::MarkdownCache cache(32 * 1024 * 1024);
    return tmpl::Value::HTML(cache.Parse(args[0].AsString()));
}

// Accepts the time views of web/views; a text passes through as it is.
std::expected<tmpl::Value, tmpl::Error> provideTimeago(std::span<const tmpl::Value> args) {
    if (args.size() != 1)
        return tmpl::Fail("wrong number of args for provideTimeago: want 1 got " + std::to_string(args.size()));
    if (const tmpl::Value* iso = args[0].Find("ISO")) return *iso;
    if (args[0].IsText()) return tmpl::Value(args[0].AsString());
    return tmpl::Fail("provideTimeago expects a time, got " + args[0].String());
}

errors::handlerError printFailure(const std::string& name, const std::string& cause, const http::Request& r,
                                  std::source_location where) {
    return errors::ConstructStd(500, "We were unable to print the page you requested!",
                                "We are sorry, but we were unable to build the page you wanted to see. This is most "
                                "likely a bug. Please contact us via our " +
                                    errors::IssueTrackerLink() + ".",
                                &r)
        .WithLog("Unable to print template " + platform::text::Quote(name) + ".")
        .CreatedAt(where)
        .WithCause(std::optional<std::string_view>(cause));
}

}  // namespace

const tmpl::FuncMap& defaultFuncMap() {
    static const tmpl::FuncMap funcs{
        {"printMarkdown", printMarkdown},
        {"provideTimeago", provideTimeago},
    };
    return funcs;
}

std::shared_ptr<templates::LoadedTemplate> GetBaseTree() { return templates::Load()->Funcs(defaultFuncMap()); }

std::shared_ptr<templates::LoadedTemplate> GetNoSideBarTree() {
    return GetBaseTree()
        ->Append({"static/header", "static/navbar", "static/footer"})
        ->Append({"modal/sign-in"})
        ->Append({"static/content-no-sidebar"});
}

std::shared_ptr<templates::LoadedTemplate> GetSideBarTree() {
    return GetBaseTree()
        ->Append({"static/header", "static/navbar", "static/footer"})
        ->Append({"modal/sign-in"})
        ->Append({"static/content-sidebar", "explore/menu-explore"});
}

std::shared_ptr<templates::LoadedTemplate> GetPrintTree() {
    return GetBaseTree()
        ->Append({"static/header-print", "static/navbar-print", "static/footer-print"})
        ->Append({"static/content-print"});
}

namespace {

std::shared_ptr<templates::LoadedTemplate> pageTree(bool fragment, PageKind kind,
                                                    const std::vector<std::string>& pageFiles) {
    std::shared_ptr<templates::LoadedTemplate> tree;
    if (fragment) {
        tree = GetBaseTree();
    } else {
        switch (kind) {
            case PageKind::Plain: tree = GetNoSideBarTree(); break;
            case PageKind::ProjectTab: tree = GetNoSideBarTree()->Append({"tab-project/content-project-tabs"}); break;
            case PageKind::Explore: tree = GetSideBarTree(); break;
            case PageKind::Print: tree = GetPrintTree(); break;
        }
    }
    if (!pageFiles.empty()) tree = tree->Append(pageFiles);
    return tree;
}

// The page set of a kind and its files, combined once per process and never changed after: the
// pages execute it as it is (no page adds functions or templates to the set it is handed), so
// every request of a page shares one set and its escaped form.
tmpl::Template pageSet(bool fragment, PageKind kind, const std::vector<std::string>& pageFiles) {
    static std::mutex mu;
    static std::map<std::string, tmpl::Template, std::less<>> sets;
    std::string key = fragment ? "fragment" : std::to_string(static_cast<int>(kind));
    for (const auto& f : pageFiles) {
        key += '\n';
        key += f;
    }
    {
        std::lock_guard lock(mu);
        if (auto it = sets.find(key); it != sets.end()) return it->second;
    }
    tmpl::Template set = pageTree(fragment, kind, pageFiles)->Get();  // throws on a broken file: nothing kept
    std::lock_guard lock(mu);
    return sets.try_emplace(std::move(key), std::move(set)).first->second;
}

tmpl::Template pageTemplate(bool fragment, PageKind kind, const std::vector<std::string>& pageFiles) {
    const std::string name = fragment ? "tab-content" : kind == PageKind::Print ? "header-print" : "header";
    auto found = pageSet(fragment, kind, pageFiles).Lookup(name);
    if (!found) throw std::runtime_error("template: no template " + platform::text::Quote(name) + " in the page set");
    return *found;
}

}  // namespace

tmpl::Template PageTemplate(const http::Request& r, PageKind kind, const std::vector<std::string>& pageFiles) {
    return pageTemplate(httputil::IsFragmentRequest(&r), kind, pageFiles);
}

tmpl::Template FullPageTemplate(PageKind kind, const std::vector<std::string>& pageFiles) {
    return pageTemplate(false, kind, pageFiles);
}

void PrintTmpl(const context::Context& ctx, const tmpl::Template& t, http::ResponseWriter& w, const http::Request& r,
               std::source_location where) {
    // The page is built in one buffer of the size this page had before and handed to the answer
    // whole, which sends it behind its head without copying it.
    static http::BodySizeHints sizes;
    std::string kind = r.Pattern() + '\n' + t.Name();
    std::string page;
    page.reserve(sizes.Get(kind));
    auto done = t.Execute(page, ctx.Data());
    if (done) {
        sizes.Record(kind, page.size());
        if (auto written = w.WriteBuffer(std::move(page))) return;
        else done = std::unexpected(tmpl::Error{written.error()});
    }
    printFailure(t.Name(), done.error().message, r, where).Respond(w);
}

void PrintFailure(const tmpl::Template& t, const tmpl::Error& e, http::ResponseWriter& w, const http::Request& r,
                  std::source_location where) {
    printFailure(t.Name(), e.message, r, where).Respond(w);
}

namespace {

// Rendered version parts by row key, the least recently used dropped beyond the byte bound.
class versionPartCache {
public:
    explicit versionPartCache(std::size_t maxBytes) : max_(maxBytes) {}

    std::optional<std::vector<tmpl::Value>> Find(std::int64_t key, std::string_view texts) {
        std::lock_guard guard(mu_);
        auto it = index_.find(key);
        if (it == index_.end() || it->second->texts != texts) return std::nullopt;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->parts;
    }

    // The first part alone, without copying the others, of an entry whose texts `texts` puts
    // again (compared under the lock).
    template <class Texts>
    std::optional<tmpl::Value> FindFirst(std::int64_t key, const Texts& texts) {
        std::lock_guard guard(mu_);
        auto it = index_.find(key);
        if (it == index_.end() || it->second->parts.empty()) return std::nullopt;
        KeyMatcher m(it->second->texts);
        texts(m);
        if (!m.Whole()) return std::nullopt;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->parts.front();
    }

    void Keep(std::int64_t key, std::string texts, std::vector<tmpl::Value> parts) {
        std::size_t size = texts.size() + sizeof(Entry);
        for (const auto& p : parts) size += p.AsString().size();
        if (size > max_ / 8) return;
        std::lock_guard guard(mu_);
        if (auto it = index_.find(key); it != index_.end()) drop(it->second);
        order_.push_front(Entry{key, std::move(texts), std::move(parts), size});
        index_.emplace(key, order_.begin());
        bytes_ += size;
        while (bytes_ > max_) drop(std::prev(order_.end()));
    }

private:
    struct Entry {
        std::int64_t key;
        std::string texts;
        std::vector<tmpl::Value> parts;
        std::size_t bytes;
    };
    void drop(std::list<Entry>::iterator it) {
        bytes_ -= it->bytes;
        index_.erase(it->key);
        order_.erase(it);
    }

    std::mutex mu_;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<std::int64_t, std::list<Entry>::iterator> index_;
    std::size_t bytes_ = 0;
    const std::size_t max_;
};

}  // namespace

std::expected<tmpl::Value, tmpl::Error> VersionParts(const tmpl::Template& t, std::int64_t versionKey,
                                                     const tmpl::Value& keptView,
                                                     std::initializer_list<VersionPart> parts,
                                                     const tmpl::Value& data) {
    static versionPartCache cache(16 * 1024 * 1024);
    // An entry answers only for the same parts of the same templates, whichever page asks, and
    // only beside the very view it was printed with: a kept view is made again whenever the
    // version's texts differ from those it was made of. The entry holds that view as its last
    // part, so that no other view can take its place in memory.
    std::string names;
    for (const auto& part : parts) {
        names += '\0';
        names += part.field;
        names += '=';
        names += part.templateName;
    }
    const bool keep = versionKey > 0 && !keptView.IsNull();
    std::optional<std::vector<tmpl::Value>> rendered;
    if (keep) rendered = cache.Find(versionKey, names);
    if (rendered && !(rendered->size() == parts.size() + 1 && rendered->back().SharesWith(keptView))) rendered.reset();
    if (!rendered) {
        rendered.emplace();
        rendered->reserve(parts.size() + 1);
        for (const auto& part : parts) {
            std::string html;
            if (auto done = t.ExecuteTemplate(html, part.templateName, data); !done)
                return std::unexpected(done.error());
            rendered->push_back(tmpl::Value::HTML(std::move(html)));
        }
        rendered->push_back(keptView);
        if (keep) cache.Keep(versionKey, std::move(names), *rendered);
    }
    tmpl::Map fields;
    std::size_t i = 0;
    for (const auto& part : parts) fields.emplace(part.field, (*rendered)[i++]);
    return tmpl::Value(std::move(fields));
}

void KeyWriter::Number(std::int64_t n) {
    char bytes[sizeof n];
    std::memcpy(bytes, &n, sizeof n);
    out_.append(bytes, sizeof n);
}

void KeyMatcher::Number(std::int64_t n) {
    std::int64_t written = 0;
    same_ = same_ && rest_.size() >= sizeof written;
    if (!same_) return;
    std::memcpy(&written, rest_.data(), sizeof written);
    same_ = written == n;
    rest_.remove_prefix(sizeof written);
}

void KeyMatcher::Mark(char c) {
    same_ = same_ && !rest_.empty() && rest_.front() == c;
    if (same_) rest_.remove_prefix(1);
}

void KeyMatcher::Bytes(std::string_view s) {
    same_ = same_ && rest_.starts_with(s);
    if (same_) rest_.remove_prefix(s.size());
}

tmpl::Value KeptVersionView(std::int64_t versionKey, const std::function<void(KeyPieces&)>& texts,
                            const std::function<tmpl::Value()>& make) {
    // Weighed by its texts, which the view holds as copies.
    static versionPartCache cache(8 * 1024 * 1024);
    if (versionKey <= 0) return make();
    if (auto kept = cache.FindFirst(versionKey, texts)) return std::move(*kept);
    tmpl::Value view = make();
    KeyWriter written;
    texts(written);
    cache.Keep(versionKey, written.Take(), {view});
    return view;
}

namespace {

// The pieces of a comment's key: a time, a user, a role, then everything of the comment that its
// view holds but the reader.
void putTime(KeyPieces& key, const platform::timeutil::Time& t) {
    key.Number(t.Unix());
    key.Number(t.Nanosecond());
    key.Number(t.Offset());
}
void putUser(KeyPieces& key, const domain::user::User* u) {
    if (!u) {
        key.Mark('-');
        return;
    }
    key.Text(u->DisplayName);
    key.Text(u->Name);
    key.Text(u->Email);
    putTime(key, u->RegistrationDate);
    key.Mark(u->IsAdmin ? '1' : '0');
}
void putRole(KeyPieces& key, const domain::project::Role* r) {
    if (!r) {
        key.Mark('-');
        return;
    }
    key.Text(r->Name.String());
    for (bool f : domain::project::FlagsOf(r->Permissions)) key.Mark(f ? '1' : '0');
}
void putComment(KeyPieces& key, const domain::comment::Comment& c) {
    key.Number(c.Id);
    putTime(key, c.CreatedAt);
    putTime(key, c.UpdatedAt);
    key.Number(c.TestId);
    key.Number(c.TestVersionNr);
    key.Mark(c.IsCase ? '1' : '0');
    key.Mark(c.IsEdit ? '1' : '0');
    key.Text(c.AuthorId);
    key.Text(c.Text);
    putUser(key, c.Author.get());
    putRole(key, c.AuthorRole.get());
}

}  // namespace

std::expected<tmpl::Value, tmpl::Error> PrintedComments(const tmpl::Template& t,
                                                        const std::vector<domain::comment::Comment>& comments) {
    static versionPartCache cache(8 * 1024 * 1024);
    tmpl::List out;
    out.reserve(comments.size());
    for (const auto& c : comments) {
        const bool read = c.Requester != nullptr;
        const bool own = read && c.Requester->Name == c.AuthorId;
        const std::int64_t slot = c.Id > 0 ? (c.Id << 2) | (read ? 2 : 0) | (own ? 1 : 0) : 0;
        auto pieces = [&c](KeyPieces& key) { putComment(key, c); };
        if (slot > 0) {
            if (auto kept = cache.FindFirst(slot, pieces)) {
                out.push_back(std::move(*kept));
                continue;
            }
        }
        std::string html;
        if (auto done = t.ExecuteTemplate(html, "comment", views::Comment(c)); !done)
            return std::unexpected(done.error());
        tmpl::Value printed = tmpl::Value::HTML(std::move(html));
        if (slot > 0) {
            KeyWriter key;
            key.Reserve(c.Text.size() + c.AuthorId.size() + 160);
            pieces(key);
            cache.Keep(slot, key.Take(), {printed});
        }
        out.push_back(std::move(printed));
    }
    return tmpl::Value(std::move(out));
}

void PrintTmpl(const context::Context& ctx, const tmpl::Template& t, std::ostream& w, const http::Request& r,
               std::source_location where) {
    std::string page;
    auto done = t.Execute(page, ctx.Data());
    if (done) {
        w << page;
        if (w) return;
        done = std::unexpected(tmpl::Error{"write failed"});
    }
    auto answer = printFailure(t.Name(), done.error().message, r, where);
    errors::Log(answer);
    w.clear();
    w << answer.Body();
    if (!w) throw std::runtime_error("Couldn't write error body to writer. Error body was:\n" + answer.Body());
}

}  // namespace qrv::web::handler
