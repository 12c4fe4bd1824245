// Page printing: the template functions every page may call, the four template trees pages are
// built from, the choice between a full page and a tab's content, and printing a page whole
// into memory before a byte is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "domain/comment/comment.h"
#include "platform/http/http.h"
#include "platform/tmpl/tmpl.h"
#include "web/context/context.h"
#include "web/templates/templates.h"

namespace qrv::web::handler {

namespace http = qrv::platform::http;
namespace tmpl = qrv::platform::tmpl;

// "printMarkdown" (Markdown to sanitised, trusted HTML) and "provideTimeago" (a time as
// "2006-01-02T15:04:05+0000" in UTC). Built once, read only.
const tmpl::FuncMap& defaultFuncMap();

// Each call builds a fresh set from cached parsed files.
std::shared_ptr<templates::LoadedTemplate> GetBaseTree();       // the functions, no files
std::shared_ptr<templates::LoadedTemplate> GetNoSideBarTree();  // full pages
std::shared_ptr<templates::LoadedTemplate> GetSideBarTree();    // full explore pages
std::shared_ptr<templates::LoadedTemplate> GetPrintTree();      // full print views

enum class PageKind { Plain, ProjectTab, Explore, Print };

// The page rule: a fragment request gets the base tree and "tab-content", anything else the
// tree of its kind (a project tab's page first appends "tab-project/content-project-tabs") and
// "header" ("header-print" for print views). The page's own files are appended after that.
// A template missing from the set is a programming error (std::runtime_error).
tmpl::Template PageTemplate(const http::Request& r, PageKind kind, const std::vector<std::string>& pageFiles);
// The full page of its kind whatever the request asks for (pages that have no tab form).
tmpl::Template FullPageTemplate(PageKind kind, const std::vector<std::string>& pageFiles);

// Renders the template with the context into memory and only then writes it. A failure sends
// nothing of the page: 500 "We were unable to print the page you requested!". No status is set
// on success, so a status written before (such as 201) stands.
void PrintTmpl(const context::Context& ctx, const tmpl::Template& tmpl, http::ResponseWriter& w, const http::Request& r,
               std::source_location where = std::source_location::current());
// The same into any stream: a failure logs the answer and writes its body there.
void PrintTmpl(const context::Context& ctx, const tmpl::Template& tmpl, std::ostream& w, const http::Request& r,
               std::source_location where = std::source_location::current());

// A record of named parts of a page, each a template of t executed on data and kept as trusted
// HTML: {{.Part.Name}} in the page writes it as the template would. Meant for what a stored test
// version alone decides (its description, preconditions and steps): versions are never changed
// once stored, so the parts are kept in a bounded process-wide cache under a key of the stored
// version (0: not stored, not kept), together with `keptView`, the version's view that
// KeptVersionView gave for everything of the version the parts read; an entry is used only for
// the same key, the very same kept view and the same parts.
struct VersionPart {
    std::string_view field;  // the record's field
    std::string_view templateName;
};
std::expected<tmpl::Value, tmpl::Error> VersionParts(const tmpl::Template& t, std::int64_t versionKey,
                                                     const tmpl::Value& keptView,
                                                     std::initializer_list<VersionPart> parts, const tmpl::Value& data);
// What a kept view or printed form is known by, put piece by piece: a number as its eight bytes
// as they lie in memory (keys are only compared within this process, and a fixed width needs no
// separator), a text behind its length, a single mark (a flag, an absent part). KeyWriter writes
// the pieces down; KeyMatcher compares them with pieces written before, without writing them
// again.
class KeyPieces {
public:
    virtual ~KeyPieces() = default;
    virtual void Number(std::int64_t n) = 0;
    virtual void Mark(char c) = 0;
    void Text(std::string_view s) {
        Number(static_cast<std::int64_t>(s.size()));
        Bytes(s);
    }

protected:
    virtual void Bytes(std::string_view s) = 0;
};

class KeyWriter final : public KeyPieces {
public:
    void Reserve(std::size_t bytes) { out_.reserve(bytes); }
    std::string Take() { return std::move(out_); }
    void Number(std::int64_t n) override;
    void Mark(char c) override { out_ += c; }

protected:
    void Bytes(std::string_view s) override { out_ += s; }

private:
    std::string out_;
};

class KeyMatcher final : public KeyPieces {
public:
    explicit KeyMatcher(std::string_view written) : rest_(written) {}
    void Number(std::int64_t n) override;
    void Mark(char c) override;
    // Whether the pieces put are exactly those written.
    bool Whole() const { return same_ && rest_.empty(); }

protected:
    void Bytes(std::string_view s) override;

private:
    std::string_view rest_;
    bool same_ = true;
};

// A view of what a stored version alone decides, made by `make` and kept as the parts are (a
// view is never changed, so every request may share it): under the version's key (0: not
// kept), used again only while `texts` puts the same pieces as when the view was made:
// everything of the version the view shows.
tmpl::Value KeptVersionView(std::int64_t versionKey, const std::function<void(KeyPieces&)>& texts,
                            const std::function<tmpl::Value()>& make);

// The comments as t's template "comment" prints each of their views, each as trusted HTML, one
// per comment in their order. A printed comment is kept in a bounded process-wide cache under
// its row key, whether there is a reader and whether the reader wrote it, and used again only
// for the same comment with the same author and role: "comment" may print of the reader no
// more than that. A comment's view is made only when it is printed.
std::expected<tmpl::Value, tmpl::Error> PrintedComments(const tmpl::Template& t,
                                                        const std::vector<domain::comment::Comment>& comments);

// The answer of a page that could not be printed, as PrintTmpl sends it.
void PrintFailure(const tmpl::Template& t, const tmpl::Error& e, http::ResponseWriter& w, const http::Request& r,
                  std::source_location where = std::source_location::current());

}  // namespace qrv::web::handler
